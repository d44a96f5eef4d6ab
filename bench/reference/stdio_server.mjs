// Reference MCP server over stdio built with the official TypeScript SDK, serving the same tool
// records as brindlex, for bench_stdio_bench. Run: BRINDLEX_BIN=build/brindlex node bench/reference/stdio_server.mjs
import { fetchToolRecords } from './tools.mjs';
import { Server } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js';
import { StdioServerTransport } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';
import { ListToolsRequestSchema } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const tools = await fetchToolRecords(process.env.BRINDLEX_BIN);
const server = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
await server.connect(new StdioServerTransport());
