// The binary in --mcp-server mode against the official MCP TypeScript SDK client, plus raw-pipe
// checks of the handshake failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import {
  startStdioClient, offlineSettings, serverEnv as envOf, listenLocal, closeServer, goldenTable,
} from './lib/harness.mjs';
import { slowRegistry, SLOW_MS } from './lib/registry_standin.mjs';

const BIN = process.env.BRINDLEX_BIN;
assert.ok(BIN, 'BRINDLEX_BIN must name the built binary');
const here = dirname(fileURLToPath(import.meta.url));
const golden = (name) => JSON.parse(readFileSync(join(here, 'golden', name), 'utf8'));

const SORTED_NAMES = goldenTable('tool_names');

// The registry answers its plain listing slowly, a search at once.
const registry = slowRegistry();

let server;
let home;
let client;
let negotiated;

function serverEnv() {
  return envOf(home);
}

before(async () => {
  const port = await listenLocal(registry.server);
  server = await startStdioClient({ settings: offlineSettings(`http://127.0.0.1:${port}`) });
  ({ client, home } = server);
  negotiated = server.protocolVersion();
});

after(async () => {
  await server?.close();
  await closeServer(registry.server);
});

test('initialize: negotiated version, tools capability, instructions', () => {
  // The client asks for its latest version, which sorts after the server's own.
  assert.equal(negotiated, '2024-11-05');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const info = client.getServerVersion();
  assert.deepEqual(Object.keys(info).sort(), ['name', 'version']);
  assert.equal(info.name, 'brindlex');
  const instructions = client.getInstructions();
  assert.equal(Buffer.byteLength(instructions, 'utf8'), 3526);
  assert.equal(instructions.split('\n').length, 32);
});

test('tools/list: 33 tools in byte order, schemas as specified', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((t) => t.name), SORTED_NAMES);
  for (const t of tools) {
    assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name'], t.name);
    assert.ok(t.description.length > 0, t.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.check_status.inputSchema, golden('check_status.schema.json'));
  assert.deepEqual(byName.cleanup_failed.inputSchema, golden('cleanup_failed.schema.json'));
  assert.deepEqual(byName.list_pipelines.inputSchema, { type: 'object', properties: {} });
});

const rawCall = (params) => client.request({ method: 'tools/call', params }, CallToolResultSchema);

test('tools/call error table', async () => {
  const rows = [
    [{ name: 'no_such_tool', arguments: {} }, -32602, 'tool not found'],
    [{ name: 'Check_Status', arguments: { run_name: 'r' } }, -32602, 'tool not found'],
    [{ name: 'check_status' }, -32602, 'failed to deserialize parameters: missing field `run_name`'],
    [{ name: 'check_status', arguments: { run: 'r1' } }, -32602,
      'failed to deserialize parameters: missing field `run_name`'],
    [{ name: 'build_image', arguments: { pipeline_dir: 5, image_name: 7 } }, -32602,
      'failed to deserialize parameters: invalid type: integer `7`, expected a string'],
    [{ name: 'dry_run', arguments: { image_name: 'i', input_dir: 'd', cores: 8.5 } }, -32602,
      'failed to deserialize parameters: invalid type: floating point `8.5`, expected u32'],
    [{ name: 'check_status', arguments: { run_name: 'r' }, task: {} }, -32602,
      'Tool does not support task-based invocation'],
    [{ name: 'no_such_tool', arguments: {}, task: {} }, -32603, 'Task processing not implemented'],
    [{ name: 'check_status', arguments: 'run_name' }, -32601, 'tools/call'],
  ];
  for (const [params, code, message] of rows) {
    await assert.rejects(rawCall(params), (err) => {
      assert.equal(err.code, code, JSON.stringify(params));
      assert.equal(err.message, `MCP error ${code}: ${message}`, JSON.stringify(params));
      assert.equal(err.data, undefined);
      return true;
    });
  }
  // A parameterless tool ignores whatever arguments it gets.
  const r = await client.callTool({ name: 'list_pipelines', arguments: { x: 1 } });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
});

test('ping is answered while a slow call runs; answers leave in finishing order', async () => {
  const order = [];
  const t0 = Date.now();
  const slow = client.callTool({ name: 'list_pipelines', arguments: {} }).then((r) => { order.push('slow'); return r; });
  // Let the slow request reach the registry first.
  while (!registry.hits.some((h) => h.q === null && h.at >= t0)) await new Promise((r) => setTimeout(r, 10));
  await client.ping();
  const pingMs = Date.now() - t0;
  assert.ok(pingMs < SLOW_MS, `ping took ${pingMs} ms`);
  const fast = client.callTool({ name: 'search_pipelines', arguments: { query: 'fast' } })
    .then((r) => { order.push('fast'); return r; });
  const [slowResult, fastResult] = await Promise.all([slow, fast]);
  assert.deepEqual(order, ['fast', 'slow']);
  assert.equal(slowResult.content[0].type, 'text');
  assert.equal(fastResult.content[0].type, 'text');
});

// Raw pipes: the process as a client that misbehaves sees it.
function runRaw(lines, { closeAfter = true } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, ['--mcp-server'], { env: serverEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('no exit')); }, 20000);
    child.on('close', (status) => { clearTimeout(timer); resolve({ status, stdout, stderr }); });
    for (const l of lines) child.stdin.write(l + '\n');
    if (closeAfter) child.stdin.end();
  });
}

const INIT = JSON.stringify({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2024-10-07', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});
const INITIALIZED = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });

test('raw pipe: handshake failures end the process with status 1', async () => {
  const closed = await runRaw([]);
  assert.equal(closed.status, 1);
  assert.equal(closed.stdout, '');
  assert.equal(closed.stderr, 'MCP server error: connection closed: initialized request\n');

  const garbage = await runRaw(['this is not json']);
  assert.equal(garbage.status, 1);
  assert.equal(garbage.stdout, '');
  assert.match(garbage.stderr, /^MCP server error: /);

  const ping = await runRaw([JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' })]);
  assert.equal(ping.status, 1);
  assert.equal(ping.stdout, '');
  assert.match(ping.stderr, /^MCP server error: expect initialized request, but received: .*"ping"/);

  const noNotification = await runRaw([INIT]);
  assert.equal(noNotification.status, 1);
  assert.equal(noNotification.stderr, 'MCP server error: connection closed: initialize notification\n');
  const initAnswer = JSON.parse(noNotification.stdout);
  assert.equal(initAnswer.result.protocolVersion, '2024-10-07');
  assert.equal(noNotification.stdout.split('\n').length, 2);  // one whole line

  const listFirst = await runRaw([INIT, JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' })]);
  assert.equal(listFirst.status, 1);
  assert.match(listFirst.stderr, /^MCP server error: expect initialized notification, but received: .*"tools\/list"/);
  assert.equal(listFirst.stdout.trim().split('\n').length, 1);  // the tools/list got no answer
});

test('raw pipe: end of input, unreadable and skippable lines after the handshake', async () => {
  const clean = await runRaw([INIT, INITIALIZED]);
  assert.equal(clean.status, 0);
  assert.equal(clean.stderr, '');

  const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
  // Keep the input open until the answers are in, so no request is cut off by the end of input.
  const child = spawn(BIN, ['--mcp-server'], { env: serverEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const lines = () => out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  // Waits for the answers themselves: a loaded machine may take its time.
  const waitFor = (n) => new Promise((resolve) => {
    const check = () => { if (lines().length >= n) { child.stdout.off('data', check); resolve(lines()); } };
    child.stdout.on('data', check);
    check();
  });
  child.stdin.write([
    INIT, INITIALIZED,
    JSON.stringify({ jsonrpc: '1.0', method: 'notifications/x-custom' }),  // skipped
    '{"jsonrpc":"2.0","id":1,"method":"ping"}\r',  // carriage return dropped
    '{"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"check_status","arguments":{"run":"' +
      'x'.repeat(1 << 20) + '\uFFFF"}}}',
    '',
  ].join('\n'));
  const answered = await waitFor(3);
  assert.deepEqual(answered.map((a) => a.id), [0, 1, 'big']);
  assert.equal(answered[1].result && Object.keys(answered[1].result).length, 0);
  assert.equal(answered[2].error.message, 'failed to deserialize parameters: missing field `run_name`');
  // An unreadable line ends the session just as the end of input does: status 0.
  // One write: the server may end at the unreadable line before a second write reaches it.
  child.stdin.on('error', () => {});
  child.stdin.write(Buffer.concat([Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]), Buffer.from(ping(2) + '\n')]));
  const status = await exited;
  assert.equal(status, 0);
  assert.equal(err, '');
  assert.equal(lines().length, 3);
  assert.ok(out.endsWith('\n'));
});
