// Remote tools through the official SDK client over stdio, against the real test host (OpenSSH on
// 127.0.0.1 with the test account): the binary reads its SSH target from the settings file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { testHost, remoteDir, removeRemoteDir, sshSettings, startStdioClient } from './lib/harness.mjs';

let host;
let repo;
let server;
let call;

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'remote');
  server = await startStdioClient({ settings: sshSettings(host, repo) });
  ({ call } = server);
});

after(async () => {
  await server?.close();
  if (host && repo) removeRemoteDir(host, repo);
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
