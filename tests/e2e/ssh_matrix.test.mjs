// The SSH servers, login shells and keys users really have (tests/support/testhost/matrix.sh),
// each row driven through the tools with the official SDK client over stdio. OpenSSH's own client
// first shows that the row's server is what it claims to be.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomHex, sshSettings, startStdioClient } from './lib/harness.mjs';
import { pluginsDir, recordingOpener, viewerSession } from './lib/viewer_support.mjs';

// server x account x auth. Accounts are named after their login shell; "noisy" is bash with start-up
// files that print. Auth is a key of the matrix (KEY_<name>), the agent (holding the RSA key) or
// the password. A row with `refused` expects the call to fail at once, naming that cause and the agent.
const ROWS = [
  { server: 'defaults', account: 'bash', auth: 'ed25519' },
  { server: 'defaults', account: 'bash', auth: 'ecdsa' },
  { server: 'defaults', account: 'bash', auth: 'rsa' },
  { server: 'defaults', account: 'bash', auth: 'rsa_pem' },
  { server: 'defaults', account: 'bash', auth: 'agent' },
  { server: 'defaults', account: 'bash', auth: 'password' },
  { server: 'defaults', account: 'bash', auth: 'ed25519_passphrase', refused: 'passphrase' },
  { server: 'etm', account: 'bash', auth: 'ed25519' },
  { server: 'aead', account: 'bash', auth: 'ed25519' },
  { server: 'rsahost', account: 'bash', auth: 'ed25519' },
  { server: 'max1', account: 'bash', auth: 'ed25519' },
  { server: 'max2', account: 'bash', auth: 'ed25519' },
  { server: 'max3', account: 'bash', auth: 'ed25519' },
  { server: 'kbdint', account: 'bash', auth: 'password' },
  { server: 'defaults', account: 'zsh', auth: 'ed25519' },
  { server: 'defaults', account: 'dash', auth: 'ed25519' },
  { server: 'defaults', account: 'mksh', auth: 'ed25519' },
  { server: 'defaults', account: 'tcsh', auth: 'ed25519' },
  { server: 'defaults', account: 'fish', auth: 'ed25519' },
  { server: 'defaults', account: 'noisy', auth: 'ed25519' },
  { server: 'max1', account: 'noisy', auth: 'rsa_pem' },
  { server: 'kbdint', account: 'tcsh', auth: 'password' },
];

// What OpenSSH's client must be refused on a restricted server (these options come first, so they
// win over the row's own), and the session limit a ControlMaster meets.
const RESTRICTION = {
  etm: { refused: ['-o', 'Ciphers=aes128-ctr', '-o', 'MACs=hmac-sha2-256'] },
  aead: { refused: ['-o', 'Ciphers=aes128-ctr,aes256-ctr'] },
  rsahost: { refused: ['-o', 'HostKeyAlgorithms=ssh-ed25519,ecdsa-sha2-nistp256'] },
  kbdint: { refused: ['-o', 'PreferredAuthentications=password'] },
  max1: { sessions: 1 },
  max2: { sessions: 2 },
  max3: { sessions: 3 },
};

// Quotes, $, backticks, backslashes and what else a shell would act on; no white space at either
// end, since command output is trimmed.
const CONTENT = 'it\'s "double" and \'single\'\n$HOME ${PATH} $(id) `uname` \\ \\\\n \\\' %s %% !! ~ *; | & {a,b}\n' +
  'tab\there é ✓ end';
const BINARY_SIZE = 3 * 1024 * 1024 + 17;
const CALL_TIMEOUT_MS = 120_000;
const COMMAND_TIMEOUT_MS = 60_000;

let m;
let work;
let askpass;
let plugins;
let watchersBefore;

function matrix() {
  const script = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/matrix.sh');
  const r = spawnSync('bash', [script, 'up', process.env.BRINDLEX_BUILD_DIR], { encoding: 'utf8', timeout: 600_000 });
  assert.equal(r.status, 0, `matrix.sh up failed: ${r.stderr}`);
  const values = {};
  for (const line of readFileSync(r.stdout.trim().split('\n').pop(), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return values;
}

// The session folders the watchers of the matrix accounts keep in the host's /tmp.
function watcherFolders() {
  const owners = new Set(Object.keys(m).filter((k) => k.startsWith('HOME_')).map((k) => statSync(m[k]).uid));
  const owner = (n) => { try { return statSync(`/tmp/${n}`).uid; } catch { return null; } }; // gone meanwhile
  return readdirSync('/tmp').filter((n) => n.startsWith('brindlex-watch.') && owners.has(owner(n)));
}

const accountOf = (row) => ({ user: m[`USER_${row.account}`], home: m[`HOME_${row.account}`] });
const name = (row) => `${row.server} / ${row.account} / ${row.auth}`;

// OpenSSH's client for the row: its arguments up to the destination, and its environment.
function openssh(row) {
  const args = ['-F', 'none', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-o', 'ConnectTimeout=20', '-o', 'IdentityAgent=none', '-p', m[`PORT_${row.server}`]];
  let secret;
  if (row.auth === 'password') {
    const method = row.server === 'kbdint' ? 'keyboard-interactive' : 'password';
    args.push('-o', 'PubkeyAuthentication=no', '-o', `PreferredAuthentications=${method}`);
    secret = m.PASSWORD;
  } else if (row.auth === 'agent') {
    args.splice(args.indexOf('IdentityAgent=none'), 1, `IdentityAgent=${m.AGENT_SOCK}`);
    args.push('-o', 'PreferredAuthentications=publickey', '-o', 'BatchMode=yes');
  } else {
    args.push('-i', m[`KEY_${row.auth}`], '-o', 'IdentitiesOnly=yes', '-o', 'PreferredAuthentications=publickey');
    if (row.auth.endsWith('_passphrase')) secret = m.PASSPHRASE;
    else args.push('-o', 'BatchMode=yes');
  }
  const env = { ...process.env, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', MATRIX_SECRET: secret ?? '' };
  return { args, env, target: `${accountOf(row).user}@${m.HOST}` };
}

// Runs OpenSSH's client without blocking the other rows: { status, stdout, stderr }.
function ssh(args, env) {
  return new Promise((resolve) => {
    const child = spawn('ssh', args, { env, stdio: ['ignore', 'pipe', 'pipe'], timeout: COMMAND_TIMEOUT_MS });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.once('close', (status) => resolve({ status, stdout, stderr }));
  });
}

function opensshRun(row, command, first = []) {
  const { args, env, target } = openssh(row);
  return ssh([...first, ...args, target, command], env);
}

// Holds `count` sessions on one connection through a ControlMaster; then one more must be refused.
// A client whose session the master cannot open would connect on its own: not past the master.
const noFallback = (i) => (i === 0 ? [] : ['-o', 'ProxyCommand=false']);
async function checkSessionLimit(row, count) {
  const { args, env, target } = openssh(row);
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-matrix-cm-'));
  const socket = join(dir, 'cm');
  const held = [];
  try {
    for (let i = 0; i < count; i++) {
      const mux = i === 0 ? ['-o', 'ControlMaster=yes'] : ['-o', 'ControlMaster=no'];
      const child = spawn('ssh', [...args, ...mux, ...noFallback(i), '-o', `ControlPath=${socket}`, target, 'echo held; cat'],
        { env, stdio: ['pipe', 'pipe', 'pipe'] });
      held.push(child);
      await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => { out += d; if (out.includes('held')) resolve(); });
        child.once('exit', (code) => reject(new Error(`session ${i + 1} of ${count} ended with ${code}`)));
      });
    }
    const extra = await ssh([...args, '-o', 'ControlMaster=no', ...noFallback(1), '-o', `ControlPath=${socket}`, target, 'echo extra'], env);
    assert.notEqual(extra.status, 0, `a session past MaxSessions ${count} was opened: ${extra.stdout}`);
    assert.ok(!extra.stdout.includes('extra'));
    assert.match(extra.stderr, /Session open refused by peer/);
  } finally {
    // The master goes last: it would wait for the others.
    for (const child of held.reverse()) {
      const ended = new Promise((resolve) => { if (child.exitCode !== null) resolve(); else child.once('exit', resolve); });
      child.stdin.end();
      await ended;
    }
    rmSync(dir, { recursive: true, force: true });
  }
}

function settingsFor(row, repo) {
  let ssh_auth;
  if (row.auth === 'password') ssh_auth = { type: 'password', password: m.PASSWORD };
  else if (row.auth === 'agent') ssh_auth = { type: 'agent' };
  else ssh_auth = { type: 'key', key_path: m[`KEY_${row.auth}`] };
  const host = { HOST: m.HOST, PORT: m[`PORT_${row.server}`], ACCOUNT_USER: accountOf(row).user, KEY: '' };
  return sshSettings(host, repo, { ssh_auth, plugins_dir: plugins });
}

// A fresh workspace in the account's home, made here (the host is this machine) so that no
// shell of the account is involved: seen.txt and data.h5, random bytes the viewer serves from the host.
function makeRepo(row) {
  const { home } = accountOf(row);
  const { uid, gid } = statSync(home);
  const repo = `${home}/matrix-${randomHex()}`;
  const binary = randomBytes(BINARY_SIZE);
  mkdirSync(repo);
  writeFileSync(`${repo}/seen.txt`, 'seen\n');
  writeFileSync(`${repo}/data.h5`, binary);
  for (const p of [repo, `${repo}/seen.txt`, `${repo}/data.h5`]) chownSync(p, uid, gid);
  return { repo, binary };
}

before(() => {
  m = matrix();
  work = mkdtempSync(join(tmpdir(), 'brindlex-matrix-'));
  askpass = join(work, 'askpass');
  writeFileSync(askpass, '#!/bin/sh\nprintf \'%s\\n\' "$MATRIX_SECRET"\n');
  chmodSync(askpass, 0o700);
  plugins = pluginsDir([{ name: 'view-h5', version: '1.0.0', extensions: ['h5'] }]);
  watchersBefore = new Set(watcherFolders());
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
  if (plugins) rmSync(plugins, { recursive: true, force: true });
});

describe('every server, login shell and key works through the tools', { concurrency: 3 }, () => {
  for (const row of ROWS) {
    test(name(row), async (t) => {
      await t.test('OpenSSH connects', async () => {
        const ok = await opensshRun(row, 'echo matrix-ok');
        assert.equal(ok.status, 0, ok.stderr);
        assert.ok(ok.stdout.includes('matrix-ok'), ok.stdout);
        // The noisy account really prints at start-up, and the others do not.
        assert.equal(ok.stdout.includes(m.NOISY_WORD), row.account === 'noisy', ok.stdout);
        const limits = RESTRICTION[row.server] ?? {};
        if (limits.refused) {
          const refused = await opensshRun(row, 'echo matrix-ok', limits.refused);
          assert.equal(refused.status, 255, `not refused with ${limits.refused.join(' ')}: ${refused.stdout}`);
        }
        if (limits.sessions) await checkSessionLimit(row, limits.sessions);
      });

      const { repo, binary } = makeRepo(row);
      const opener = recordingOpener();
      const env = { PATH: opener.path };
      if (row.auth === 'agent') env.SSH_AUTH_SOCK = m.AGENT_SOCK;
      let c;
      const texts = [];
      const call = async (tool, args) => {
        const r = await c.call(tool, args, { timeout: CALL_TIMEOUT_MS });
        texts.push(r.text);
        return r;
      };
      try {
        c = await startStdioClient({ settings: settingsFor(row, repo), env });
        if (row.refused) {
          await t.test('the cause is named', async () => {
            const r = await call('list_files', { path: repo });
            assert.equal(r.isError, true, r.text);
            assert.ok(r.text.startsWith('Cannot reach the analysis machine: Key auth failed: '), r.text);
            const cause = r.text.split('\n')[0];
            assert.ok(cause.includes(row.refused) && /agent/i.test(cause), cause);
            assert.ok(!cause.includes('(after 3 attempts)'), `a refusal that cannot change was tried again: ${cause}`);
          });
          return;
        }
        const file = `${repo}/sub/tricky.txt`;
        await t.test('list_files', async () => {
          const r = await call('list_files', { path: repo });
          assert.equal(r.isError, false, r.text);
          assert.match(r.text, /seen\.txt/);
          assert.match(r.text, /data\.h5/);
          const missing = await call('list_files', { path: `${repo}/none` });
          assert.equal(missing.isError, true, `a listing that failed was answered as success: ${missing.text}`);
          assert.ok(missing.text.startsWith(`Cannot list '${repo}/none': `), missing.text);
        });
        await t.test('write_file then read_file round-trip every byte', async () => {
          const w = await call('write_file', { path: file, content: CONTENT });
          assert.equal(w.isError, false, w.text);
          assert.equal(w.text, `File written: ${file}`);
          assert.equal(readFileSync(file, 'utf8'), CONTENT);
          assert.equal(statSync(file).uid, statSync(repo).uid, 'written as the account');
          const r = await call('read_file', { path: file });
          assert.deepEqual(r, { text: CONTENT, isError: false });
          const missing = await call('read_file', { path: `${repo}/none.txt` });
          assert.equal(missing.isError, true, `a read that failed was answered as success: ${missing.text}`);
        });
        await t.test('a viewer range of a binary file is exact', async () => {
          const shown = await call('show_results', { path: `${repo}/data.h5` });
          assert.equal(shown.isError, false, shown.text);
          assert.ok(shown.text.endsWith(`\n  data.h5 (${BINARY_SIZE} bytes, server-side)`), shown.text);
          const viewer = await viewerSession(opener.target());
          const [from, to] = [1001, BINARY_SIZE - 5000];
          const r = await fetch(`${viewer.origin}/file/data.h5`, { headers: { cookie: viewer.cookie, range: `bytes=${from}-${to}` } });
          const body = Buffer.from(await r.arrayBuffer());
          assert.equal(r.status, 206, body.subarray(0, 300).toString());
          assert.equal(r.headers.get('content-range'), `bytes ${from}-${to}/${BINARY_SIZE}`);
          assert.ok(body.equals(binary.subarray(from, to + 1)), `${body.length} bytes, not the ${to + 1 - from} of the file`);
        });
        await t.test('12 calls at once all succeed', async () => {
          const answers = await Promise.all(Array.from({ length: 12 }, (_, i) =>
            (i % 2 ? call('read_file', { path: file }) : call('list_files', { path: `${repo}/sub` }))));
          answers.forEach((r, i) => {
            assert.equal(r.isError, false, `call ${i}: ${r.text}`);
            if (i % 2) assert.equal(r.text, CONTENT, `call ${i}`);
            else assert.match(r.text, /tricky\.txt/, `call ${i}`);
          });
        });
        await t.test('start-up output reaches no answer', () => {
          for (const text of texts) assert.ok(!text.includes(m.NOISY_WORD), text);
        });
      } finally {
        await c?.close();
        opener.remove();
        rmSync(repo, { recursive: true, force: true });
      }
    });
  }
});

test('no session leaves its watcher folder in /tmp', async () => {
  // The watchers remove their folders once their connections are gone, which takes a moment.
  let left = [];
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    left = watcherFolders().filter((n) => !watchersBefore.has(n));
    if (left.length === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.deepEqual(left, []);
});
