// prepare_input and check_download_status through the SDK stdio client against the real test host:
// downloads come from a file server this test runs on 127.0.0.1, which the download container
// reaches through --network host; path sources are linked; refusals create nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  testHost, shellQuote, sshSettings, writeSettings,
} from './lib/harness.mjs';
import {
  present, isLink, percentDecoded, startFileServer, waitForDownload, removeProgressFiles,
  openInputSession, startStandInSshd,
} from './lib/input_support.mjs';

let host, inputs, session;
let files;
const downloads = [];
// Answers by request path; a route may hold its answer until the test releases it.
const routes = new Map();

function escapeRegex(s) {
  return s.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');
}

// A fresh workspace on the host, made the session's settings (re-read for every call).
const freshRepo = (label, extra) => inputs.fresh(label, extra);
const sh = (repo, command) => inputs.sh(repo, command);

function startedPattern(destination, filename) {
  return new RegExp(`^Download started in background \\(PID: [0-9]+\\)\\.\\nDestination: ${escapeRegex(destination)}` +
    `\\nNow call check_download_status with filename='${escapeRegex(filename)}' every 10 seconds to monitor progress\\.$`);
}

const prepare = (args) => session.call('prepare_input', args);
const status = (filename) => session.call('check_download_status', { filename });
const tag = () => randomBytes(5).toString('hex');

before(async () => {
  host = testHost();
  inputs = await openInputSession(host);
  ({ session } = inputs);
  files = await startFileServer(async (req, res) => {
    const path = req.url;
    const route = routes.get(path) ?? [...routes.entries()].find(([p]) => p.endsWith('*') && path.startsWith(p.slice(0, -1)))?.[1];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    if (route.hold) await route.hold;
    const body = typeof route.body === 'function' ? route.body(req) : route.body;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  });
});

after(async () => {
  await files?.close();
  for (const name of downloads) removeProgressFiles(name);
  await inputs?.close();
});

// The log and exit status of a download are kept in the workspace.
const progressFile = (repo, name, kind) => `${repo}/.brindlex-downloads/brindlex_dl_${name}.${kind}`;
const unknown = (repo, name) => ({
  text: `No download of '${name}' is known: neither its log nor its exit status is in ${repo}/.brindlex-downloads ` +
    '(a completed download\'s are removed once reported). Start it with prepare_input.',
  isError: true,
});

test('a URL download arrives byte for byte, in progress until it ends, then completed', async () => {
  const { repo, input } = freshRepo('prep-url');
  const name = `e2e-data-${tag()}.bin`;
  const body = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), randomBytes(300_000)]);
  let release;
  routes.set(`/files/${name}`, { body, hold: new Promise((r) => { release = r; }) });
  downloads.push(name);

  const started = await prepare({ source: `${files.base}/files/${name}`, subdir: '/run-001/' });
  assert.equal(started.isError, false, started.text);
  assert.match(started.text, startedPattern(`${input}/run-001/${name}`, name));

  // The container has asked for the file and waits for it: the job is still running.
  await files.waitForRequest((t) => t === `/files/${name}`);
  const running = await status(name);
  assert.deepEqual(running, { text: 'Download in progress...\n\nRecent log:\n', isError: false });

  release();
  const done = await waitForDownload(session, name);
  assert.deepEqual(done, { text: `Download completed successfully: ${name}\n\nLog:\n`, isError: false });
  assert.ok(readFileSync(`${input}/run-001/${name}`).equals(body), 'the downloaded file differs from the served one');
  assert.equal(present(progressFile(repo, name, 'log')), false);
  assert.equal(present(progressFile(repo, name, 'exit')), false);
  assert.equal(present(`/tmp/brindlex_dl_${name}.log`), false);
  // With both files gone no download is in progress.
  assert.deepEqual(await status(name), unknown(repo, name));
});

test('a URL that answers 404 ends as failed and keeps its progress files', async () => {
  const { repo, input } = freshRepo('prep-404');
  const name = `e2e-missing-${tag()}.txt`;
  downloads.push(name);
  const started = await prepare({ source: `${files.base}/missing/${name}` });
  assert.equal(started.isError, false, started.text);
  assert.match(started.text, startedPattern(`${input}/${name}`, name));

  const failed = await waitForDownload(session, name);
  assert.equal(failed.isError, true, failed.text);
  assert.match(failed.text, /^Download failed \(exit code: [1-9][0-9]*\)\.\n\nLog:\n/);
  assert.match(failed.text, /404/);
  assert.equal(present(progressFile(repo, name, 'log')), true);
  assert.equal(present(progressFile(repo, name, 'exit')), true);
  assert.deepEqual(await status(name), failed);
});

test("a URL and a file name holding ', $ and a backquote reach the server and the disk literally", async () => {
  const { input } = freshRepo('prep-quote');
  const t = tag();
  const path = `/q/${t}-it's$HOME\`id\`x.txt`;
  routes.set('/q/*', { body: (req) => `payload for ${percentDecoded(req.url)}` });

  const named = `${t}-it's $HOME \`id\` x.txt`;
  downloads.push(named);
  const first = await prepare({ source: `${files.base}${path}`, filename: named });
  assert.equal(first.isError, false, first.text);
  assert.match(first.text, startedPattern(`${input}/${named}`, named));
  assert.match((await waitForDownload(session, named)).text, /^Download completed successfully: /);
  assert.equal(readFileSync(`${input}/${named}`, 'utf8'), `payload for ${path}`);

  // Without an override the last URL segment is the file name.
  const fromUrl = `${t}-it's$HOME\`id\`x.txt`;
  downloads.push(fromUrl);
  const second = await prepare({ source: `${files.base}${path}` });
  assert.equal(second.isError, false, second.text);
  assert.match(second.text, startedPattern(`${input}/${fromUrl}`, fromUrl));
  assert.deepEqual(await waitForDownload(session, fromUrl),
    { text: `Download completed successfully: ${fromUrl}\n\nLog:\n`, isError: false });
  assert.equal(readFileSync(`${input}/${fromUrl}`, 'utf8'), `payload for ${path}`);

  const seen = files.targets.filter((x) => x.startsWith('/q/')).map(percentDecoded);
  assert.deepEqual(seen, [path, path]);
});

test('a path source is linked into the input directory', async () => {
  const { repo, input } = freshRepo('prep-path');
  sh(repo, 'mkdir -p data/reads && echo x > data/reads/sample.fastq');
  const file = `${repo}/data/reads/sample.fastq`;
  const linked = await prepare({ source: file, subdir: 'run-001' });
  assert.deepEqual(linked, {
    text: `Linked: ${input}/run-001/sample.fastq -> ${file}\nUse as input_dir: ${input}/run-001`, isError: false,
  });
  assert.ok(isLink(`${input}/run-001/sample.fastq`));
  assert.equal(readlinkSync(`${input}/run-001/sample.fastq`), file);

  // A directory linked twice: the link is replaced, nothing appears inside the directory; null
  // optional fields count as absent and a file name is ignored for paths.
  const reads = `${repo}/data/reads/./`;
  for (const args of [{ source: reads, subdir: null, filename: null }, { source: reads, filename: 'ignored.txt' }]) {
    assert.deepEqual(await prepare(args),
      { text: `Linked: ${input}/reads -> ${reads}\nUse as input_dir: ${input}`, isError: false });
  }
  assert.equal(readlinkSync(`${input}/reads`), reads);
  assert.deepEqual(readdirSync(`${repo}/data/reads`), ['sample.fastq']);

  for (const source of [`${repo}/nope.fastq`, 'HTTP://127.0.0.1:9/x']) {
    const last = source.split('/').pop();
    assert.deepEqual(await prepare({ source }), {
      text: `Source path '${source}' does not exist on the remote server.\n` +
        `Fallback: use create_symlink with source='${source}' target='${input}/${last}'`,
      isError: true,
    });
    assert.equal(present(`${input}/${last}`), false);
  }
});

test('prepare_input refuses subdirs and file names that leave the input directory, creating nothing', async () => {
  const { repo, input } = freshRepo('prep-refuse');
  sh(repo, 'echo x > src.txt');
  const source = `${repo}/src.txt`;
  const url = `${files.base}/refused/x.txt`;
  const before = files.targets.length;
  const cases = [
    [{ source, subdir: '../elsewhere' }, '../elsewhere'],
    [{ source, subdir: 'a/../../b' }, 'a/../../b'],
    [{ source: url, subdir: '..' }, '..'],
    [{ source: url, filename: 'a/b.txt' }, 'a/b.txt'],
    [{ source: url, filename: '.' }, "'.'"],
    [{ source: url, filename: '..' }, "'..'"],
    [{ source: `${files.base}/files/..` }, "'..'"],
  ];
  for (const [args, named] of cases) {
    const r = await prepare(args);
    assert.equal(r.isError, true, `${JSON.stringify(args)}: ${r.text}`);
    assert.ok(r.text.startsWith('Refused: ') && r.text.includes(named), `${JSON.stringify(args)}: ${r.text}`);
  }
  // Refused before any remote command: no input directory, nothing beside it, no download.
  assert.deepEqual(readdirSync(repo), ['src.txt']);
  assert.equal(files.targets.length, before);

  // A subdir that is a link to a directory outside.
  const outside = inputs.dir('prep-outside');
  sh(repo, `mkdir -p pipelines_input && ln -s ${shellQuote(outside)} pipelines_input/linked`);
  for (const args of [{ source, subdir: 'linked' }, { source, subdir: 'linked/new' },
    { source, subdir: '/linked/./deeper/' }, { source: url, subdir: 'linked' }]) {
    const r = await prepare(args);
    assert.equal(r.isError, true, r.text);
    assert.ok(r.text.startsWith(`Refused: target directory '${input}/`), r.text);
    assert.ok(r.text.includes('outside the input directory'), r.text);
  }
  assert.deepEqual(readdirSync(outside), []);
  assert.equal(files.targets.length, before);

  // An input directory that is the root of the machine, directly or once resolved.
  for (const inputDir of ['/', '/tmp/..']) {
    writeSettings(session.home, sshSettings(host, repo, { input_dir: inputDir }));
    const r = await prepare({ source });
    assert.equal(r.isError, true, r.text);
    assert.ok(r.text.startsWith('Refused: target directory '), r.text);
    if (inputDir === '/') assert.ok(r.text.startsWith("Refused: target directory '/' is not inside the input directory: "), r.text);
    assert.equal(present('/src.txt'), false);
  }
});

test('a log folder that is not writable fails the start, and no download is then reported in progress', async () => {
  const { repo, input } = freshRepo('prep-nolog');
  sh(repo, 'mkdir -p pipelines_input .brindlex-downloads && chmod 555 .brindlex-downloads');
  const name = `e2e-nolog-${tag()}.bin`;
  routes.set(`/files/${name}`, { body: 'never fetched' });
  const before = files.targets.length;
  const started = await prepare({ source: `${files.base}/files/${name}` });
  assert.equal(started.isError, true, started.text);
  assert.ok(started.text.startsWith(`Failed to start download for '${files.base}/files/${name}':\n`), started.text);
  assert.match(started.text, /Permission denied/);
  assert.ok(started.text.endsWith(`cannot keep the download log in ${repo}/.brindlex-downloads`), started.text);
  assert.deepEqual(await status(name), unknown(repo, name));
  assert.equal(files.targets.length, before, 'a download ran');
  assert.equal(present(`${input}/${name}`), false);
  sh(repo, 'chmod 755 .brindlex-downloads');
});

test('without a workspace the progress files are in the account\'s $TMPDIR', async () => {
  const { repo, input } = freshRepo('prep-tmpdir');
  // An absolute input directory and no workspace: TMPDIR is unset for the test account, so /tmp.
  writeSettings(session.home, sshSettings(host, '', { input_dir: input }));
  const name = `e2e-tmp-${tag()}.txt`;
  downloads.push(name);
  routes.set(`/files/${name}`, { body: 'in tmp' });
  const started = await prepare({ source: `${files.base}/files/${name}` });
  assert.match(started.text, startedPattern(`${input}/${name}`, name));
  const done = await waitForDownload(session, name);
  assert.deepEqual(done, { text: `Download completed successfully: ${name}\n\nLog:\n`, isError: false });
  assert.equal(readFileSync(`${input}/${name}`, 'utf8'), 'in tmp');
  assert.equal(present(`${repo}/.brindlex-downloads`), false);
});

test('a stat that does not come back ends the call with its own timeout, well before the client gives up', async () => {
  // An sshd of its own whose stat waits, for paths holding "hang", while a gate file exists.
  const sshd = await startStandInSshd(host, { tools: 'slow' });
  const gate = join(sshd.bin, 'gate');
  writeFileSync(gate, '');
  const repo = inputs.dir('prep-hang');
  writeSettings(session.home, sshSettings({ ...host, PORT: sshd.port }, repo));
  try {
    sh(repo, 'mkdir -p hang && echo x > hang/reads.fq');
    const source = `${repo}/hang/reads.fq`;
    const r = await session.call('prepare_input', { source }, { timeout: 60_000 });
    assert.deepEqual(r, {
      text: `Checking that the source path '${source}' exists on the analysis machine timed out: it did not end ` +
        'within the 40 s this call may take (the host or its file system answered too slowly). Try again, or ' +
        'check that the path is on a reachable file system.\n' +
        `Fallback: use create_symlink with source='${source}' target='${repo}/pipelines_input/reads.fq'`,
      isError: true,
    });
    assert.equal(present(`${repo}/pipelines_input/reads.fq`), false);
    // Once the file system answers again, the same call links.
    rmSync(gate);
    const linked = await session.call('prepare_input', { source });
    assert.equal(linked.isError, false, linked.text);
  } finally {
    rmSync(gate, { force: true });
    await sshd.stop();
  }
});
