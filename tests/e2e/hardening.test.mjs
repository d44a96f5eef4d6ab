// The tools under hostile or unlucky input, through the SDK stdio client against the real test
// host: names holding line breaks, links that would replace files, download status names that
// leave /tmp, names near the file-name limit, and commands that never end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  testHost, sshRun, remoteDir, removeRemoteDir, sshSettings, startStdioClient, readRemote, remoteExists, shellQuote, randomHex,
} from './lib/harness.mjs';

let host, repo, c;
const input = () => `${repo}/pipelines_input`;

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'hardening');
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(input())} ${shellQuote(`${repo}/pipelines`)}`).code, 0);
  c = await startStdioClient({ settings: sshSettings(host, repo) });
});

after(async () => {
  await c?.close();
  if (host && repo) removeRemoteDir(host, repo);
});

const put = (path, text) => assert.equal(sshRun(host, `cat > ${shellQuote(path)}`, { input: text }).code, 0);

test('names holding a line feed, carriage return or NUL are refused before anything runs', async () => {
  put(`${input()}/keepme`, 'kept');
  put(`${repo}/s.txt`, 'original');
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${repo}/pipelines/pkeep`)}`).code, 0);
  const refused = (field, value) =>
    `Refused: ${field} ${JSON.stringify(value)} holds a line feed, carriage return or NUL character, which no remote path or name may hold`;
  const cases = [
    ['remove_input', { relative_path: 'keep\nme' }, 'relative_path'],
    ['delete_pipeline', { pipeline_dir: `${repo}/pipelines/pk\neep` }, 'pipeline_dir'],
    ['write_file', { path: `${repo}/s\n.txt`, content: 'replaced' }, 'path'],
    ['read_file', { path: `${repo}/s\r.txt` }, 'path'],
    ['list_files', { path: `${repo}\0` }, 'path'],
    ['create_symlink', { source: `${repo}/s.txt`, target: `${repo}/l\nx` }, 'target'],
    ['remove_symlink', { symlink_path: `${repo}/l\nx` }, 'symlink_path'],
    ['prepare_input', { source: `${repo}/s\n.txt` }, 'source'],
    ['check_download_status', { filename: 'a\nb' }, 'filename'],
    ['download_results', { remote_path: `${repo}/s\n.txt` }, 'remote_path'],
    ['build_image', { pipeline_dir: `${repo}/pipelines/pkeep`, image_name: 'img\n' }, 'image_name'],
    ['check_build_status', { image_name: 'img\r' }, 'image_name'],
    ['dry_run', { image_name: 'img', input_dir: `${input()}\n` }, 'input_dir'],
    ['execute_pipeline', { image_name: 'img\n', run_name: 'r', input_dir: input() }, 'image_name'],
    ['cleanup_failed', { image_name: 'img\n', run_name: 'r' }, 'image_name'],
    ['configure_input', { image_name: 'pk\neep', descriptions: {} }, 'image_name'],
    ['validate_pipeline', { pipeline_dir: `${repo}/pipelines/pk\neep` }, 'pipeline_dir'],
    ['review_pipeline', { pipeline_dir: `${repo}/pipelines/pk\reep` }, 'pipeline_dir'],
    ['show_results', { path: `${repo}/s\n.txt` }, 'path'],
  ];
  for (const [tool, args, field] of cases) {
    const r = await c.call(tool, args);
    assert.equal(r.isError, true, `${tool}: ${r.text}`);
    assert.equal(r.text, refused(field, args[field]), tool);
  }
  assert.equal(readRemote(host, `${input()}/keepme`), 'kept');
  assert.equal(readRemote(host, `${repo}/s.txt`), 'original');
  assert.ok(remoteExists(host, `${repo}/pipelines/pkeep`));
});

test('links replace only links: a regular file or a directory at the target is refused, named', async () => {
  const dir = `${repo}/links`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${dir}/folder`)} && printf data > ${shellQuote(`${dir}/file`)} && ` +
    `printf src > ${shellQuote(`${dir}/src`)} && ln -s ${shellQuote(`${dir}/folder`)} ${shellQuote(`${dir}/old`)}`).code, 0);
  for (const [name, kind] of [['file', 'a regular file'], ['folder', 'a directory']]) {
    const r = await c.call('create_symlink', { source: `${dir}/src`, target: `${dir}/${name}` });
    assert.equal(r.isError, true, r.text);
    assert.equal(r.text, `Refused: '${dir}/${name}' already exists and is ${kind}; only an existing symbolic link is ` +
      'replaced. Remove it or choose another name first.');
  }
  assert.equal(readRemote(host, `${dir}/file`), 'data');
  assert.equal(sshRun(host, `ls -A ${shellQuote(`${dir}/folder`)}`).stdout, '');
  // An existing link is replaced, not followed into the directory it points at.
  const replaced = await c.call('create_symlink', { source: `${dir}/src`, target: `${dir}/old` });
  assert.equal(replaced.isError, false, replaced.text);
  assert.equal(sshRun(host, `readlink ${shellQuote(`${dir}/old`)}`).stdout.trim(), `${dir}/src`);
  assert.equal(sshRun(host, `ls -A ${shellQuote(`${dir}/folder`)}`).stdout, '');

  // prepare_input with a path source: an input file of the same name stays.
  put(`${input()}/reads.fq`, 'user data');
  put(`${dir}/reads.fq`, 'other');
  const prepared = await c.call('prepare_input', { source: `${dir}/reads.fq` });
  assert.equal(prepared.isError, true, prepared.text);
  assert.equal(prepared.text, `Refused: '${input()}/reads.fq' already exists and is a regular file; only an existing ` +
    'symbolic link is replaced. Remove it or choose another name first.');
  assert.equal(readRemote(host, `${input()}/reads.fq`), 'user data');
});

test("check_status and list_running_pipelines show a run's log only when it is a regular file", async () => {
  const out = `${repo}/pipelines_output`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${out}/linked`)} ${shellQuote(`${out}/plain`)}`).code, 0);
  put(`${input()}/secret.tsv`, 'patient\tdiagnosis\n');
  put(`${out}/linked/.brindlex-run.json`, JSON.stringify({ run_name: 'linked', image_name: 'img', container_name: 'linked-run' }));
  put(`${out}/plain/pipeline.log`, 'step 1 of 2\nstep 2 of 2\n');
  assert.equal(sshRun(host, `ln -s ${shellQuote(`${input()}/secret.tsv`)} ${shellQuote(`${out}/linked/pipeline.log`)} && `
    + `mkdir ${shellQuote(`${out}/folder`)} ${shellQuote(`${out}/folder/pipeline.log`)}`).code, 0);
  const linked = await c.call('check_status', { run_name: 'linked' });
  assert.equal(linked.isError, false, linked.text);
  assert.ok(!linked.text.includes('patient'), linked.text);
  assert.ok(linked.text.endsWith(`Log (${out}/linked/pipeline.log):\n(log not shown: it is a symbolic link, not a regular file)`), linked.text);
  const folder = await c.call('check_status', { run_name: 'folder' });
  assert.ok(folder.text.endsWith('(log not shown: it is a directory, not a regular file)'), folder.text);
  const plain = await c.call('check_status', { run_name: 'plain' });
  assert.ok(plain.text.endsWith(`Log (${out}/plain/pipeline.log):\nstep 1 of 2\nstep 2 of 2`), plain.text);
  const listed = await c.call('list_running_pipelines', {});
  assert.ok(!listed.text.includes('patient'), listed.text);
  assert.match(listed.text, /- linked \[STOPPED\]\n {2}Image: img\n {2}Started: unknown\n {2}Log: \(log not shown: it is a symbolic link, not a regular file\)/);
  assert.equal(readRemote(host, `${input()}/secret.tsv`), 'patient\tdiagnosis\n');
});

test('check_download_status takes a single plain name only', async () => {
  const notes = `${repo}/notes`;
  put(`${notes}.log`, 'private');
  put(`${notes}.exit`, '0');
  const name = `x/../..${notes}`;
  const r = await c.call('check_download_status', { filename: name });
  assert.equal(r.isError, true, r.text);
  assert.equal(r.text, `Refused: filename '${name}' must be a single name (no '/', not '.' or '..'), as prepare_input returned it`);
  assert.equal(readRemote(host, `${notes}.log`), 'private');
  assert.ok(remoteExists(host, `${notes}.exit`));
});

test('names of up to 255 bytes are written and downloaded', async (t) => {
  const dir = `${repo}/long`;
  const name = `${'n'.repeat(250)}.txt`; // 254 bytes
  const written = await c.call('write_file', { path: `${dir}/${name}`, content: 'long name' });
  assert.equal(written.isError, false, written.text);
  assert.equal(readRemote(host, `${dir}/${name}`), 'long name');
  assert.equal(sshRun(host, `ls -A ${shellQuote(dir)}`).stdout.trim(), name, 'no temporary file is left');

  put(`${dir}/short.txt`, 'short');
  const local = mkdtempSync(join(tmpdir(), 'brindlex-hardening-'));
  t.after(() => rmSync(local, { recursive: true, force: true }));
  const downloaded = await c.call('download_results', { remote_path: dir, local_dir: local });
  assert.equal(downloaded.isError, false, downloaded.text);
  assert.ok(downloaded.text.includes(`✓ 2 file(s) saved:`), downloaded.text);
  assert.ok(!downloaded.text.includes('✗'), downloaded.text);
  assert.deepEqual(readdirSync(local).sort(), [name, 'short.txt'].sort());
  assert.equal(readFileSync(join(local, name), 'utf8'), 'long name');
});

// A list_files answers within a second.
async function quickList() {
  const started = Date.now();
  const r = await c.call('list_files', { path: repo });
  assert.equal(r.isError, false, r.text);
  assert.ok(Date.now() - started < 1000, `list_files took ${Date.now() - started} ms`);
}

// The host's processes of the test account whose command line holds `needle`.
function remoteProcesses(needle) {
  // "[x]" keeps the pattern from matching the shell that runs it.
  const pattern = `[${needle[0]}]${needle.slice(1)}`;
  return sshRun(host, `ps -u "$(id -u)" -o args= | grep -- ${shellQuote(pattern)} || true`).stdout.trim();
}

async function until(fn, ms) {
  const deadline = Date.now() + ms;
  while (!fn() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return fn();
}

test('read_file refuses a fifo; a command that never ends and a timed-out one block no other', async () => {
  const fifo = `${repo}/pipe`;
  assert.equal(sshRun(host, `mkfifo ${shellQuote(fifo)}`).code, 0);
  const read = await c.call('read_file', { path: fifo });
  assert.equal(read.isError, true, read.text);
  assert.equal(read.text, `Cannot read '${fifo}': not a regular file`);
  await quickList();

  // A build log that is a fifo holds check_build_status's tail forever.
  const image = `e2e-stuck-${randomHex(4)}`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${repo}/pipelines/x`)} && mkfifo ${shellQuote(`${repo}/pipelines/x/build_${image}.log`)}`).code, 0);
  c.call('check_build_status', { image_name: image }).catch(() => null);
  assert.ok(await until(() => remoteProcesses(`build_${image}.log`) !== '', 5000), 'the stuck tail runs on the host');
  await quickList();

  // An exit file that is a fifo makes check_download_status's read time out (10 s); it is
  // abandoned, still running on the host, and the check saw nothing: not a download in progress.
  const name = `e2e-hardening-${randomHex(4)}`;
  const exitFile = `${repo}/.brindlex-downloads/brindlex_dl_${name}.exit`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${repo}/.brindlex-downloads`)} && mkfifo ${shellQuote(exitFile)}`).code, 0);
  try {
    const status = await c.call('check_download_status', { filename: name });
    assert.equal(status.isError, true, status.text);
    assert.equal(status.text,
      `Could not check the download of '${name}': reading its exit status on the analysis machine timed out after 10 s`);
    await quickList();
  } finally {
    sshRun(host, `rm -f ${shellQuote(exitFile)}`);
  }
});

test('the server exits within 2 s when its input ends with a call in flight, ending the remote command', async () => {
  const s = await startStdioClient({ settings: sshSettings(host, repo) });
  const child = s.client.transport._process;
  assert.ok(child, 'the SDK transport exposes its child process');
  const image = `e2e-eof-${randomHex(4)}`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${repo}/pipelines/y`)} && mkfifo ${shellQuote(`${repo}/pipelines/y/build_${image}.log`)}`).code, 0);
  s.call('check_build_status', { image_name: image }).catch(() => null);
  assert.ok(await until(() => remoteProcesses(`build_${image}.log`) !== '', 5000), 'the stuck tail runs on the host');

  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const started = Date.now();
  child.stdin.end();
  const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
  const took = Date.now() - started;
  await s.close();
  assert.deepEqual(ended, { code: 0, signal: null }, 'exited by itself, with status 0');
  assert.ok(took < 2000, `exit took ${took} ms`);
  assert.ok(await until(() => remoteProcesses(`build_${image}.log`) === '', 3000), 'the remote command has ended');
});
