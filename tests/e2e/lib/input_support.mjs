// Helpers of the input and transfer end-to-end tests: a file server on 127.0.0.1 for downloads,
// a private sshd whose sessions find the S3 stand-ins first on their PATH, the fixed S3 mount
// point taken in turns with the gtest suite, and reading a child process's peak memory.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, copyFileSync, createReadStream, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync,
  readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  shellQuote, sshRun, remoteDir, removeRemoteDir, sshSettings, startStdioClient, writeSettings,
} from './harness.mjs';

const ACCOUNT_PATH = '/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin';
export const MOUNT_POINT = '/home/ubuntu/s3input';

// Whether anything (a dangling link included) stands at `path` on this machine, which is also
// the test host.
export function present(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

export function isLink(path) {
  try {
    return lstatSync(path).isSymbolicLink();
  } catch {
    return false;
  }
}

export function percentDecoded(text) {
  return Buffer.from(text.replace(/%([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1')
    .toString('utf8');
}

// An HTTP server on 127.0.0.1. `handler(req, res)` answers; every raw request target is recorded
// in `targets`. `waitForRequest(pred)` resolves once a request matching pred has arrived.
export async function startFileServer(handler) {
  const targets = [];
  const waiters = [];
  const server = createServer((req, res) => {
    targets.push(req.url);
    for (const w of waiters.splice(0)) {
      if (w.pred(req.url)) w.resolve(req.url);
      else waiters.push(w);
    }
    handler(req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    targets,
    waitForRequest(pred, timeoutMs = 60_000) {
      const seen = targets.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no matching request reached the file server')), timeoutMs);
        waiters.push({ pred, resolve: (t) => { clearTimeout(timer); resolve(t); } });
      });
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Polls check_download_status like an assistant would until the download is no longer running.
export async function waitForDownload(session, filename, timeoutMs = 90_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const answer = await session.call('check_download_status', { filename });
    if (!answer.text.startsWith('Download in progress...') || Date.now() > deadline) return answer;
    await sleep(250);
  }
}

export function removeProgressFiles(name) {
  rmSync(`/tmp/brindlex_dl_${name}.log`, { force: true });
  rmSync(`/tmp/brindlex_dl_${name}.exit`, { force: true });
}

function local(command) {
  const r = spawnSync('/bin/sh', ['-c', command], { encoding: 'utf8', timeout: 60_000 });
  return { code: r.status ?? -1, output: `${r.stdout ?? ''}${r.stderr ?? ''}` };
}

function must(command) {
  const r = local(command);
  assert.equal(r.code, 0, `${command}\n${r.output}`);
  return r.output;
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().startsWith('Z');
  } catch {
    return false;
  }
}

// An sshd of our own for the test account (so the shared one's PATH stays untouched), its
// sessions' PATH starting with copies of the stand-ins in tests/support/testhost/<tools> (by
// default the S3 ones).
export async function startStandInSshd(host, { tools = 's3' } = {}) {
  const dir = mkdtempSync(`/tmp/brindlex-e2e-${tools}-sshd-`);
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  const sources = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost', tools);
  for (const name of readdirSync(sources)) copyFileSync(join(sources, name), join(bin, name));
  chmodSync(dir, 0o755);
  must(`chmod 0755 ${shellQuote(bin)}/* && chown -R ${shellQuote(host.ACCOUNT_USER)}: ${shellQuote(bin)} && ` +
    `ssh-keygen -q -t ed25519 -N '' -f ${shellQuote(join(dir, 'host_key'))}`);
  mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  let port = 0;
  for (let attempt = 0; attempt < 40 && port === 0; attempt++) {
    const candidate = 20000 + Math.floor(Math.random() * 40000);
    writeFileSync(join(dir, 'sshd_config'), [
      `Port ${candidate}`, 'ListenAddress 127.0.0.1', `HostKey ${join(dir, 'host_key')}`, `PidFile ${join(dir, 'sshd.pid')}`,
      `AuthorizedKeysFile ${host.ACCOUNT_HOME}/.ssh/authorized_keys`, 'PubkeyAuthentication yes',
      'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'UsePAM no', 'StrictModes no',
      `AllowUsers ${host.ACCOUNT_USER}`, 'PermitRootLogin no', `SetEnv PATH=${bin}:${ACCOUNT_PATH}`, '',
    ].join('\n'));
    const started = local(`bash ${shellQuote(join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/testhost.sh'))} sshd-run ` +
      `${shellQuote(join(dir, 'sshd_config'))} ${shellQuote(join(dir, 'sshd.log'))} ${shellQuote(join(dir, 'sshd.pid'))}`);
    if (started.code === 0) port = candidate;
    else if (started.code !== 2) break;
  }
  if (port === 0) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error('the stand-in sshd did not start');
  }
  const pidFile = join(dir, 'sshd.pid');
  const calls = join(bin, 'calls.log');
  return {
    port,
    bin,
    calls: () => (existsSync(calls) ? readFileSync(calls, 'utf8') : ''),
    clearCalls: () => rmSync(calls, { force: true }),
    async stop() {
      const pid = Number(existsSync(pidFile) ? readFileSync(pidFile, 'utf8').trim() : NaN);
      if (Number.isInteger(pid) && pid > 0) {
        // The per-connection processes are the listener's children.
        const children = local(`ps -o pid= --ppid ${pid}`).output.split(/\s+/).filter((s) => /^\d+$/.test(s));
        for (const c of children) {
          try { process.kill(Number(c), 'SIGTERM'); } catch { /* already gone */ }
        }
        try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
        for (let i = 0; i < 50 && pidAlive(pid); i++) await sleep(100);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The mount point is one fixed path on the machine, shared with the gtest suite: both take the
// same flock(2) lock. /home/ubuntu is made for the test account and removed again when it was absent.
export async function leaseMountPoint(host) {
  const holder = spawn('flock', ['-x', '/tmp/brindlex-s3-mount.lock', 'sh', '-c', 'echo locked; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the S3 mount point lock was not granted')), 300_000);
    holder.stdout.once('data', () => { clearTimeout(timer); resolve(); });
    holder.once('exit', (code) => { clearTimeout(timer); reject(new Error(`flock exited with ${code}`)); });
  });
  const created = !existsSync('/home/ubuntu');
  must(`mkdir -p /home/ubuntu && chown ${shellQuote(host.ACCOUNT_USER)}: /home/ubuntu && rm -rf ${MOUNT_POINT}`);
  return async function release() {
    local(created ? 'rm -rf /home/ubuntu' : `rm -rf ${MOUNT_POINT}`);
    rmSync('/tmp/brindlex-rclone-mount.log', { force: true });
    const gone = new Promise((resolve) => holder.once('exit', resolve));
    holder.stdin.end();
    await gone;
  };
}

// A field of /proc/<pid>/status, in KiB.
export function statusKiB(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  assert.ok(line, `no ${field} in /proc/${pid}/status`);
  return Number.parseInt(line.slice(field.length + 1), 10);
}

// Resets the peak resident size of a process to its current size.
export function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

export function sha256File(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('error', reject).on('end', () => resolve(hash.digest('hex')));
  });
}

// Collects what the client could not read from the server's standard output (a stray line there
// breaks the protocol channel); check it stays empty.
export function protocolErrors(session) {
  const errors = [];
  session.client.onerror = (e) => errors.push(String(e?.message ?? e));
  return errors;
}

// One stdio session for an input-tool test file and the remote workspaces it uses. fresh(label)
// makes a new workspace the session's settings (re-read for every call); dir(label) makes a plain
// remote directory; sh(repo, command) runs a command in one. close() ends the session, removes
// them all and fails when the server wrote something unreadable to its standard output.
export async function openInputSession(host) {
  const session = await startStdioClient({ settings: sshSettings(host, `${host.ACCOUNT_HOME}/unused`) });
  const errors = protocolErrors(session);
  const dirs = [];
  const inputs = {
    session,
    dir(label) {
      const dir = remoteDir(host, label);
      dirs.push(dir);
      return dir;
    },
    fresh(label, extra = {}) {
      const repo = inputs.dir(label);
      writeSettings(session.home, sshSettings(host, repo, extra));
      return { repo, input: `${repo}/pipelines_input` };
    },
    sh(repo, command) {
      const r = sshRun(host, `cd ${shellQuote(repo)} && ${command}`);
      assert.equal(r.code, 0, `${command}\n${r.stderr}`);
    },
    async close() {
      await session.close();
      for (const dir of dirs) removeRemoteDir(host, dir);
      assert.deepEqual(errors, [], 'the server wrote something unreadable to stdout');
    },
  };
  return inputs;
}
