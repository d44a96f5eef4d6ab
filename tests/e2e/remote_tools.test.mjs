// Remote tools through the official SDK client over stdio, against the real test host (OpenSSH on
// 127.0.0.1 with the test account): the binary reads its SSH target from the settings file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { testHost, remoteDir, removeRemoteDir, sshSettings, startStdioClient, sshRun, shellQuote } from './lib/harness.mjs';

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

// Text of `size` UTF-8 bytes with sequences of every length, a letter at each end.
function textOf(size) {
  const unit = 'line \u00fc \u20ac \u{1d11e} a\tb\n';
  const unitBytes = Buffer.byteLength(unit);
  let text = unit.repeat(Math.floor(size / unitBytes));
  text += 'a'.repeat(size - Buffer.byteLength(text));
  return size === 0 ? '' : `B${text.slice(1, -1)}E`;
}

test('write_file and read_file round trip byte for byte at the answer limit, with NUL and ill-formed UTF-8', async () => {
  const limit = 2097152;
  const path = `${repo}/round/case.txt`;
  const tooLarge = `NOT READ — '${path}' is too large to load into the conversation (> 2 MB). Large files are usually ` +
    'raw data; view it with show_results (in the browser) or save it with download_results instead.';
  const binary = `NOT READ — '${path}' looks like a binary file (contains NUL bytes). Use show_results to view it in ` +
    'the browser instead of read_file.';
  const withNul = `${textOf(limit).slice(0, 100)}\u0000${textOf(limit).slice(101)}`;
  assert.deepEqual([textOf(limit), withNul, textOf(limit + 1)].map((t) => Buffer.byteLength(t)), [limit, limit, limit + 1]);
  for (const [name, content, answer] of [
    ['empty', '', ''],
    ['one byte', 'x', 'x'],
    ['one NUL', '\u0000', binary],
    ['2 MiB', textOf(limit), textOf(limit)],
    ['2 MiB with a NUL', withNul, binary],
    ['one byte more', textOf(limit + 1), tooLarge],
  ]) {
    const written = await call('write_file', { path, content });
    assert.equal(written.text, `File written: ${path}`, name);
    const onDisk = sshRun(host, `sha256sum < ${shellQuote(path)}`).stdout.split(' ')[0];
    assert.equal(onDisk, createHash('sha256').update(Buffer.from(content, 'utf8')).digest('hex'), name);
    const read = await call('read_file', { path });
    assert.equal(read.isError, false, name);
    assert.ok(read.text === answer, `${name}: ${read.text.length} ${read.text.slice(0, 200)}`);
  }
  // Ill-formed bytes (which no JSON text can carry) written on the host: each part replaced.
  assert.equal(sshRun(host, `printf 'a\\377b\\342\\202' > ${shellQuote(path)}`).code, 0);
  assert.equal((await call('read_file', { path })).text, 'a\ufffdb\ufffd');
  assert.equal(sshRun(host, `ls -A ${shellQuote(`${repo}/round`)}`).stdout, 'case.txt\n');
});

test('files under the input directory need consent before read_file returns them', async () => {
  const path = `${repo}/pipelines_input/samples.tsv`;
  assert.equal((await call('write_file', { path, content: 'sample\tgroup\n' })).isError, false);
  sshRun(host, `ln -s pipelines_input ${shellQuote(`${repo}/alias`)}`);
  for (const route of [`${repo}/alias/../pipelines_input/samples.tsv`, `/proc/self/root${path}`,
    `/proc/self/root/proc/self/root${repo}/alias/samples.tsv`, `${repo}/alias/../alias/samples.tsv`]) {
    const gated = await call('read_file', { path: route });
    assert.match(gated.text, /^NOT READ — consent required\./, route);
    const consented = await call('read_file', { path: route, confirm_read: true });
    assert.equal(consented.text, 'sample\tgroup', route);
  }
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
