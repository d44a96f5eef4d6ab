// The SSH servers, login shells, start-up files and keys users really have
// (tests/support/testhost/matrix.sh), each row driven through the tools with the official SDK client
// over stdio. OpenSSH's own client first shows that the row's server and account are what they
// claim to be.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomHex, sshSettings, startStdioClient } from './lib/harness.mjs';
import { matrixEnv } from './lib/matrix.mjs';
import { pluginsDir, recordingOpener, viewerSession } from './lib/viewer_support.mjs';

// server x account x auth. Accounts (tests/support/testhost/accounts.sh) are named after their login
// shell or what their start-up files do. Auth is a key of the matrix (KEY_<name>), the agent
// (holding the RSA key) or the password. A row with `refused` expects the call to fail at once,
// naming that cause and the agent; one with `runsNothing` a host that runs no command for the
// account, every answer naming what the host said.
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
  { server: 'defaults', account: 'busybox', auth: 'ed25519' },
  { server: 'max1', account: 'busybox', auth: 'ed25519' },
  { server: 'defaults', account: 'trace', auth: 'ed25519' },
  { server: 'defaults', account: 'errlog', auth: 'ed25519' },
  { server: 'defaults', account: 'utf8', auth: 'ed25519' },
  { server: 'defaults', account: 'exittrap', auth: 'ed25519' },
  { server: 'lostatus', account: 'bash', auth: 'ed25519' },
  { server: 'trailer', account: 'bash', auth: 'ed25519' },
  { server: 'devnull', account: 'bash', auth: 'ed25519', runsNothing: /input/i },
  { server: 'defaults', account: 'rbash', auth: 'ed25519', runsNothing: /restricted/ },
  { server: 'defaults', account: 'nologin', auth: 'ed25519', runsNothing: /This account is currently not available/ },
  // Analysis machines as they are (tests/support/testhost/analysis.sh).
  { server: 'defaults', account: 'alpine', auth: 'ed25519' },
  { server: 'max1', account: 'alpine', auth: 'password' },
  { server: 'defaults', account: 'chroot', auth: 'ed25519' },
  { server: 'defaults', account: 'nonposix', auth: 'ed25519', runsNothing: /SyntaxError: invalid syntax[^]*POSIX shell/ },
];
// The accounts OpenSSH's client cannot run `echo` for.
const RUNS_NO_ECHO = new Set(['nologin', 'nonposix']);

// The accounts whose start-up files print before every command sshd starts.
const PRINTS_AT_START_UP = new Set(['bash', 'zsh', 'tcsh', 'fish', 'noisy']);
const RUNS_NOTHING = 'The analysis machine does not run commands for this account: ';
// What no answer may hold: the command line's own variables and text, the session watcher's folder,
// and what start-up files, a trace and a site's wrapper print.
const LEAKS = [/(?<!\w)_b[A-Za-z](?!\w)/, /exec \/bin\/sh/, /brindlex-watch\./, /^\++ /m, /\[cluster\]/,
  /audit: command logged/, /Goodbye/];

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
const BIG_TEXT_SIZE = 14_500;
// A VCF of 79 bytes whose header holds a Latin-1 byte (0xE9), and its data rows.
const VCF = Buffer.concat([Buffer.from('##fileformat=VCFv4.2\n##source=caf'), Buffer.from([0xe9]),
  Buffer.from('\n#CHROM\tPOS\tREF\tALT\nchr1\t10\tA\tG\nchr2\t700\tC\tT\n')]);
const VCF_ROWS = [['chr1', '10', 'A', 'G'], ['chr2', '700', 'C', 'T']];
const VCF_GZ = gzipSync(VCF);
const TBI = Buffer.concat([Buffer.from('TBI\x01'), randomBytes(40)]);
const CALL_TIMEOUT_MS = 120_000;
const COMMAND_TIMEOUT_MS = 60_000;

// `size` bytes of what a shell, a line reader or a chunked write could get wrong: quotes, $,
// backticks, backslashes, %, tabs, carriage returns, empty and long lines, UTF-8 of 2 to 4 bytes
// wherever a chunk may end. No white space at either end.
function variedContent(size) {
  const pieces = ["it's", '"q"', '$HOME', '${x}', '$(id)', '`uname`', '\\', '\\\\n', '%s', '%%', '!!', '~', '*', ';', '|',
    '&', '{a,b}', '\t', '\r', 'é', '✓', '𝄞', '#', '-n', '--', 'EOF', "'", 'x'.repeat(300), '\n', '\n\n'];
  let text = 'begin';
  let bytes = text.length;
  for (let seed = 7; bytes < size - 1;) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    const piece = pieces[(seed >>> 16) % pieces.length];
    if (bytes + Buffer.byteLength(piece) > size - 1) continue;
    text += piece;
    bytes += Buffer.byteLength(piece);
  }
  return `${text}z`;
}
const BIG_TEXT = variedContent(BIG_TEXT_SIZE);
// Large enough that its answer is written while its bytes still come.
const LARGE_TEXT = variedContent(300_000);

let m;
let work;
let askpass;
let plugins;
let watchersBefore;


// The session folders the watchers of the matrix accounts keep in the host's /tmp.
function watcherFolders() {
  const owners = new Set(Object.keys(m).filter((k) => k.startsWith('HOME_')).map((k) => statSync(m[k]).uid));
  const owner = (n) => { try { return statSync(`/tmp/${n}`).uid; } catch { return null; } }; // gone meanwhile
  return readdirSync('/tmp').filter((n) => n.startsWith('brindlex-watch.') && owners.has(owner(n)));
}

const accountOf = (row) => ({ user: m[`USER_${row.account}`], home: m[`HOME_${row.account}`] });
// Where this machine sees a path of the account's: inside the chroot for the chroot'ed one.
const onHost = (row, path) => (row.account === 'chroot' ? `${m.CHROOT_DIR}${path}` : path);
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
function ssh(args, env, input) {
  return new Promise((resolve) => {
    const child = spawn('ssh', args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      timeout: COMMAND_TIMEOUT_MS });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.once('close', (status) => resolve({ status, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

function opensshRun(row, command, { first = [], input } = {}) {
  const { args, env, target } = openssh(row);
  return ssh([...first, ...args, target, command], env, input);
}

// What OpenSSH's client sees of each account and server that is not stock: the row's host is what
// it claims to be.
const ACCOUNT_PROOF = {
  async busybox(row) {
    const r = await opensshRun(row, 'for t in head find stat xargs sort sed grep; do readlink -f "$(command -v "$t")"; done; ' +
      'head --help 2>&1 | head -n 1; command -v docker');
    const lines = r.stdout.split('\n');
    assert.deepEqual(lines.slice(0, 7), Array(7).fill('/usr/bin/busybox'), r.stdout);
    assert.match(lines[7], /^BusyBox v/, r.stdout);
    assert.match(lines[8], /\/docker$/, `the rest of PATH is gone: ${r.stdout}`);
  },
  async trace(row) {
    // ~/.bashrc traces the command sshd starts, BASH_ENV every bash it starts.
    const r = await opensshRun(row, 'echo matrix-ok; bash -c "echo inner"');
    assert.match(r.stderr, /^\++ echo matrix-ok$/m, r.stderr);
    assert.match(r.stderr, /^\++ echo inner$/m, r.stderr);
  },
  async errlog(row) {
    const word = `matrix-err-${randomHex()}`;
    const r = await opensshRun(row, `echo ${word} >&2; echo matrix-ok`);
    assert.equal(r.stdout, 'matrix-ok\n');
    assert.equal(r.stderr, '');
    assert.ok(readFileSync(`${accountOf(row).home}/rc.log`, 'utf8').includes(word), 'stderr went elsewhere');
  },
  async utf8(row) {
    const r = await opensshRun(row, 'echo "$LANG"; printf \'\\303\\251\' | wc -m');
    assert.equal(r.stdout, 'C.UTF-8\n1\n', r.stderr);
  },
  async exittrap(row) {
    const r = await opensshRun(row, 'echo matrix-ok');
    assert.equal(r.stdout, 'matrix-ok\nGoodbye\n');
  },
  async rbash(row) {
    const r = await opensshRun(row, '/bin/sh -c "echo matrix-ok"');
    assert.notEqual(r.status, 0);
    assert.ok(!r.stdout.includes('matrix-ok'), r.stdout);
    assert.match(r.stderr, /restricted/);
  },
  async alpine(row) {
    const r = await opensshRun(row, 'echo "$PATH"; command -v bash || echo no-bash; readlink -f "$(command -v realpath)"; ' +
      'realpath -m / >/dev/null 2>&1; echo "realpath -m: $?"; command -v docker');
    const lines = r.stdout.split('\n');
    assert.equal(lines[0], m.ALPINE_PATH, r.stdout);
    assert.equal(lines[1], 'no-bash', r.stdout);
    assert.equal(lines[2], '/usr/bin/busybox', r.stdout);
    assert.equal(lines[3], 'realpath -m: 1', `BusyBox's realpath took -m: ${r.stdout}`);
    assert.match(lines[4], /\/docker$/, r.stdout);
    const login = await opensshRun(row, 'sh -l -c \'echo "$PATH"\'');
    assert.equal(login.stdout, `${m.ALPINE_PATH}\n`, login.stderr);
  },
  async chroot(row) {
    // BusyBox's sh names its applets as commands even where it cannot run them: they are run.
    const r = await opensshRun(row, 'ls /; pwd; for t in tail tr bash; do echo | $t >/dev/null 2>&1; [ $? = 127 ] && echo "no-$t"; done');
    assert.deepEqual(r.stdout.split('\n'), ['bin', 'dev', 'etc', 'home', 'tmp', accountOf(row).home, 'no-tail', 'no-tr',
      'no-bash', ''], r.stdout + r.stderr);
  },
  async nonposix(row) {
    const r = await opensshRun(row, 'echo matrix-ok');
    assert.notEqual(r.status, 0);
    assert.equal(r.stdout, '>>> echo matrix-ok\n');
    assert.match(r.stderr, /SyntaxError: invalid syntax/);
  },
  async nologin(row) {
    const r = await opensshRun(row, 'echo matrix-ok');
    assert.notEqual(r.status, 0);
    assert.ok(!r.stdout.includes('matrix-ok'), r.stdout);
    assert.match(r.stdout + r.stderr, /This account is currently not available/);
  },
};
const SERVER_PROOF = {
  async lostatus(row) {
    const r = await opensshRun(row, 'echo matrix-ok; false');
    assert.equal(r.status, 0, 'the wrapper kept the status');
    assert.ok(r.stdout.includes('matrix-ok'), r.stdout);
  },
  async trailer(row) {
    const r = await opensshRun(row, 'echo matrix-ok; exit 3');
    assert.equal(r.status, 3);
    assert.ok(r.stdout.endsWith('matrix-ok\n[cluster] session closed (rc=0)\n'), r.stdout);
    assert.ok(r.stderr.endsWith('audit: command logged\n'), r.stderr);
  },
  async devnull(row) {
    const command = 'cat; echo matrix-ok';
    const stock = await opensshRun({ ...row, server: 'defaults' }, command, { input: 'matrix-input\n' });
    assert.ok(stock.stdout.includes('matrix-input\nmatrix-ok'), `the input was not sent: ${stock.stdout}`);
    const r = await opensshRun(row, command, { input: 'matrix-input\n' });
    assert.ok(r.stdout.includes('matrix-ok') && !r.stdout.includes('matrix-input'), r.stdout);
  },
};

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
// shell of the account is involved: seen.txt and data.h5, random bytes the viewer serves from the
// host; calls/ with the VCF, a compressed copy, its index and a folder; locked/, which the account
// may not write to.
function makeRepo(row) {
  const { home } = accountOf(row);
  const { uid, gid } = statSync(onHost(row, home));
  const repo = `${home}/matrix-${randomHex()}`;
  const binary = randomBytes(BINARY_SIZE);
  const files = { 'seen.txt': 'seen\n', 'data.h5': binary, 'calls/calls.vcf': VCF, 'calls/calls.vcf.gz': VCF_GZ,
    'calls/calls.vcf.tbi': TBI };
  for (const dir of [repo, `${repo}/calls`, `${repo}/calls/notes`, `${repo}/locked`]) {
    mkdirSync(onHost(row, dir));
    chownSync(onHost(row, dir), uid, gid);
  }
  for (const [name, content] of Object.entries(files)) {
    writeFileSync(onHost(row, `${repo}/${name}`), content);
    chownSync(onHost(row, `${repo}/${name}`), uid, gid);
  }
  chmodSync(onHost(row, `${repo}/locked`), 0o555);
  return { repo, binary };
}

before(() => {
  m = matrixEnv();
  work = mkdtempSync(join(tmpdir(), 'brindlex-matrix-'));
  askpass = join(work, 'askpass');
  writeFileSync(askpass, '#!/bin/sh\nprintf \'%s\\n\' "$MATRIX_SECRET"\n');
  chmodSync(askpass, 0o700);
  plugins = pluginsDir([{ name: 'view-h5', version: '1.0.0', extensions: ['h5'] },
    { name: 'view-vcf', version: '1.0.0', extensions: ['vcf', 'vcf.gz'] }]);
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
        if (!RUNS_NO_ECHO.has(row.account)) {
          const ok = await opensshRun(row, 'echo matrix-ok');
          assert.equal(ok.status, 0, ok.stderr);
          assert.ok(ok.stdout.includes('matrix-ok'), ok.stdout);
          // The printing accounts really print at start-up, and the others do not.
          assert.equal(ok.stdout.includes(m.NOISY_WORD), PRINTS_AT_START_UP.has(row.account), ok.stdout);
        }
        await ACCOUNT_PROOF[row.account]?.(row);
        await SERVER_PROOF[row.server]?.(row);
        const limits = RESTRICTION[row.server] ?? {};
        if (limits.refused) {
          const refused = await opensshRun(row, 'echo matrix-ok', { first: limits.refused });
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
      // The viewer's answers count as answers too.
      const viewerOf = async () => {
        const viewer = await viewerSession(opener.target());
        return { ...viewer, json: async (path) => { const j = await viewer.json(path); texts.push(JSON.stringify(j)); return j; } };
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
        if (row.runsNothing) {
          await t.test('every call names what the host said', async () => {
            const calls = [['list_files', { path: repo }], ['read_file', { path: `${repo}/seen.txt` }],
              ['write_file', { path: `${repo}/new.txt`, content: 'new' }], ['show_results', { path: `${repo}/data.h5` }]];
            const answers = await Promise.all(calls.map(([tool, args]) => call(tool, args)));
            answers.forEach((r, i) => {
              const tool = calls[i][0];
              assert.equal(r.isError, true, `${tool} was answered as success: '${r.text}'`);
              assert.ok(r.text.startsWith(RUNS_NOTHING), `${tool}: ${r.text}`);
              assert.match(r.text.slice(RUNS_NOTHING.length), row.runsNothing, tool);
              assert.ok(!r.text.includes('Cannot reach the analysis machine'), `${tool}: ${r.text}`);
              // A shell that printed back what it was given shows neither Brindlex's script nor its token.
              for (const leak of LEAKS) assert.doesNotMatch(r.text, leak, tool);
            });
            assert.equal(existsSync(onHost(row, `${repo}/new.txt`)), false);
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
          // 4.2 KB, past what the host takes for a path.
          const long = `${repo}/${`${'d'.repeat(99)}/`.repeat(42)}`;
          const tooLong = await call('list_files', { path: long });
          assert.equal(tooLong.isError, true, `an over-long path was answered as success: '${tooLong.text}'`);
          assert.ok(tooLong.text.startsWith(`Cannot list '${long}': `), tooLong.text);
          // The host's words go where the account's start-up files send standard error.
          if (row.account !== 'errlog') assert.match(tooLong.text, /File name too long/);
        });
        await t.test('write_file then read_file round-trip every byte', async () => {
          const w = await call('write_file', { path: file, content: CONTENT });
          assert.equal(w.isError, false, w.text);
          assert.equal(w.text, `File written: ${file}`);
          assert.equal(readFileSync(onHost(row, file), 'utf8'), CONTENT);
          assert.equal(statSync(onHost(row, file)).uid, statSync(onHost(row, repo)).uid, 'written as the account');
          const r = await call('read_file', { path: file });
          assert.deepEqual(r, { text: CONTENT, isError: false });
          const missing = await call('read_file', { path: `${repo}/none.txt` });
          assert.equal(missing.isError, true, `a read that failed was answered as success: ${missing.text}`);

          const big = `${repo}/big.txt`;
          const wb = await call('write_file', { path: big, content: BIG_TEXT });
          assert.equal(wb.isError, false, wb.text);
          const written = readFileSync(onHost(row, big));
          assert.equal(written.length, BIG_TEXT_SIZE);
          assert.ok(written.equals(Buffer.from(BIG_TEXT)), 'the written file differs');
          const rb = await call('read_file', { path: big });
          assert.ok(rb.text === BIG_TEXT && !rb.isError, `read back ${Buffer.byteLength(rb.text)} bytes: ${rb.text.slice(0, 200)}`);
          const large = `${repo}/large.txt`;
          writeFileSync(onHost(row, large), LARGE_TEXT);
          const rl = await call('read_file', { path: large });
          assert.ok(rl.text === LARGE_TEXT && !rl.isError, `read back ${Buffer.byteLength(rl.text)} bytes: ${rl.text.slice(0, 200)}`);

          const refused = await call('write_file', { path: `${repo}/locked/x.txt`, content: 'x' });
          assert.equal(refused.isError, true, `a write the host refused was answered as success: ${refused.text}`);
          assert.equal(existsSync(onHost(row, `${repo}/locked/x.txt`)), false);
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
          // Among them answers written while their file still comes, which the others wait behind.
          const large = (i) => i % 4 === 1;
          const answers = await Promise.all(Array.from({ length: 12 }, (_, i) =>
            (i % 2 ? call('read_file', { path: large(i) ? `${repo}/large.txt` : file })
              : call('list_files', { path: `${repo}/sub` }))));
          answers.forEach((r, i) => {
            assert.equal(r.isError, false, `call ${i}: ${r.text.slice(0, 300)}`);
            if (i % 2) assert.ok(r.text === (large(i) ? LARGE_TEXT : CONTENT), `call ${i}: ${r.text.slice(0, 300)}`);
            else assert.match(r.text, /tricky\.txt/, `call ${i}`);
          });
        });
        await t.test('a VCF folder and its files: sizes, entries, the index and the rows', async () => {
          const calls = `${repo}/calls`;
          const folder = await call('show_results', { path: calls });
          assert.equal(folder.isError, false, folder.text);
          const url = /^Opened the output directory browser in your browser: (http:\/\/127\.0\.0\.1:\d+)\n\n/.exec(folder.text)?.[1];
          assert.equal(folder.text, `Opened the output directory browser in your browser: ${url}\n\nThe sidebar lists the files in ` +
            'this directory. The viewer pane is empty until you click a file — each file is loaded on demand when selected.');
          const browsing = await viewerOf();
          const listing = await browsing.json('/api/browse');
          assert.equal(listing.error, undefined, listing.error);
          assert.deepEqual(listing.entries, [
            { name: 'calls.vcf', path: `${calls}/calls.vcf`, is_dir: false, size: VCF.length },
            { name: 'calls.vcf.gz', path: `${calls}/calls.vcf.gz`, is_dir: false, size: VCF_GZ.length },
            { name: 'calls.vcf.tbi', path: `${calls}/calls.vcf.tbi`, is_dir: false, size: TBI.length },
            { name: 'notes', path: `${calls}/notes`, is_dir: true, size: 0 },
          ]);
          const opened = await browsing.json(`/api/browse-open?path=${encodeURIComponent(`${calls}/calls.vcf.gz`)}`);
          assert.deepEqual([opened.filename, opened.size, opened.remote], ['calls.vcf.gz', VCF_GZ.length, true], JSON.stringify(opened));
          const index = await browsing.get('/file/calls.vcf.tbi');
          assert.ok(index.status === 200 && index.body.equals(TBI), `the index beside an opened file: ${index.status}`);

          const gz = await call('show_results', { path: `${calls}/calls.vcf.gz` });
          assert.equal(gz.isError, false, gz.text);
          assert.ok(gz.text.endsWith(`\n  calls.vcf.gz (${VCF_GZ.length} bytes, server-side)`), gz.text);
          const shownGz = await viewerOf();
          const gzIndex = await shownGz.get('/file/calls.vcf.tbi');
          assert.ok(gzIndex.status === 200 && gzIndex.body.equals(TBI), `the index beside a shown file: ${gzIndex.status}`);

          const vcf = await call('show_results', { path: `${calls}/calls.vcf` });
          assert.equal(vcf.isError, false, vcf.text);
          assert.ok(vcf.text.endsWith(`\n  calls.vcf (${VCF.length} bytes, server-side)`), vcf.text);
          const page = await (await viewerOf()).json('/data/calls.vcf?page=0');
          assert.equal(page.error, undefined, page.error);
          assert.deepEqual([page.col_headers, page.rows, page.total], [['CHROM', 'POS', 'REF', 'ALT'], VCF_ROWS, VCF_ROWS.length]);
        });
        await t.test('no command text or start-up output reaches an answer', () => {
          for (const text of texts) {
            for (const leak of [...LEAKS, new RegExp(m.NOISY_WORD)]) assert.doesNotMatch(text, leak);
          }
        });
      } finally {
        await c?.close();
        opener.remove();
        rmSync(onHost(row, repo), { recursive: true, force: true });
      }
    });
  }
});

// The watcher folders some live process holds open (their watcher runs: a session of a test
// running beside this one, under the same account).
function heldFolders() {
  const held = new Set();
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let fds = [];
    try { fds = readdirSync(`/proc/${pid}/fd`); } catch { continue; }
    for (const fd of fds) {
      try {
        const m = /^\/tmp\/(brindlex-watch\.[^/]+)\//.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) held.add(m[1]);
      } catch { /* closed meanwhile */ }
    }
  }
  return held;
}

test('no session leaves its watcher folder in /tmp', async () => {
  // The watchers remove their folders once their connections are gone, which takes a moment. A
  // folder whose watcher still runs belongs to a live session, another test's.
  let left = [];
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    const held = heldFolders();
    left = watcherFolders().filter((n) => !watchersBefore.has(n) && !held.has(n));
    if (left.length === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.deepEqual(left, []);
});
