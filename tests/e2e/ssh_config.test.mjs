// The analysis machine reached the way the user's own `ssh` reaches it: ~/.ssh/config aliases,
// jump hosts, default and agent keys, certificates and the known_hosts files. The user's computer
// is a network namespace that reaches only a bastion; the machines sit behind it
// (tests/support/testhost/netns.sh), every name from the namespaces' own /etc/hosts. Each row
// checks OpenSSH's own client first, then the tools through the official SDK client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { randomHex, startStdioClient } from './lib/harness.mjs';
import { recordingOpener } from './lib/viewer_support.mjs';

const SOURCE = process.env.BRINDLEX_SOURCE_DIR;
const CALL_TIMEOUT_MS = 120_000;
// No white space at either end: command output is trimmed.
const CONTENT = 'line one\n"quoted" $HOME `tick` \\ back\nüñí';

let m; // the matrix's accounts and keys
let n; // the namespaces
let work;
let netDir; // readable by the account: sshd reads the authorized keys there as the account

function envFile(path) {
  const values = {};
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return values;
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120_000, ...opts });
  return { status: r.status, stdout: r.stdout ?? '', out: `${r.stdout ?? ''}${r.stderr ?? ''}` };
}

const ACCOUNT = () => m.USER_dash;
const inUser = (args) => ['netns', 'exec', n.NS_USER, ...args];

// A user's computer: a HOME of its own with ~/.ssh/config `config` (placeholders: @HOME@, @USER@).
function userHome(config, { keys = {} } = {}) {
  const home = mkdtempSync(join(work, 'home-'));
  mkdirSync(join(home, '.ssh'), { mode: 0o700 });
  for (const [name, from] of Object.entries(keys)) {
    copyFileSync(from, join(home, '.ssh', name));
    writeFileSync(join(home, '.ssh', name), readFileSync(from), { mode: 0o600 });
    try { copyFileSync(`${from}.pub`, join(home, '.ssh', `${name}.pub`)); } catch { /* no public half */ }
  }
  const text = config.replaceAll('@HOME@', home).replaceAll('@USER@', ACCOUNT());
  writeFileSync(join(home, '.ssh', 'config'), text, { mode: 0o600 });
  return home;
}

// OpenSSH's client in the user's namespace with that HOME's configuration. It takes its default
// key files from the account's home, not $HOME: that HOME's id_ed25519 is named for it.
function openssh(home, host, { agent, extra = [] } = {}) {
  return run('ip', inUser(['ssh', '-F', join(home, '.ssh', 'config'), '-o', 'BatchMode=yes', ...extra,
    '-o', `IdentityFile=${join(home, '.ssh', 'id_ed25519')}`, host,
    'echo openssh-ok']), { env: { PATH: process.env.PATH, HOME: home, ...(agent ? { SSH_AUTH_SOCK: agent.sock } : {}) } });
}

// An ssh-agent holding `keys` in that order (a passphrase asked for is the matrix's); stop() ends it.
function startAgent(keys) {
  const dir = mkdtempSync(join(work, 'agent-'));
  const sock = join(dir, 'sock');
  const r = run('ssh-agent', ['-s', '-a', sock]);
  const pid = /SSH_AGENT_PID=(\d+)/.exec(r.out)?.[1];
  assert.ok(pid, r.out);
  const askpass = join(dir, 'askpass');
  writeFileSync(askpass, `#!/bin/sh\nprintf '%s\\n' '${m.PASSPHRASE}'\n`, { mode: 0o700 });
  for (const k of keys) {
    const added = run('ssh-add', ['-q', k], {
      env: { SSH_AUTH_SOCK: sock, PATH: process.env.PATH, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', DISPLAY: ':0' },
      input: '',
    });
    assert.equal(added.status, 0, added.out);
  }
  return { sock, stop: () => { try { process.kill(Number(pid)); } catch { /* gone */ } } };
}

function newKey(label) {
  const path = join(work, `key-${label}-${randomHex(3)}`);
  assert.equal(run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', label, '-f', path]).status, 0);
  return path;
}

// A fresh folder of the account's for the row's files (removed at the end).
const repos = [];
function remoteRepo() {
  const repo = join(m.HOME_dash, `bx-cfg-${randomHex(4)}`);
  repos.push(repo);
  mkdirSync(repo);
  writeFileSync(join(repo, 'seen.txt'), 'seen\n');
  const { uid, gid } = statSync(m.HOME_dash);
  chownSync(repo, uid, gid);
  chownSync(join(repo, 'seen.txt'), uid, gid);
  return repo;
}

function settings(host, repo, auth = { type: 'agent' }, extra = {}) {
  return {
    ssh_host: host, ssh_port: 22, ssh_user: '', ssh_auth: auth, repo_path: repo, pipelines_dir: 'pipelines',
    output_dir: 'pipelines_output', input_dir: 'pipelines_input', registry_url: 'http://127.0.0.1:9',
    mcp_registered: false, ...extra,
  };
}

// Brindlex in the user's namespace with that HOME (its settings are written into it), `env` added
// to its environment.
async function brindlex(home, s, agent, env = {}) {
  const c = await startStdioClient({
    settings: s,
    command: '/usr/sbin/ip',
    args: inUser([process.env.BRINDLEX_BIN, '--mcp-server']),
    env: { ...(agent ? { SSH_AUTH_SOCK: agent.sock } : {}), ...env },
  });
  // The harness made a HOME of its own: the user's files go in it (read at the first command).
  run('cp', ['-a', `${home}/.`, c.home]);
  const text = readFileSync(join(c.home, '.ssh', 'config'), 'utf8').replaceAll(home, c.home);
  writeFileSync(join(c.home, '.ssh', 'config'), text, { mode: 0o600 });
  return c;
}

// Runs `fn` with Brindlex started for that HOME and settings; ends it afterwards.
async function withBrindlex(home, s, agent, fn, env = {}) {
  const c = await brindlex(home, s, agent, env);
  try {
    return await fn(c);
  } finally {
    await c.close();
  }
}

// The tools work end to end on the machine reached.
async function toolsWork(c, repo) {
  const listed = await c.call('list_files', { path: repo }, { timeout: CALL_TIMEOUT_MS });
  assert.equal(listed.isError, false, listed.text);
  assert.match(listed.text, /seen\.txt/);
  const file = `${repo}/sub/written.txt`;
  const w = await c.call('write_file', { path: file, content: CONTENT }, { timeout: CALL_TIMEOUT_MS });
  assert.equal(w.isError, false, w.text);
  assert.equal(readFileSync(file, 'utf8'), CONTENT);
  const r = await c.call('read_file', { path: file }, { timeout: CALL_TIMEOUT_MS });
  assert.deepEqual(r, { text: CONTENT, isError: false });
}

// The viewer's answer to a GET of `path` with `range`, fetched from the user's namespace (where the
// viewer listens) after the code exchange at `target`.
function viewerRange(target, path, range) {
  const dir = mkdtempSync(join(work, 'fetch-'));
  const origin = new URL(target).origin;
  const script = 'curl -sS -o /dev/null -c "$1/jar" "$2" && '
    + 'curl -sS -b "$1/jar" -H "Range: $4" -D "$1/head" -o "$1/body" "$3"';
  const r = run('ip', inUser(['bash', '-c', script, 'fetch', dir, target, `${origin}${path}`, range]));
  assert.equal(r.status, 0, r.out);
  const head = readFileSync(join(dir, 'head'), 'latin1');
  return {
    status: Number(/^HTTP\/[\d.]+ (\d+)/.exec(head)?.[1]),
    contentRange: /^content-range: (.*?)\r?$/im.exec(head)?.[1],
    body: readFileSync(join(dir, 'body')),
  };
}

// The key lines (no @cert-authority or @revoked ones) of known_hosts file `file` that OpenSSH's own
// lookup finds for `name`, hashed ones too.
function knownFor(file, name) {
  return run('ssh-keygen', ['-F', name, '-f', file]).stdout.split('\n').filter((l) => l && !/^[#@]/.test(l));
}
// Neither the program's own file nor the user's holds a line for `name`.
function recordedNowhere(c, name) {
  for (const file of [join(c.home, '.config', 'brindlex-app', 'known_hosts'), join(c.home, '.ssh', 'known_hosts')])
    assert.deepEqual(knownFor(file, name), [], `${name} was recorded in ${file}`);
}

async function refusal(c, repo) {
  const r = await c.call('list_files', { path: repo }, { timeout: CALL_TIMEOUT_MS });
  assert.equal(r.isError, true, r.text);
  assert.ok(r.text.startsWith('Cannot reach the analysis machine: '), r.text);
  const cause = r.text.split('\n')[0].slice('Cannot reach the analysis machine: '.length);
  assert.ok(!cause.includes('(after 3 attempts)'), `a refusal that cannot change was tried again: ${cause}`);
  assert.ok(!/\[Session\(-?\d+\)\]/.test(cause), `libssh2's code in the answer: ${cause}`);
  return cause;
}

const BASE = `Host *
  StrictHostKeyChecking accept-new
  UserKnownHostsFile @HOME@/.ssh/known_hosts
  GlobalKnownHostsFile @HOME@/ssh_known_hosts
  User @USER@
Host bastion bastion2
  IdentityFile @HOME@/.ssh/id_ed25519
`;

describe('the SSH configuration, jump hosts, keys and known hosts', { concurrency: false }, () => {
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'bx-sshcfg-'));
    const up = run('bash', [join(SOURCE, 'tests/support/testhost/matrix.sh'), 'up', process.env.BRINDLEX_BUILD_DIR],
      { timeout: 600_000 });
    assert.equal(up.status, 0, up.out);
    m = envFile(up.stdout.trim().split('\n').pop());
    netDir = mkdtempSync(join(tmpdir(), 'bx-sshcfg-net-'));
    chmodSync(netDir, 0o755);
    const net = run('bash', [join(SOURCE, 'tests/support/testhost/netns.sh'), 'up', join(netDir, 'net'), ACCOUNT(),
      `${m.KEY_ed25519}.pub`, `${m.KEY_rsa}.pub`, `${m.KEY_ed25519_passphrase}.pub`]);
    assert.equal(net.status, 0, net.out);
    n = envFile(net.stdout.trim().split('\n').pop());
    // The user's computer reaches the bastion and nothing behind it.
    assert.equal(run('ip', inUser(['bash', '-c', 'exec 3<>/dev/tcp/10.77.2.2/2222'])).status === 0, false);
  });
  after(() => {
    if (netDir) run('bash', [join(SOURCE, 'tests/support/testhost/netns.sh'), 'down', join(netDir, 'net')]);
    for (const dir of [netDir, work, ...repos]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('an alias through Include and Match, one jump, the default key file, no agent', async () => {
    const inc = mkdtempSync(join(work, 'inc-'));
    writeFileSync(join(inc, 'lab.conf'), 'Host lab\n  HostName lab.internal\n  ProxyJump bastion\n');
    const home = userHome(`Include ${inc}/*.conf\nMatch host lab.internal\n  Port 2222\n${BASE}`,
      { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'lab').out, /openssh-ok/);
    const repo = remoteRepo();
    await withBrindlex(home, settings('lab', repo), undefined, async (c) => {
      const info = await c.call('get_workspace_info', {});
      assert.match(info.text, new RegExp(`- SSH destination: lab → lab\\.internal:2222 as ${ACCOUNT()}, through bastion\\n`));
      await toolsWork(c, repo);
    });
  });

  test('two jumps: the tools, show_results and a viewer range; a bastion that drops its connections', async () => {
    const home = userHome(`Host lab2\n  HostName lab2.internal\n  ProxyJump bastion,bastion2\n${BASE}`,
      { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'lab2').out, /openssh-ok/);
    const repo = remoteRepo();
    const binary = randomBytes(300_000);
    writeFileSync(join(repo, 'data.txt'), binary);
    const { uid, gid } = statSync(repo);
    chownSync(join(repo, 'data.txt'), uid, gid);
    const opener = recordingOpener();
    try {
      await withBrindlex(home, settings('lab2', repo), undefined, async (c) => {
        await toolsWork(c, repo);
        const shown = await c.call('show_results', { path: `${repo}/data.txt` }, { timeout: CALL_TIMEOUT_MS });
        assert.equal(shown.isError, false, shown.text);
        assert.ok(shown.text.endsWith(`\n  data.txt (${binary.length} bytes, server-side)`), shown.text);
        const [from, to] = [1001, binary.length - 5000];
        const got = viewerRange(opener.target(), '/file/data.txt', `bytes=${from}-${to}`);
        assert.equal(got.status, 206, got.body.subarray(0, 300).toString());
        assert.equal(got.contentRange, `bytes ${from}-${to}/${binary.length}`);
        assert.ok(got.body.equals(binary.subarray(from, to + 1)), `${got.body.length} bytes, not the ${to + 1 - from} of the file`);
        await dropBastionConnections(c, repo);
      }, { PATH: opener.path });
    } finally {
      opener.remove();
    }
  });

  // The first bastion drops its connections: the next call goes through a new one.
  async function dropBastionConnections(c, repo) {
    const pid = readFileSync(join(netDir, 'net', 'srv-bastion-22', 'sshd.pid'), 'utf8').trim();
    const children = run('ps', ['-o', 'pid=', '--ppid', pid]).out.split(/\s+/).filter(Boolean);
    assert.ok(children.length > 0, 'no connection to the bastion is open');
    for (const child of children) process.kill(Number(child), 'SIGKILL');
    const again = await c.call('list_files', { path: repo }, { timeout: CALL_TIMEOUT_MS });
    assert.equal(again.isError, false, again.text);
    assert.match(again.text, /seen\.txt/);
  }

  test('without an ssh client the reader of the common subset finds the way through the bastion', async () => {
    const inc = mkdtempSync(join(work, 'inc-'));
    writeFileSync(join(inc, 'lab.conf'), 'Host lab\n  HostName lab.internal\n  Port 2222\n');
    const home = userHome(`Include ${inc}/*.conf\nHost lab !bastion\n  ProxyJump bastion\n${BASE}`,
      { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'lab').out, /openssh-ok/);
    // A PATH that holds no program at all, so no `ssh` either.
    const empty = mkdtempSync(join(work, 'nopath-'));
    const repo = remoteRepo();
    await withBrindlex(home, settings('lab', repo), undefined, async (c) => {
      const info = await c.call('get_workspace_info', {});
      assert.match(info.text, new RegExp(`- SSH destination: lab → lab\\.internal:2222 as ${ACCOUNT()}, through bastion\\n`));
      await toolsWork(c, repo);
    }, { PATH: empty });
  });

  test('a host certificate signed by a CA trusted for the name; the same host with its key revoked', async () => {
    const ca = readFileSync(`${n.HOST_CA}.pub`, 'utf8').split(' ').slice(0, 2).join(' ');
    const hostKey = readFileSync(join(netDir, 'net', 'srv-lab-2225', 'ssh_host_ed25519_key.pub'), 'utf8')
      .split(' ').slice(0, 2).join(' ');
    const config = `Host certhost\n  HostName lab.internal\n  Port 2225\n  ProxyJump bastion\n${BASE}`;
    // Off port 22 the name to match is "[host]:port", for OpenSSH as for Brindlex.
    const trusted = `@cert-authority [*.internal]:2225 ${ca}\n`;
    const home = userHome(config, { keys: { id_ed25519: m.KEY_ed25519 } });
    writeFileSync(join(home, '.ssh', 'known_hosts'), trusted);
    assert.match(openssh(home, 'certhost').out, /openssh-ok/);
    // OpenSSH trusted it through the CA: beside the CA it recorded the bastion only (hashed, as
    // Debian's client configuration asks).
    const lines = readFileSync(join(home, '.ssh', 'known_hosts'), 'utf8').split('\n').filter(Boolean);
    assert.equal(lines.filter((l) => !l.startsWith('@')).length, 1, lines.join('\n'));
    const repo = remoteRepo();
    await withBrindlex(home, settings('certhost', repo), undefined, async (c) => {
      await toolsWork(c, repo);
      recordedNowhere(c, '[lab.internal]:2225'); // trusted through its CA, not as first seen
    });
    const revoked = userHome(config, { keys: { id_ed25519: m.KEY_ed25519 } });
    writeFileSync(join(revoked, '.ssh', 'known_hosts'), `${trusted}@revoked * ${hostKey}\n`);
    const seen = openssh(revoked, 'certhost');
    assert.notEqual(seen.status, 0);
    assert.match(seen.out, /REVOKED HOST KEY|Host key verification failed/);
    await withBrindlex(revoked, settings('certhost', repo), undefined, async (c) => {
      const cause = await refusal(c, repo);
      assert.equal(cause, 'Host key verification failed: the ssh-ed25519 host key in the certificate of '
        + `[lab.internal]:2225 is marked revoked in ${join(c.home, '.ssh', 'known_hosts')} line 2`);
    });
  });

  test('ProxyCommand', async () => {
    const home = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n`
      + `  ProxyCommand ssh -F @HOME@/.ssh/config -W %h:%p bastion\n${BASE}`, { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'lab').out, /openssh-ok/);
    const repo = remoteRepo();
    await withBrindlex(home, settings('lab', repo), undefined, (c) => toolsWork(c, repo));
  });

  test('five agent keys with the right one last; IdentitiesOnly on a MaxAuthTries 3 server', async () => {
    const others = [1, 2, 3, 4].map((i) => newKey(`wrong${i}`));
    const agent = startAgent([...others, m.KEY_ed25519]);
    try {
      const home = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n`
        + `Host strict\n  HostName lab.internal\n  Port 2223\n  ProxyJump bastion\n${BASE}`);
      assert.match(openssh(home, 'lab', { agent }).out, /openssh-ok/);
      const repo = remoteRepo();
      await withBrindlex(home, settings('lab', repo), agent, (c) => toolsWork(c, repo));
      // Without IdentitiesOnly both clients run out of tries on the strict server.
      assert.notEqual(openssh(home, 'strict', { agent }).status, 0);
      const cause = await withBrindlex(home, settings('strict', repo), agent, (c) => refusal(c, repo));
      assert.match(cause, /closed the connection after \d keys were offered for user .* \(its MaxAuthTries\)/);
      assert.match(cause, /IdentitiesOnly/);
      const only = userHome(`Host strict\n  HostName lab.internal\n  Port 2223\n  ProxyJump bastion\n`
        + `  IdentitiesOnly yes\n  IdentityFile @HOME@/.ssh/right.pub\n${BASE}`);
      copyFileSync(`${m.KEY_ed25519}.pub`, join(only, '.ssh', 'right.pub'));
      assert.match(openssh(only, 'strict', { agent }).out, /openssh-ok/);
      await withBrindlex(only, settings('strict', repo), agent, (c) => toolsWork(c, repo));
    } finally {
      agent.stop();
    }
  });

  test('a user certificate beside the key file and in the agent', async () => {
    const key = newKey('certified');
    const signed = run('ssh-keygen', ['-q', '-s', n.USER_CA, '-I', 'bx-test', '-n', ACCOUNT(), `${key}.pub`]);
    assert.equal(signed.status, 0, signed.out);
    const config = `Host certlab\n  HostName lab.internal\n  Port 2224\n  ProxyJump bastion\n${BASE}`;
    const home = userHome(config, { keys: { id_ed25519: m.KEY_ed25519, id_cert: key } });
    copyFileSync(`${key}-cert.pub`, join(home, '.ssh', 'id_cert-cert.pub'));
    // The plain key alone is refused there: only the certificate gets in.
    assert.notEqual(openssh(home, 'certlab', { extra: ['-o', 'IdentitiesOnly=yes', '-i', m.KEY_ed25519] }).status, 0);
    assert.match(openssh(home, 'certlab', { extra: ['-i', join(home, '.ssh', 'id_cert')] }).out, /openssh-ok/);
    const repo = remoteRepo();
    await withBrindlex(home, settings('certlab', repo, { type: 'key', key_path: '~/.ssh/id_cert' }), undefined, (c) => toolsWork(c, repo));
    const agent = startAgent([key]); // ssh-add adds the certificate beside it too
    try {
      const bare = userHome(config, { keys: { id_ed25519: m.KEY_ed25519 } });
      assert.match(openssh(bare, 'certlab', { agent }).out, /openssh-ok/);
      await withBrindlex(bare, settings('certlab', repo), agent, (c) => toolsWork(c, repo));
    } finally {
      agent.stop();
    }
  });

  test('a passphrase key set in the settings is used through the agent that holds it', async () => {
    const agent = startAgent([m.KEY_ed25519_passphrase]);
    try {
      const home = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n${BASE}`,
        { keys: { id_ed25519: m.KEY_ed25519, id_locked: m.KEY_ed25519_passphrase } });
      assert.match(openssh(home, 'lab', { agent, extra: ['-o', 'IdentitiesOnly=yes', '-i', join(home, '.ssh', 'id_locked')] }).out,
        /openssh-ok/);
      const repo = remoteRepo();
      await withBrindlex(home, settings('lab', repo, { type: 'key', key_path: '~/.ssh/id_locked' }), agent,
        (c) => toolsWork(c, repo));
    } finally {
      agent.stop();
    }
  });

  test('a first login made by OpenSSH (one key type, hashed) is honoured; a changed key in the system file is refused', async () => {
    const home = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n  HashKnownHosts yes\n`
      + `  HostKeyAlgorithms ssh-ed25519\nHost bastion\n  HashKnownHosts yes\n  HostKeyAlgorithms ssh-ed25519\n${BASE}`,
    { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'lab').out, /openssh-ok/);
    const recorded = readFileSync(join(home, '.ssh', 'known_hosts'), 'utf8');
    assert.ok(recorded.startsWith('|1|') && !recorded.includes('ecdsa'), recorded);
    // Brindlex reads the same configuration without the algorithm line, so its own order applies.
    const plain = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n${BASE}`,
      { keys: { id_ed25519: m.KEY_ed25519 } });
    writeFileSync(join(plain, '.ssh', 'known_hosts'), recorded);
    const repo = remoteRepo();
    await withBrindlex(plain, settings('lab', repo), undefined, async (c) => {
      await toolsWork(c, repo);
      assert.equal(readFileSync(join(c.home, '.ssh', 'known_hosts'), 'utf8'), recorded, 'a host OpenSSH knows was recorded again');
      assert.deepEqual(knownFor(join(c.home, '.config', 'brindlex-app', 'known_hosts'), '[lab.internal]:2222'), []);
    });
    // The system's file holds another ed25519 key for the machine.
    const other = newKey('impostor');
    const system = `# kept by the admins\n[lab.internal]:2222 ${readFileSync(`${other}.pub`, 'utf8').split(' ').slice(0, 2).join(' ')}\n`;
    const strict = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n${BASE}`,
      { keys: { id_ed25519: m.KEY_ed25519 } });
    writeFileSync(join(strict, 'ssh_known_hosts'), system);
    const seen = openssh(strict, 'lab');
    assert.notEqual(seen.status, 0);
    assert.match(seen.out, /REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed/);
    await withBrindlex(strict, settings('lab', repo), undefined, async (c) => {
      const file = join(c.home, 'ssh_known_hosts');
      const cause = await refusal(c, repo);
      assert.equal(cause, `Host key verification failed: the ssh-ed25519 host key of [lab.internal]:2222 differs from the `
        + `one recorded in ${file} line 2; if the server's key was changed on purpose, remove the old one with: `
        + `ssh-keygen -R "[lab.internal]:2222" -f ${file}`);
      recordedNowhere(c, '[lab.internal]:2222'); // the impostor's key is not recorded
    });
  });

  test('StrictHostKeyChecking yes refuses a host no file knows; HostKeyAlias looks up and records under the alias', async () => {
    const repo = remoteRepo();
    const strict = userHome(`Host lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n`
      + `  StrictHostKeyChecking yes\n${BASE}`, { keys: { id_ed25519: m.KEY_ed25519 } });
    const seen = openssh(strict, 'lab');
    assert.notEqual(seen.status, 0);
    assert.match(seen.out, /No \S+ host key is known for \[lab\.internal\]:2222 and you have requested strict checking/);
    await withBrindlex(strict, settings('lab', repo), undefined, async (c) => {
      const cause = await refusal(c, repo);
      assert.match(cause, /^Host key verification failed: no \S+ host key is known for \[lab\.internal\]:2222 and the SSH configuration asks for strict checking \(StrictHostKeyChecking yes\)/);
      recordedNowhere(c, '[lab.internal]:2222');
    });
    const aliased = `Host aliased\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n  HostKeyAlias labalias\n${BASE}`;
    const theirs = userHome(aliased, { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(theirs, 'aliased').out, /openssh-ok/);
    assert.equal(knownFor(join(theirs, '.ssh', 'known_hosts'), 'labalias').length, 1);
    assert.deepEqual(knownFor(join(theirs, '.ssh', 'known_hosts'), '[lab.internal]:2222'), []);
    const mine = userHome(aliased, { keys: { id_ed25519: m.KEY_ed25519 } });
    await withBrindlex(mine, settings('aliased', repo), undefined, async (c) => {
      await toolsWork(c, repo);
      assert.equal(knownFor(join(c.home, '.ssh', 'known_hosts'), 'labalias').length, 1);
      recordedNowhere(c, '[lab.internal]:2222');
    });
    // Another key under the alias: both refuse, though the address's own line has the right key.
    const other = newKey('alias-impostor');
    const changed = userHome(aliased, { keys: { id_ed25519: m.KEY_ed25519 } });
    const right = readFileSync(join(theirs, '.ssh', 'known_hosts'), 'utf8').split('\n')
      .find((l) => l.startsWith('labalias ')).slice('labalias '.length);
    writeFileSync(join(changed, '.ssh', 'known_hosts'),
      `labalias ${readFileSync(`${other}.pub`, 'utf8').split(' ').slice(0, 2).join(' ')}\n[lab.internal]:2222 ${right}\n`);
    const refused = openssh(changed, 'aliased');
    assert.notEqual(refused.status, 0);
    assert.match(refused.out, /REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed/);
    await withBrindlex(changed, settings('aliased', repo), undefined, async (c) => {
      const cause = await refusal(c, repo);
      assert.match(cause, /^Host key verification failed: the ssh-ed25519 host key of labalias differs from the one recorded in /);
    });
  });

  test('a name with an IPv6 address that refuses and an IPv4 one that answers', async () => {
    const home = userHome(`Host dual\n  IdentityFile @HOME@/.ssh/id_ed25519\n${BASE}`, { keys: { id_ed25519: m.KEY_ed25519 } });
    assert.match(openssh(home, 'dual').out, /openssh-ok/);
    const repo = remoteRepo();
    await withBrindlex(home, settings('dual', repo), undefined, (c) => toolsWork(c, repo));
  });

  test('a name that does not resolve and a missing key are named and not tried again', async () => {
    const home = userHome(`Host nowhere\n  HostName nowhere.internal\n${BASE}`);
    const repo = remoteRepo();
    const unresolved = await withBrindlex(home, settings('nowhere', repo), undefined, (c) => refusal(c, repo));
    assert.match(unresolved, /^DNS resolve failed: nowhere\.internal: /);
    const bare = userHome(BASE);
    const keyless = await withBrindlex(bare, settings('bastion', repo), undefined, (c) => refusal(c, repo));
    assert.ok(keyless.startsWith(`Key auth failed: no key to offer for user ${ACCOUNT()} (from the SSH configuration) at `
      + 'bastion: no SSH agent is running (SSH_AUTH_SOCK is not set), and none of the key files exist ('), keyless);
  });
});
