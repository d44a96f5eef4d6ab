// The official MCP conformance suite in server mode against the daemon (held by the test-only
// harness). The suite cannot send the bearer token, so it talks to a loopback proxy that adds
// it and passes Host and Origin through untouched. Scenarios that need fixture tools, resources
// or prompts Brindlex does not have are listed, with the reason, in
// conformance-expected-failures.txt; every other scenario must pass.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProxy } from './conformance_proxy.mjs';
import {
  tempHome, removeHome, offlineSettings, startDaemonHarness, listenLocal, closeServer,
} from './lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const suitePackage = createRequire(import.meta.url).resolve('@modelcontextprotocol/conformance/package.json');
const SUITE = join(dirname(suitePackage), JSON.parse(readFileSync(suitePackage, 'utf8')).bin.conformance);
const SUITE_TIMEOUT_MS = 90_000;

// "scenario reason..." a line; blank lines and # comments skipped. A line without a reason is
// refused so the list stays explained.
function readExpectedFailures() {
  const expected = new Map();
  const text = readFileSync(join(here, 'conformance-expected-failures.txt'), 'utf8');
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const [, name, reason] = line.match(/^(\S+)\s*(.*)$/);
    assert.ok(reason, `conformance-expected-failures.txt: "${name}" has no reason`);
    assert.ok(!expected.has(name), `conformance-expected-failures.txt: "${name}" is listed twice`);
    expected.set(name, reason);
  }
  return expected;
}

function runSuite(args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SUITE, ...args], {
      cwd, stdio: ['ignore', 'pipe', 'pipe'], timeout: SUITE_TIMEOUT_MS, killSignal: 'SIGKILL',
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, output }));
  });
}

// A registry stand-in, so nothing the daemon might fetch leaves the loopback interface.
const registry = createServer((req, res) => {
  res.writeHead(503, { 'content-type': 'text/plain' });
  res.end('registry stand-in');
});

let home;
let harness;
let proxy;

before(async () => {
  const port = await listenLocal(registry);
  home = tempHome(offlineSettings(`http://127.0.0.1:${port}`), 'brindlex-e2e-conformance-');
  const base = 42000 + Math.floor(Math.random() * 4000);
  harness = await startDaemonHarness({ home, args: ['--port', String(base)] });
  const { info } = harness;
  assert.ok(info.url, `the daemon did not start: ${JSON.stringify(info)}`);
  proxy = await startProxy({ target: info.url, token: info.token });
});

after(async () => {
  if (proxy) await proxy.close();
  await harness?.stop();
  await closeServer(registry);
  removeHome(home);
});

test('the conformance suite passes every scenario but the listed ones', { timeout: 150_000 }, async () => {
  const expected = readExpectedFailures();
  const work = join(home, 'conformance');
  const out = join(work, 'results');
  mkdirSync(out, { recursive: true });

  const listing = await runSuite(['list', '--server'], work);
  assert.equal(listing.code, 0, `conformance list failed:\n${listing.output}`);
  const scenarios = [...listing.output.matchAll(/^\s*-\s+(\S+)\s*$/gm)].map((m) => m[1]);
  assert.ok(scenarios.includes('dns-rebinding-protection'), `unexpected scenario list:\n${listing.output}`);
  const unknown = [...expected.keys()].filter((name) => !scenarios.includes(name));
  assert.deepEqual(unknown, [], `conformance-expected-failures.txt lists scenarios the suite does not have: ${unknown.join(', ')}`);

  // The whole suite, pending scenarios too; the verdict is ours, from each scenario's checks.
  const run = await runSuite(['server', '--url', proxy.url, '--suite', 'all', '-o', out], work);
  assert.ok(run.signal === null, `the conformance suite was stopped (${run.signal}) after ${SUITE_TIMEOUT_MS} ms:\n${run.output}`);

  const results = new Map();
  for (const dir of readdirSync(out)) {
    const m = dir.match(/^server-(.+)-\d{4}-\d\d-\d\dT[\d-]+Z$/);
    if (!m) continue;
    const checks = JSON.parse(readFileSync(join(out, dir, 'checks.json'), 'utf8'));
    results.set(m[1], checks.filter((c) => c.status === 'FAILURE'));
  }
  const missing = scenarios.filter((name) => !results.has(name));
  assert.deepEqual(missing, [], `scenarios without results: ${missing.join(', ')}\n${run.output}`);

  const unexpectedFailures = [];
  const unexpectedPasses = [];
  for (const name of scenarios) {
    const failures = results.get(name);
    if (failures.length > 0 && !expected.has(name)) {
      const why = failures.map((c) => `    ${c.id}: ${c.errorMessage ?? 'failed'}`).join('\n');
      unexpectedFailures.push(`  ${name}\n${why}`);
    } else if (failures.length === 0 && expected.has(name)) {
      unexpectedPasses.push(`  ${name} (listed: ${expected.get(name)})`);
    }
  }
  const problems = [];
  if (unexpectedFailures.length)
    problems.push(`scenarios that failed but are not in conformance-expected-failures.txt:\n${unexpectedFailures.join('\n')}`);
  if (unexpectedPasses.length)
    problems.push(`scenarios in conformance-expected-failures.txt that now pass (remove them):\n${unexpectedPasses.join('\n')}`);
  assert.ok(problems.length === 0, problems.join('\n'));
  assert.equal(results.get('dns-rebinding-protection').length, 0);
});
