// The MCP daemon (held by the test-only harness) against the official MCP TypeScript SDK client
// over Streamable HTTP, plus raw requests for what the SDK does not show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  tempHome, removeHome, offlineSettings, startDaemonHarness, listenLocal, closeServer, goldenTable,
} from './lib/harness.mjs';
import { slowRegistry, SLOW_MS } from './lib/registry_standin.mjs';

const SORTED_NAMES = goldenTable('tool_names');

// The registry answers its plain listing slowly, a search at once.
const registry = slowRegistry();

let home;
let harness;
let info;
const clients = [];

async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(info.url), {
    requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
  });
  const client = new Client({ name: 'brindlex-e2e', version: '1.0.0' });
  client.onerror = () => {}; // a standalone stream that the daemon ends is reported here
  await client.connect(transport);
  clients.push(client);
  return { client, transport };
}

const mcpHeaders = (extra = {}) => ({
  Authorization: `Bearer ${info.token}`,
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
  ...extra,
});

before(async () => {
  const port = await listenLocal(registry.server);
  home = tempHome(offlineSettings(`http://127.0.0.1:${port}`), 'brindlex-e2e-http-');
  const base = 42000 + Math.floor(Math.random() * 4000);
  harness = await startDaemonHarness({ home, args: ['--port', String(base), '--keep-alive-ms', '300'] });
  info = harness.info;
  assert.ok(info.url, `the daemon did not start: ${JSON.stringify(info)}`);
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  await harness?.stop();
  await closeServer(registry.server);
  removeHome(home);
});

test('initialize and list the 33 tools', async () => {
  const { client, transport } = await connect();
  assert.equal(client.getServerVersion().name, 'brindlex');
  assert.equal(transport.protocolVersion, '2024-11-05');
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
  const settings = JSON.parse(readFileSync(join(home, '.config', 'brindlex-app', 'config.json'), 'utf8'));
  assert.equal(settings.mcp_actual_port, info.bound_port);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), SORTED_NAMES);
  assert.equal(tools.find((t) => t.name === 'check_status').inputSchema.type, 'object');
});

test('two concurrent calls are answered in the order they finish', async () => {
  const { client } = await connect();
  const order = [];
  const slow = client.callTool({ name: 'list_pipelines', arguments: {} }).then((r) => { order.push('slow'); return r; });
  const fast = client.callTool({ name: 'search_pipelines', arguments: { query: 'x' } }).then((r) => { order.push('fast'); return r; });
  const [a, b] = await Promise.all([slow, fast]);
  assert.deepEqual(order, ['fast', 'slow']);
  assert.equal(a.isError, false);
  assert.equal(b.isError, false);
});

test('a ping is answered during a slow call', async () => {
  const { client } = await connect();
  const started = Date.now();
  const slow = client.callTool({ name: 'list_pipelines', arguments: {} });
  assert.deepEqual(await client.ping(), {});
  assert.ok(Date.now() - started < SLOW_MS - 300, `ping took ${Date.now() - started} ms`);
  await slow;
  assert.ok(Date.now() - started >= SLOW_MS - 50);
});

test('an idle standalone stream carries keep-alives', async () => {
  const init = await fetch(info.url, {
    method: 'POST', headers: mcpHeaders(),
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
  });
  assert.equal(init.status, 200);
  const sid = init.headers.get('mcp-session-id');
  assert.match(await init.text(), /^retry: 3000\n\nevent: message\ndata: \{"jsonrpc":"2.0","id":1,"result":/);
  const done = await fetch(info.url, {
    method: 'POST', headers: mcpHeaders({ 'mcp-session-id': sid }),
    body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
  });
  assert.equal(done.status, 202);
  const controller = new AbortController();
  const stream = await fetch(info.url, {
    headers: { Authorization: `Bearer ${info.token}`, Accept: 'text/event-stream', 'mcp-session-id': sid },
    signal: controller.signal,
  });
  assert.equal(stream.status, 200);
  assert.equal(stream.headers.get('content-type'), 'text/event-stream');
  assert.equal(stream.headers.get('access-control-allow-origin'), null);
  const reader = stream.body.pipeThrough(new TextDecoderStream()).getReader();
  let text = '';
  while (!text.includes(': keep-alive\n\n')) {
    const { value, done: ended } = await reader.read();
    assert.ok(!ended, `stream ended after ${JSON.stringify(text)}`);
    text += value;
  }
  assert.ok(text.startsWith('retry: 3000\n\n'));
  controller.abort();
  await reader.cancel().catch(() => {});
  // The client dropped its stream, so the session is gone.
  let status;
  for (let i = 0; i < 50; i++) {
    const r = await fetch(info.url, { method: 'POST', headers: mcpHeaders({ 'mcp-session-id': sid }), body: '{"jsonrpc":"2.0","id":2,"method":"ping"}' });
    status = r.status;
    await r.text();
    if (status === 404) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(status, 404);
});

test('a second client gets a session of its own', async () => {
  const first = await connect();
  const second = await connect();
  assert.notEqual(first.transport.sessionId, second.transport.sessionId);
  const [a, b] = await Promise.all([first.client.listTools(), second.client.listTools()]);
  assert.equal(a.tools.length, 33);
  assert.equal(b.tools.length, 33);
});

test('after a daemon restart the old session is gone and a new one works', async () => {
  const old = await connect();
  const oldSession = old.transport.sessionId;
  harness.process.stdin.write('restart\n');
  const next = await harness.nextLine();
  assert.equal(next.bound_port, info.bound_port);
  assert.equal(next.token, info.token);
  await assert.rejects(old.client.ping(), (err) => {
    assert.equal(err.code, 404);
    return true;
  });
  const raw = await fetch(info.url, { method: 'POST', headers: mcpHeaders({ 'mcp-session-id': oldSession }), body: '{"jsonrpc":"2.0","id":9,"method":"ping"}' });
  assert.equal(raw.status, 404);
  assert.deepEqual(JSON.parse(await raw.text()), { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
  info = next;
  const fresh = await connect();
  assert.notEqual(fresh.transport.sessionId, oldSession);
  assert.equal((await fresh.client.listTools()).tools.length, 33);
});
