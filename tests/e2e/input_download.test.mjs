// download_results through the SDK stdio client against the real test host: copies land in a
// temporary local folder and are compared with the remote files by SHA-256, while the server
// process's peak memory stays far below the size of the largest file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  testHost, sshRun, shellQuote, remoteDir, removeRemoteDir, sshSettings, startStdioClient,
} from './lib/harness.mjs';
import { statusKiB, resetPeak, sha256File, protocolErrors } from './lib/input_support.mjs';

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
  const r = await download({ remote_path: dir, local_dir: `${out}/` });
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
