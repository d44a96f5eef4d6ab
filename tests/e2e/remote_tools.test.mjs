// Remote tools through the official SDK client over stdio, against the real test host (OpenSSH on
// 127.0.0.1 with the test account): the binary reads its SSH target from the settings file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BIN = process.env.BRINDLEX_BIN;
const BUILD = process.env.BRINDLEX_BUILD_DIR;
const SOURCE = process.env.BRINDLEX_SOURCE_DIR;
assert.ok(BIN && BUILD && SOURCE, 'BRINDLEX_BIN, BRINDLEX_BUILD_DIR and BRINDLEX_SOURCE_DIR must be set');

let host;
let home;
let repo;
let client;

function hostEnv() {
  const script = join(SOURCE, 'tests/support/testhost/testhost.sh');
  const file = execFileSync('bash', [script, 'up', BUILD], { encoding: 'utf8' }).trim().split('\n').pop();
  const env = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  return { text: r.content[0].text, isError: r.isError === true };
}

before(async () => {
  host = hostEnv();
  home = mkdtempSync(join(tmpdir(), 'brindlex-e2e-remote-'));
  repo = `${host.ACCOUNT_HOME}/e2e-${randomBytes(6).toString('hex')}`;
  const settingsDir = join(home, '.config', 'brindlex-app');
  mkdirSync(settingsDir, { recursive: true });
  writeFileSync(join(settingsDir, 'config.json'), JSON.stringify({
    ssh_host: host.HOST, ssh_port: Number(host.PORT), ssh_user: host.ACCOUNT_USER,
    ssh_auth: { type: 'key', key_path: host.KEY },
    repo_path: repo, pipelines_dir: 'pipelines', output_dir: 'pipelines_output', input_dir: 'pipelines_input',
    registry_url: 'http://127.0.0.1:9', mcp_registered: false,
  }));
  client = new Client({ name: 'e2e-remote', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: BIN, args: ['--mcp-server'], env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' }, stderr: 'pipe',
  }));
});

after(async () => {
  await client?.close();
  if (host && repo) {
    execFileSync('ssh', ['-i', host.KEY, '-p', host.PORT, '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
      '-o', 'BatchMode=yes', `${host.ACCOUNT_USER}@${host.HOST}`, `rm -rf -- '${repo}'`], { stdio: 'ignore' });
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('write_file, list_files and read_file round trip on the host', async () => {
  const dir = `${repo}/pipelines/demo`;
  const content = "rule all:\n    input: 'it''s $HOME `x`'\n";
  const written = await call('write_file', { path: `${dir}/Snakefile`, content });
  assert.equal(written.isError, false, written.text);

  const listed = await call('list_files', { path: dir });
  assert.equal(listed.isError, false, listed.text);
  assert.match(listed.text, /Snakefile/);

  const read = await call('read_file', { path: `${dir}/Snakefile` });
  assert.equal(read.isError, false, read.text);
  assert.ok(read.text.includes("input: 'it''s $HOME `x`'"), read.text);
});

test('files under the input directory need consent before read_file returns them', async () => {
  const path = `${repo}/pipelines_input/samples.tsv`;
  assert.equal((await call('write_file', { path, content: 'sample\tgroup\n' })).isError, false);
  const gated = await call('read_file', { path: `${repo}/pipelines_output/../pipelines_input/samples.tsv` });
  assert.ok(!gated.text.includes('sample\tgroup'), gated.text);
  const consented = await call('read_file', { path, confirm_read: true });
  assert.ok(consented.text.includes('sample\tgroup'), consented.text);
});

test('run and input tools refuse names and paths that leave their directories', async () => {
  for (const [name, args] of [
    ['check_status', { run_name: '../x' }],
    ['execute_pipeline', { image_name: 'img', run_name: '../etc', input_dir: 'in' }],
    ['cleanup_failed', { image_name: 'img', run_name: '', remove_output: true }],
    ['remove_input', { relative_path: '../pipelines' }],
  ]) {
    const r = await call(name, args);
    assert.equal(r.isError, true, `${name}: ${r.text}`);
  }
  const listed = await call('list_files', { path: repo });
  assert.match(listed.text, /pipelines/);
});

test('get_workspace_info names the configured workspace', async () => {
  const info = await call('get_workspace_info', {});
  assert.equal(info.isError, false, info.text);
  assert.ok(info.text.includes(repo), info.text);
});
