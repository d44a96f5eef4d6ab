// The cloud machine's start-up script as the build makes it: shellcheck, the build's refusals,
// and runs in bubblewrap with stand-ins on PATH for apt-get, systemctl, id and usermod, a
// stand-in set-up script carried in place of the real one, and the real `sshd -t` checking the
// compatibility file it writes. Each case gets its own root: /etc/ssh, /var/lib and a log.
// cloud_firstboot.test.mjs runs it with the real set-up script on a real Debian.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SOURCE = process.env.BRINDLEX_SOURCE_DIR;
const BUILT = join(process.env.BRINDLEX_BUILD_DIR, 'generated/cloud/startup.sh');
const COMPAT = 'etc/ssh/sshd_config.d/50-brindlex-compat.conf';
const sha = (s) => createHash('sha256').update(s).digest('hex');
const script = readFileSync(BUILT, 'utf8');

test('the start-up script and the set-up script pass shellcheck', () => {
  for (const file of [BUILT, join(SOURCE, 'dist/setup.sh')]) {
    const r = spawnSync('shellcheck', [file], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.status, 0, file + r.stdout + r.stderr);
  }
});

test('the build refuses a set-up script it cannot carry whole and an address it cannot quote', () => {
  const ok = readFileSync(join(SOURCE, 'dist/setup.sh'), 'utf8');
  const cases = [
    { name: 'no final line feed', setup: ok.trimEnd(), message: /does not end with a line feed/ },
    { name: 'the delimiter as a line', setup: `${ok}BRINDLEX_SETUP_SCRIPT\necho after\n`, message: /has a line "BRINDLEX_SETUP_SCRIPT"/ },
    { name: 'a NUL byte', setup: `${ok}# \0\n`, message: /NUL byte/ },
    { name: 'too big for user data', setup: ok + `#${'x'.repeat(120)}\n`.repeat(90), message: /EC2 takes at most 16384 bytes/ },
    { name: 'a quote in the address', endpoint: "https://get.example.org/x'y", message: /not an https address/ },
    { name: 'plain http', endpoint: 'http://get.example.org', message: /not an https address/ },
    { name: 'a final slash', endpoint: 'https://get.example.org/', message: /not an https address/ },
    { name: 'nothing wrong', setup: ok, endpoint: 'https://get.example.org:8443/v1' },
  ];
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-gen-'));
  try {
    for (const c of cases) {
      const setup = join(dir, 'setup.sh');
      writeFileSync(setup, c.setup ?? ok);
      const out = { startup: join(dir, 'startup.sh'), page: join(dir, 'setup_script.js') };
      rmSync(out.startup, { force: true });
      rmSync(out.page, { force: true });
      const r = spawnSync('cmake', [`-DSETUP=${setup}`, `-DSTARTUP=${join(SOURCE, 'src/cloud/startup.sh')}`,
        `-DENDPOINT=${c.endpoint ?? 'https://get.example.org'}`, `-DSTARTUP_OUT=${out.startup}`, `-DPAGE_OUT=${out.page}`,
        '-P', join(SOURCE, 'cmake/setup_script_generate.cmake')], { encoding: 'utf8', timeout: 60_000 });
      if (!c.message) {
        assert.equal(r.status, 0, r.stderr);
        assert.match(readFileSync(out.page, 'utf8'), new RegExp(`SETUP_ENDPOINT = 'https://get\\.example\\.org:8443/v1';\n.*'${sha(ok)}';`));
        continue;
      }
      assert.notEqual(r.status, 0, c.name);
      assert.match(r.stderr.replace(/\s+/g, ' '), c.message, c.name);
      assert.ok(!existsSync(out.startup) && !existsSync(out.page), `${c.name}: nothing written`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The built script with another carried set-up script, and the digest of `digestOf` (the carried
// text itself when not given) in place of the build's.
const CARRIED = /(<<'BRINDLEX_SETUP_SCRIPT'\n)[^]*?\n(BRINDLEX_SETUP_SCRIPT\n)/;
function carrying(body, digestOf = body) {
  assert.match(script, CARRIED);
  return script.replace(CARRIED, (_, open, close) => `${open}${body}${close}`)
    .replace(/^SETUP_SHA256="[0-9a-f]{64}"$/m, `SETUP_SHA256="${sha(digestOf)}"`);
}
const SETUP = '#!/bin/bash\necho "setup ran $*" >>/mnt/t/log\n';

// Stand-ins log their arguments to /mnt/t/log; their behaviour comes from files in /mnt/t/state
// (the case's root, mounted there).
const STANDINS = {
  curl: '#!/bin/bash\necho "curl $*" >>/mnt/t/log\n',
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
};
const REAL = ['bash', 'mktemp', 'sha256sum', 'cut', 'rm', 'mkdir', 'touch', 'dirname', 'grep', 'cat'];

function run({ unit = 'ssh', curl = true, groups = 'ubuntu adm', dockerGroup = true, startup = carrying(SETUP), badServer = false } = {}) {
  const t = mkdtempSync(join(tmpdir(), 'brindlex-startup-'));
  try {
    for (const d of ['bin', 'spare', 'state', 'etc/ssh/sshd_config.d', 'varlib']) mkdirSync(join(t, d), { recursive: true });
    for (const b of REAL) {
      const p = spawnSync('bash', ['-c', `command -v ${b}`], { encoding: 'utf8' }).stdout.trim();
      symlinkSync(p, join(t, 'bin', b));
    }
    symlinkSync('/usr/sbin/sshd', join(t, 'bin', 'sshd'));
    for (const [name, body] of Object.entries(STANDINS)) {
      if (name !== 'curl' || curl) writeFileSync(join(t, 'bin', name), body, { mode: 0o755 });
    }
    writeFileSync(join(t, 'spare', 'curl'), STANDINS.curl, { mode: 0o755 });
    writeFileSync(join(t, 'state', 'unit'), unit);
    writeFileSync(join(t, 'state', 'groups'), `${groups}\n`);
    if (dockerGroup) writeFileSync(join(t, 'state', 'docker-group'), '');
    // A real sshd configuration for `sshd -t`, including the drop-in folder as Debian and Ubuntu do.
    spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(t, 'etc/ssh/ssh_host_ed25519_key')]);
    writeFileSync(join(t, 'etc/ssh/sshd_config'), `Include /etc/ssh/sshd_config.d/*.conf\nHostKey /etc/ssh/ssh_host_ed25519_key\n${badServer ? 'NoSuchDirective yes\n' : ''}`);
    writeFileSync(join(t, 'log'), '');
    writeFileSync(join(t, 'startup.sh'), startup);
    chmodSync(join(t, 'startup.sh'), 0o755);
    // /run starts empty, as on a server whose SSH service has not started yet: no /run/sshd.
    const r = spawnSync('bwrap', ['--ro-bind', '/', '/', '--tmpfs', '/mnt', '--bind', t, '/mnt/t', '--bind', join(t, 'etc/ssh'), '/etc/ssh',
      '--bind', join(t, 'varlib'), '/var/lib', '--tmpfs', '/run', '--tmpfs', '/tmp',
      '--dev', '/dev', '--proc', '/proc', '--clearenv', '--setenv', 'PATH', '/mnt/t/bin', '--setenv', 'HOME', '/root',
      '--', '/mnt/t/bin/bash', '-c', '/mnt/t/bin/bash /mnt/t/startup.sh; s=$?; /mnt/t/bin/cat /tmp/* >/dev/null 2>&1 && echo "left in /tmp" >&2; exit $s'],
    { encoding: 'utf8', timeout: 60_000 });
    const file = (p) => (existsSync(join(t, p)) ? readFileSync(join(t, p), 'utf8') : null);
    return { status: r.status, stderr: r.stderr, log: file('log').split('\n').filter(Boolean), compat: file(COMPAT),
      ready: file('varlib/brindlex/ready') };
  } finally {
    rmSync(t, { recursive: true, force: true });
  }
}

const COMPAT_TEXT = 'HostKeyAlgorithms +rsa-sha2-256,rsa-sha2-512\nPubkeyAcceptedAlgorithms +rsa-sha2-256,rsa-sha2-512\nKexAlgorithms +diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256\n';

test('a full first boot: compatibility file accepted by sshd -t, ssh restarted, the carried set-up script, docker group, ready', () => {
  const r = run();
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.compat, COMPAT_TEXT);
  assert.doesNotMatch(r.compat, /ssh-rsa|sha1/, 'no SHA-1 algorithm is added');
  assert.equal(r.ready, '');
  assert.deepEqual(r.log, ['systemctl restart ssh', 'setup ran ', 'usermod -aG docker ubuntu'], 'nothing is fetched');
  assert.doesNotMatch(r.stderr, /left in \/tmp/, 'the carried copy is removed');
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
  const r = run({ curl: false, groups: 'ubuntu adm docker' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.log.filter((l) => !l.startsWith('systemctl')),
    ['apt-get update -qq', 'apt-get install -y -qq curl ca-certificates', 'setup ran ']);
  const present = run({ groups: 'ubuntu docker' });
  assert.ok(!present.log.some((l) => l.startsWith('apt-get') || l.startsWith('usermod')));
  assert.equal(present.ready, '');
});

test('a carried copy that is not the pinned one never runs and nothing happens; a failing one stops the boot', () => {
  const fails = '#!/bin/bash\necho "setup ran" >>/mnt/t/log\nexit 3\n';
  const cases = [
    { name: 'carried copy one byte off', startup: carrying(SETUP.replace('ran', 'ram'), SETUP), status: 1,
      message: new RegExp(`carried set-up script has SHA-256 ${sha(SETUP.replace('ran', 'ram'))}, expected ${sha(SETUP)}; not running it`),
      log: [], compat: null },
    { name: 'set-up script failing', startup: carrying(fails), status: 3, message: /the set-up script failed with status 3/,
      log: ['systemctl restart ssh', 'setup ran'], compat: COMPAT_TEXT },
    { name: 'no docker group', dockerGroup: false, status: 6, message: /group 'docker' does not exist/,
      log: ['systemctl restart ssh', 'setup ran ', 'usermod -aG docker ubuntu'], compat: COMPAT_TEXT },
  ];
  for (const c of cases) {
    const r = run(c);
    assert.equal(r.status, c.status, `${c.name}: ${r.stderr}`);
    assert.match(r.stderr, c.message, c.name);
    assert.deepEqual(r.log, c.log, c.name);
    assert.equal(r.compat, c.compat, c.name);
    assert.equal(r.ready, null, `${c.name}: no ready marker`);
  }
});
