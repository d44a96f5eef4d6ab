// download_results through the SDK stdio client against the real test host: copies land in a
// temporary local folder and are compared with the remote files by SHA-256, while the server
// process's peak memory stays far below the size of the largest file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  testHost, sshRun, shellQuote, remoteDir, removeRemoteDir, sshSettings, startStdioClient,
} from './lib/harness.mjs';
import {
  statusKiB, resetPeak, sha256File, protocolErrors, startStandInSshd,
} from './lib/input_support.mjs';

const MiB = 1024 * 1024;
// Far above what streaming keeps in flight; held whole, its Base64 text alone would be ~213 MiB.
const BIG = 160 * MiB + 5;

let host;
let session;
let stdoutErrors = [];
let remote;
let local;

function sh(command) {
  const r = sshRun(host, `cd ${shellQuote(remote)} && ${command}`);
  assert.equal(r.code, 0, `${command}\n${r.stderr}`);
  return r.stdout;
}

const download = (args) => session.call('download_results', args);
const goesOn = (r) => r.text.startsWith('Download goes on in the background') || r.text.startsWith('Download still in progress');

// Asks again, as the answer says, while a copy that outlasted its answer goes on (a loaded machine).
async function downloadToEnd(call, args) {
  let r = await call(args);
  while (goesOn(r)) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    r = await call(args);
  }
  return r;
}

before(async () => {
  host = testHost();
  remote = remoteDir(host, 'download');
  local = mkdtempSync(join(tmpdir(), 'brindlex-e2e-download-'));
  session = await startStdioClient({ settings: sshSettings(host, remote) });
  stdoutErrors = protocolErrors(session);
});

after(async () => {
  await session?.close();
  if (remote) {
    sshRun(host, `chmod -R u+rwX ${shellQuote(remote)}`);
    removeRemoteDir(host, remote);
  }
  if (local) rmSync(local, { recursive: true, force: true });
  assert.deepEqual(stdoutErrors, [], 'the server wrote something unreadable to stdout');
});

test('a directory of binary files arrives identical while the server memory stays bounded', async (t) => {
  const sizes = {
    'big.bin': BIG, 'small.bin': 1000, 'empty.dat': 0, 'under.bin': 2 * MiB - 1, 'exact.bin': 2 * MiB,
    'over.bin': 2 * MiB + 1, "it's a $file.bin": 4097,
  };
  sh('mkdir results && cd results && ' +
    Object.entries(sizes).map(([name, size]) => `head -c ${size} /dev/urandom > ${shellQuote(name)}`).join(' && ') +
    ' && mkdir sub && echo nested > sub/inner.txt && ln -s small.bin link.bin');
  const dir = `${remote}/results`;

  // A first small download starts the blocking pool's threads, which belong to the process, not to
  // the transfer; the peak is then reset to the current size so the later peak is the download's.
  const pid = session.client.transport.pid;
  assert.ok(pid > 0, 'the transport names no child pid');
  const warm = await download({ remote_path: `${dir}/small.bin`, local_dir: join(local, 'warm-up') });
  assert.equal(warm.isError, false, warm.text);
  resetPeak(pid);
  const baseKiB = statusKiB(pid, 'VmHWM');

  const out = join(local, 'out');
  const r = await downloadToEnd(download, { remote_path: dir, local_dir: `${out}/` });
  const peakKiB = statusKiB(pid, 'VmHWM');
  assert.equal(r.isError, false, r.text);
  t.diagnostic(`server peak resident memory: ${baseKiB} KiB before, ${peakKiB} KiB during the download`);

  const order = sh("find results -maxdepth 1 -type f -printf '%f\\n'").split('\n').filter(Boolean);
  assert.equal(order.length, Object.keys(sizes).length);
  const lines = order.map((name) => `  ${name} (${sizes[name]} bytes)`);
  assert.equal(r.text, `Downloaded to: ${out}/\n\n✓ ${order.length} file(s) saved:\n${lines.join('\n')}\n`);

  // Only the regular files directly inside, and no partial files left behind.
  assert.deepEqual(readdirSync(out).sort(), Object.keys(sizes).sort());
  const remoteSums = new Map(sh('cd results && sha256sum -- *.bin *.dat').trim().split('\n').map((line) => {
    const [sum, ...name] = line.split('  ');
    return [name.join('  '), sum];
  }));
  for (const [name, size] of Object.entries(sizes)) {
    assert.equal(statSync(join(out, name)).size, size, name);
    assert.equal(await sha256File(join(out, name)), remoteSums.get(name), name);
  }

  // The whole process, not only what the transfer added, stays below half the big file.
  assert.ok(peakKiB < BIG / 2 / 1024,
    `peak resident memory ${peakKiB} KiB (${baseKiB} KiB before the download) for a ${BIG} byte file`);
});

test('single files: to local_dir, to the Downloads folder by default, and the failures', async () => {
  sh("head -c 3000 /dev/urandom > 'data file.bin' && : > empty.txt && printf secret > locked.txt && chmod 000 locked.txt");
  const out = join(local, 'single');

  const r = await download({ remote_path: `${remote}/data file.bin`, local_dir: out });
  assert.deepEqual(r, { text: `Downloaded to: ${out}/data file.bin\n✓ data file.bin (3000 bytes)`, isError: false });
  assert.equal(await sha256File(join(out, 'data file.bin')), sh("sha256sum < 'data file.bin'").slice(0, 64));

  // An empty or absent local_dir means HOME/Downloads (the session's HOME sets no XDG directory).
  for (const args of [{ local_dir: '' }, { local_dir: null }, {}]) {
    const expected = join(session.home, 'Downloads', 'empty.txt');
    rmSync(expected, { force: true });
    assert.deepEqual(await download({ remote_path: `${remote}/empty.txt`, ...args }),
      { text: `Downloaded to: ${expected}\n✓ empty.txt (0 bytes)`, isError: false }, JSON.stringify(args));
    assert.equal(readFileSync(expected).length, 0);
  }

  for (const [path, shown, cause] of [
    [`${remote}/missing.txt`, `${remote}/missing.txt`, 'No such file or directory'],
    [`${remote}/locked.txt`, `${remote}/locked.txt`, 'Permission denied'],
    ['C:\\results\\run1', '/mnt/c/results/run1', 'No such file or directory'],
  ]) {
    assert.deepEqual(await download({ remote_path: path, local_dir: out }), {
      text: `Download failed for '${shown}': Remote base64 failed: base64: ${shown}: ${cause}`, isError: true,
    });
  }
  assert.deepEqual(readdirSync(out), ['data file.bin']);
});

// Clients give up on a call after 60 s (the SDK's default request timeout).
const CLIENT_LIMIT_MS = 60_000;

// `fn({ slow, gate })` with a session on an sshd of its own whose dd holds back the ranges past
// the first of a "slow" file while the file `gate` exists, so that such a copy cannot end before
// the answer until the test removes it.
async function withSlowHost(fn) {
  const sshd = await startStandInSshd(host, { tools: 'slow' });
  const gate = join(sshd.bin, 'gate');
  writeFileSync(gate, '');
  const slow = await startStdioClient({ settings: sshSettings({ ...host, PORT: sshd.port }, remote) });
  try {
    await fn({ slow, gate });
  } finally {
    rmSync(gate, { force: true });
    await slow.close();
    await sshd.stop();
  }
}

test('a copy slower than the answer goes on in the background, whole files only, and a later call reports it', () =>
  withSlowHost(async ({ slow, gate }) => {
    sh('mkdir slowdir && head -c 1000 /dev/urandom > slowdir/a.bin && head -c 5242880 /dev/urandom > slowdir/slow-big.bin');
    const out = join(local, 'background');
    const args = { remote_path: `${remote}/slowdir`, local_dir: out };

    const first = await slow.call('download_results', args, { timeout: CLIENT_LIMIT_MS });
    assert.equal(first.isError, false, first.text);
    assert.ok(first.text.startsWith(`Download goes on in the background: it did not end within 45 s.\nFiles land in: ${out}\n`),
      first.text);
    assert.match(first.text, /\n… slow-big\.bin: 2097152 of 5242880 bytes so far \(held as slow-big\.bin\.brindlex-part-[0-9a-f]{16} until it is complete\)\n/);
    assert.ok(first.text.endsWith('Call download_results again with the same remote_path and local_dir to see its ' +
      'progress or, once it has ended, its result.'), first.text);
    // What has arrived is whole and named; the file on its way only under its temporary name.
    const during = readdirSync(out).sort();
    assert.equal(during.length, 2, during.join(', '));
    assert.equal(during[0], 'a.bin');
    assert.match(during[1], /^slow-big\.bin\.brindlex-part-[0-9a-f]{16}$/);
    assert.equal(statSync(join(out, during[1])).size, 2097152);
    assert.equal(await sha256File(join(out, 'a.bin')), sh('sha256sum < slowdir/a.bin').slice(0, 64));
    assert.match(first.text, /\n✓ 1 of 2 file\(s\) arrived:\n  a\.bin \(1000 bytes\)\n/);

    // Asked again while it runs: its progress, at once.
    const second = await slow.call('download_results', args);
    assert.equal(second.isError, false, second.text);
    assert.ok(second.text.startsWith(`Download still in progress in the background.\nFiles land in: ${out}\n`), second.text);
    assert.match(second.text, /\n… slow-big\.bin: 2097152 of 5242880 bytes so far/);

    rmSync(gate);
    const end = await downloadToEnd((a) => slow.call('download_results', a), args);
    // Its end is the answer of a copy that ended, given once.
    const order = sh("find slowdir -maxdepth 1 -type f -printf '%f\\n'").split('\n').filter(Boolean);
    const sizes = { 'a.bin': 1000, 'slow-big.bin': 5242880 };
    assert.deepEqual(end, {
      text: `Downloaded to: ${out}\n\n✓ 2 file(s) saved:\n${order.map((n) => `  ${n} (${sizes[n]} bytes)`).join('\n')}\n`,
      isError: false,
    });
    assert.deepEqual(readdirSync(out).sort(), ['a.bin', 'slow-big.bin']);
    assert.equal(await sha256File(join(out, 'slow-big.bin')), sh('sha256sum < slowdir/slow-big.bin').slice(0, 64));

    // Once its end is reported, the same arguments copy anew (the gate is open: at once).
    const again = await slow.call('download_results', args);
    assert.equal(again.text, end.text);
  }));

// Asked again while the call that started it still waits: the end, as it comes, is the answer of
// both, never taken from the waiting call.
test('a copy that ends while its first call waits answers that call and every call asking beside it', () =>
  withSlowHost(async ({ slow, gate }) => {
    sh('mkdir -p beside && head -c 5242880 /dev/urandom > beside/slow-one.bin');
    const out = join(local, 'beside');
    const args = { remote_path: `${remote}/beside/slow-one.bin`, local_dir: out };
    let first;
    const waiting = slow.call('download_results', args, { timeout: CLIENT_LIMIT_MS }).then((r) => { first = r; });
    // The first call's copy is under way once its first range has arrived.
    const arrived = () => { try { return readdirSync(out).some((n) => statSync(join(out, n)).size === 2097152); } catch { return false; } };
    while (!arrived()) await new Promise((resolve) => setTimeout(resolve, 50));
    const asked = await slow.call('download_results', args);
    assert.ok(asked.text.startsWith('Download still in progress in the background.'), asked.text);
    rmSync(gate);
    const seen = [];
    while (first === undefined) seen.push(await slow.call('download_results', args));
    await waiting;
    const end = `Downloaded to: ${out}/slow-one.bin\n✓ slow-one.bin (5242880 bytes)`;
    assert.deepEqual(first, { text: end, isError: false });
    for (const r of seen) {
      assert.equal(r.isError, false, r.text);
      assert.ok(r.text === end || r.text.startsWith('Download still in progress in the background.'), r.text);
    }
  }));

test('a copy whose call is given up before its answer stops, leaving no partial file', () =>
  withSlowHost(async ({ slow, gate }) => {
    sh('mkdir -p cancel && head -c 5242880 /dev/urandom > cancel/slow-one.bin');
    const out = join(local, 'cancelled');
    const args = { remote_path: `${remote}/cancel/slow-one.bin`, local_dir: out };
    const abort = new AbortController();
    const call = slow.client.callTool({ name: 'download_results', arguments: args }, undefined,
      { signal: abort.signal, timeout: CLIENT_LIMIT_MS }).then(() => 'answered', () => 'given up');
    const partial = () => {
      try {
        return readdirSync(out).filter((n) => statSync(join(out, n)).size === 2097152);
      } catch {
        return [];
      }
    };
    while (partial().length === 0) await new Promise((r) => setTimeout(r, 100));
    assert.match(partial()[0], /^slow-one\.bin\.brindlex-part-[0-9a-f]{16}$/);
    abort.abort();
    assert.equal(await call, 'given up');
    // The job ends with the call: its temporary file goes, and the gate no longer holds anything.
    while (readdirSync(out).length > 0) await new Promise((r) => setTimeout(r, 100));

    // Nothing of it is left to report: the same arguments copy anew.
    rmSync(gate);
    const again = await slow.call('download_results', args);
    assert.deepEqual(again, { text: `Downloaded to: ${out}/slow-one.bin\n✓ slow-one.bin (5242880 bytes)`, isError: false });
    assert.equal(await sha256File(join(out, 'slow-one.bin')), sh('sha256sum < cancel/slow-one.bin').slice(0, 64));
  }));

test('a server that ends with a copy under way leaves no partial file', () =>
  withSlowHost(async ({ slow }) => {
    sh('mkdir -p ending && head -c 5242880 /dev/urandom > ending/slow-end.bin');
    const out = join(local, 'ending');
    slow.call('download_results', { remote_path: `${remote}/ending/slow-end.bin`, local_dir: out }).catch(() => null);
    const listed = () => { try { return readdirSync(out); } catch { return []; } };
    while (listed().length === 0) await new Promise((r) => setTimeout(r, 100));
    assert.match(listed()[0], /^slow-end\.bin\.brindlex-part-[0-9a-f]{16}$/);
    const child = slow.client.transport._process;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    await exited;
    assert.deepEqual(listed(), []);
  }));
