// Reference MCP server over Streamable HTTP (stateful sessions) built with the official TypeScript
// SDK, serving the same tool records as brindlex, for bench_http_compare_bench. Listens on
// 127.0.0.1 (port from PORT, default any) and prints one JSON line {"url","token"}.
// Run: BRINDLEX_BIN=build/brindlex node bench/reference/http_server.mjs
import { createServer } from 'node:http';
import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { fetchToolRecords } from './tools.mjs';
import { Server } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js';
import { StreamableHTTPServerTransport } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js';
import { ListToolsRequestSchema, isInitializeRequest } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const tools = await fetchToolRecords(process.env.BRINDLEX_BIN);
const token = randomBytes(32).toString('hex');
const expected = Buffer.from(`Bearer ${token}`);
const transports = new Map();

function authorised(req) {
  const got = Buffer.from(req.headers.authorization ?? '');
  return got.length === expected.length && timingSafeEqual(got, expected);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function reply(res, status, text) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: text }, id: null }));
}

const http = createServer(async (req, res) => {
  try {
    if (new URL(req.url, 'http://127.0.0.1').pathname !== '/mcp') return reply(res, 404, 'Not found');
    if (!authorised(req)) return reply(res, 401, 'Unauthorized');
    const sid = req.headers['mcp-session-id'];
    let body;
    if (req.method === 'POST') {
      try { body = JSON.parse(await readBody(req)); } catch { return reply(res, 400, 'Parse error'); }
    }
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid || req.method !== 'POST' || !isInitializeRequest(body)) return reply(res, 400, 'No valid session');
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => { if (transport.sessionId) transports.delete(transport.sessionId); };
      const server = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
      server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
      await server.connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) reply(res, 500, String(e?.message ?? e));
  }
});

http.listen(Number(process.env.PORT ?? 0), '127.0.0.1', () => {
  const { port } = http.address();
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${port}/mcp`, token }) + '\n');
});
const stop = () => http.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
