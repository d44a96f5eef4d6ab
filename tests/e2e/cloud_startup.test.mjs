// The cloud machine's start-up script: shellcheck, and runs in bubblewrap with stand-ins on
// PATH for curl, apt-get, systemctl, id and usermod, and the real `sshd -t` checking the
// compatibility file it writes. Each case gets its own root: /etc/ssh, /var/lib and a log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SCRIPT = join(process.env.BRINDLEX_SOURCE_DIR, 'src/cloud/startup.sh');
const COMPAT = 'etc/ssh/sshd_config.d/50-brindlex-compat.conf';
const sha = (s) => createHash('sha256').update(s).digest('hex');

test('the start-up script passes shellcheck', () => {
  const r = spawnSync('shellcheck', [SCRIPT], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

const SETUP = '#!/bin/bash\necho "setup ran" >>/mnt/t/log\n';
const RCLONE = '#!/bin/bash\necho "rclone installer ran" >>/mnt/t/log\n';
const script = readFileSync(SCRIPT, 'utf8');
const setupUrl = /^SETUP_URL="([^"]+)"$/m.exec(script)[1];
const rcloneUrl = /^RCLONE_URL="([^"]+)"$/m.exec(script)[1];

// Stand-ins log their arguments to /mnt/t/log; their behaviour comes from files in /mnt/t/state
// (the case's root, mounted there).
// Every fetch is bounded in time, so a stalled server cannot hold the first boot.
const CURL_OPTS = '-fsSL --connect-timeout 30 --max-time 600';
const STANDINS = {
  curl: `#!/bin/bash
echo "curl $*" >>/mnt/t/log
out=""; url=""
while [ $# -gt 0 ]; do case "$1" in -o) out=$2; shift 2;; --connect-timeout|--max-time) shift 2;; -*) shift;; *) url=$1; shift;; esac; done
f=/mnt/t/srv/$(printf '%s' "$url" | /usr/bin/sha256sum | /usr/bin/cut -c1-16)
if [ ! -f "$f" ]; then echo "curl: (22) The requested URL returned error: 404" >&2; exit 22; fi
/usr/bin/cp "$f" "$out"
`,
  'apt-get': `#!/bin/bash
echo "apt-get $*" >>/mnt/t/log
if [ "$1" = install ]; then /usr/bin/cp /mnt/t/spare/curl /mnt/t/bin/curl; fi
`,
  systemctl: `#!/bin/bash
echo "systemctl $*" >>/mnt/t/log
[ "$2" = "$(/usr/bin/cat /mnt/t/state/unit)" ]
`,
  id: `#!/bin/bash
/usr/bin/cat /mnt/t/state/groups
`,
  usermod: `#!/bin/bash
echo "usermod $*" >>/mnt/t/log
[ -f /mnt/t/state/docker-group ] || { echo "usermod: group 'docker' does not exist" >&2; exit 6; }
`,
  rclone: '#!/bin/bash\n',
};
const REAL = ['bash', 'mktemp', 'sha256sum', 'cut', 'rm', 'mkdir', 'touch', 'dirname', 'grep', 'cat'];

function run({ unit = 'ssh', curl = true, rclone = false, groups = 'ubuntu adm', dockerGroup = true, serve = {}, setupSha, rcloneSha, badServer = false } = {}) {
  const t = mkdtempSync(join(tmpdir(), 'brindlex-startup-'));
  try {
    for (const d of ['bin', 'spare', 'srv', 'state', 'etc/ssh/sshd_config.d', 'varlib']) mkdirSync(join(t, d), { recursive: true });
    for (const b of REAL) {
      const p = spawnSync('bash', ['-c', `command -v ${b}`], { encoding: 'utf8' }).stdout.trim();
      symlinkSync(p, join(t, 'bin', b));
    }
    symlinkSync('/usr/sbin/sshd', join(t, 'bin', 'sshd'));
    for (const [name, body] of Object.entries(STANDINS)) {
      if ((name === 'curl' && !curl) || (name === 'rclone' && !rclone)) continue;
      writeFileSync(join(t, 'bin', name), body, { mode: 0o755 });
    }
    writeFileSync(join(t, 'spare', 'curl'), STANDINS.curl, { mode: 0o755 });
    writeFileSync(join(t, 'state', 'unit'), unit);
    writeFileSync(join(t, 'state', 'groups'), `${groups}\n`);
    if (dockerGroup) writeFileSync(join(t, 'state', 'docker-group'), '');
    const served = { [setupUrl]: SETUP, [rcloneUrl]: RCLONE, ...serve };
    for (const [url, body] of Object.entries(served)) {
      if (body !== null) writeFileSync(join(t, 'srv', sha(url).slice(0, 16)), body);
    }
    // A real sshd configuration for `sshd -t`, including the drop-in folder as Debian and Ubuntu do.
    spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(t, 'etc/ssh/ssh_host_ed25519_key')]);
    writeFileSync(join(t, 'etc/ssh/sshd_config'), `Include /etc/ssh/sshd_config.d/*.conf\nHostKey /etc/ssh/ssh_host_ed25519_key\n${badServer ? 'NoSuchDirective yes\n' : ''}`);
    writeFileSync(join(t, 'log'), '');
    const pinned = script
      .replace(/^SETUP_SHA256="[0-9a-f]*"$/m, `SETUP_SHA256="${setupSha ?? sha(SETUP)}"`)
      .replace(/^RCLONE_SHA256="[0-9a-f]*"$/m, `RCLONE_SHA256="${rcloneSha ?? sha(RCLONE)}"`);
    writeFileSync(join(t, 'startup.sh'), pinned);
    chmodSync(join(t, 'startup.sh'), 0o755);
    const r = spawnSync('bwrap', ['--ro-bind', '/', '/', '--tmpfs', '/mnt', '--bind', t, '/mnt/t', '--bind', join(t, 'etc/ssh'), '/etc/ssh',
      '--bind', join(t, 'varlib'), '/var/lib', '--tmpfs', '/run', '--dir', '/run/sshd', '--tmpfs', '/tmp',
      '--dev', '/dev', '--proc', '/proc', '--clearenv', '--setenv', 'PATH', '/mnt/t/bin', '--setenv', 'HOME', '/root',
      '--', '/mnt/t/bin/bash', '/mnt/t/startup.sh'], { encoding: 'utf8', timeout: 60_000 });
    const file = (p) => (existsSync(join(t, p)) ? readFileSync(join(t, p), 'utf8') : null);
    return { status: r.status, stderr: r.stderr, log: file('log').split('\n').filter(Boolean), compat: file(COMPAT),
      ready: file('varlib/brindlex/ready') };
  } finally {
    rmSync(t, { recursive: true, force: true });
  }
}

const COMPAT_TEXT = 'HostKeyAlgorithms +rsa-sha2-256,rsa-sha2-512\nPubkeyAcceptedAlgorithms +rsa-sha2-256,rsa-sha2-512\nKexAlgorithms +diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256\n';

test('a full first boot: compatibility file accepted by sshd -t, ssh restarted, set-up, docker group, rclone, ready', () => {
  const r = run();
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.compat, COMPAT_TEXT);
  assert.doesNotMatch(r.compat, /ssh-rsa|sha1/, 'no SHA-1 algorithm is added');
  assert.equal(r.ready, '');
  assert.deepEqual(r.log, [
    'systemctl restart ssh',
    `curl ${CURL_OPTS} ${setupUrl} -o ${r.log[1].split(' -o ')[1]}`,
    'setup ran',
    'usermod -aG docker ubuntu',
    `curl ${CURL_OPTS} ${rcloneUrl} -o ${r.log[4].split(' -o ')[1]}`,
    'rclone installer ran',
  ]);
  assert.match(r.log[1], / -o \/tmp\/tmp\.\w+$/);
});

test('the service under the name sshd, and a server that rejects the file', () => {
  const sshd = run({ unit: 'sshd' });
  assert.equal(sshd.status, 0, sshd.stderr);
  assert.deepEqual(sshd.log.slice(0, 2), ['systemctl restart ssh', 'systemctl restart sshd']);
  const neither = run({ unit: 'other' });
  assert.equal(neither.status, 0, 'a failed restart does not stop the script');
  assert.equal(neither.compat, COMPAT_TEXT);
  const rejected = run({ badServer: true });
  assert.equal(rejected.status, 0, rejected.stderr);
  assert.equal(rejected.compat, null, 'the file is removed again');
  assert.ok(!rejected.log.some((l) => l.startsWith('systemctl')), 'no restart');
});

test('what is present is not installed again', () => {
  const r = run({ curl: false, rclone: true, groups: 'ubuntu adm docker' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.log.filter((l) => !l.startsWith('systemctl')).map((l) => l.replace(/ -o .*/, '')), [
    'apt-get update -qq', 'apt-get install -y -qq curl ca-certificates', `curl ${CURL_OPTS} ${setupUrl}`, 'setup ran']);
  const present = run({ rclone: true, groups: 'ubuntu docker' });
  assert.ok(!present.log.some((l) => l.startsWith('apt-get') || l.startsWith('usermod') || l.includes(rcloneUrl)));
  assert.equal(present.ready, '');
});

test('a fetched script that is not the pinned one, or not fetched, never runs and nothing follows', () => {
  const digest = sha(SETUP);
  const off = digest.slice(0, -1) + (digest.endsWith('0') ? '1' : '0');
  const cases = [
    { name: 'set-up digest one character off', opts: { setupSha: off }, message: new RegExp(`set-up script .* has SHA-256 ${digest}, expected ${off}`) },
    { name: 'set-up endpoint error status', opts: { serve: { [setupUrl]: null } }, message: /could not fetch the set-up script/ },
    { name: 'rclone digest off', opts: { rcloneSha: off }, message: /rclone install script .* expected/, after: 'usermod -aG docker ubuntu' },
    { name: 'rclone install script failing', opts: { serve: { [rcloneUrl]: '#!/bin/bash\nexit 3\n' }, rcloneSha: sha('#!/bin/bash\nexit 3\n') }, message: /rclone install script failed with status 3/, status: 3 },
    { name: 'no docker group', opts: { dockerGroup: false }, message: /group 'docker' does not exist/, status: 6 },
  ];
  for (const c of cases) {
    const r = run(c.opts);
    assert.notEqual(r.status, 0, c.name);
    if (c.status) assert.equal(r.status, c.status, c.name);
    assert.match(r.stderr, c.message, c.name);
    assert.equal(r.ready, null, `${c.name}: no ready marker`);
    if (c.opts.setupSha || c.opts.serve?.[setupUrl] === null) {
      assert.ok(!r.log.includes('setup ran'), c.name);
      assert.ok(!r.log.some((l) => l.startsWith('usermod')), `${c.name}: the group step does not happen`);
    }
    if (c.opts.rcloneSha && !c.status) assert.ok(!r.log.includes('rclone installer ran'), c.name);
  }
});
