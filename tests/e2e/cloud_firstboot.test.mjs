// The cloud machine's first boot for real: the start-up script the build made, with the shipped
// set-up script inside, run as root on a fresh Debian root file system (mmdebstrap from this
// machine's apt sources, tests/support/testhost/firstboot) in bubblewrap, where no service
// manager runs. Its packages come from Debian's archive; no daemon is started.
//
// The root file system is built once per recipe (about 20 s) and kept under /var/tmp with the
// downloaded packages, which apt checks against the signed lists again on every install.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const RECIPE = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/firstboot');
const STARTUP = readFileSync(join(process.env.BRINDLEX_BUILD_DIR, 'generated/cloud/startup.sh'));
const SETUP = readFileSync(join(process.env.BRINDLEX_SOURCE_DIR, 'dist/setup.sh'));
const CACHE = '/var/tmp/brindlex-firstboot';
const DEBS = join(CACHE, 'debs');
const COMPAT = 'etc/ssh/sshd_config.d/50-brindlex-compat.conf';
const COMPAT_TEXT = 'HostKeyAlgorithms +rsa-sha2-256,rsa-sha2-512\nPubkeyAcceptedAlgorithms +rsa-sha2-256,rsa-sha2-512\nKexAlgorithms +diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256\n';
// Where cloud-init keeps the user data it runs.
const USER_DATA = 'var/lib/cloud/instance/scripts/part-001';
const root = process.getuid() === 0;

let rootfs;
before(() => {
  if (!root) return;
  const recipe = ['packages', 'build.sh', '../debian_root.sh'].map((f) => readFileSync(join(RECIPE, f), 'utf8')).join('\0');
  rootfs = join(CACHE, 'rootfs', `${createHash('sha256').update(recipe).digest('hex').slice(0, 16)}.tar`);
  const r = spawnSync('flock', [join('/tmp', 'brindlex-firstboot.lock'), 'bash', join(RECIPE, 'build.sh'), rootfs],
    { encoding: 'utf8', timeout: 600_000, stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  mkdirSync(DEBS, { recursive: true });
  // Machines of runs that were stopped before they could remove them.
  for (const name of readdirSync(CACHE).filter((n) => n.startsWith('machine-'))) {
    if (Date.now() - statSync(join(CACHE, name)).mtimeMs > 86_400_000) rmSync(join(CACHE, name), { recursive: true, force: true });
  }
});

// A fresh machine: the root file system unpacked, the start-up script where cloud-init puts it.
function machine(startup = STARTUP) {
  const dir = mkdtempSync(join(CACHE, 'machine-'));
  const r = spawnSync('tar', ['-C', dir, '-xf', rootfs], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  mkdirSync(join(dir, USER_DATA, '..'), { recursive: true });
  writeFileSync(join(dir, USER_DATA), startup, { mode: 0o700 });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs a command as root inside the machine: own process tree, empty /run and /tmp, the host's
// network and name server for the package archive, and the shared package cache.
function inside(dir, command) {
  const r = spawnSync('flock', [join(CACHE, 'debs.lock'), 'bwrap', '--bind', dir, '/', '--bind', DEBS, '/var/cache/apt/archives',
    '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/run', '--perms', '1777', '--tmpfs', '/tmp',
    '--ro-bind', '/etc/resolv.conf', '/etc/resolv.conf', '--unshare-pid', '--unshare-ipc', '--unshare-uts', '--die-with-parent',
    '--cap-add', 'ALL', '--clearenv', '--setenv', 'PATH', '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    '--setenv', 'HOME', '/root', '--setenv', 'LANG', 'C.UTF-8', '--', '/bin/bash', '-c', command],
  { encoding: 'utf8', timeout: 900_000, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, output: r.stdout + r.stderr };
}
const boot = (dir) => inside(dir, `/bin/bash /${USER_DATA}`);

// Every path with its type, mode, owner, size, time stamp and link target.
function manifest(dir) {
  const r = spawnSync('find', [dir, '-mindepth', '1', '-printf', '%P\\t%y\\t%m\\t%U:%G\\t%s\\t%T@\\t%l\\n'],
    { encoding: 'utf8', maxBuffer: 256 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return new Map(r.stdout.split('\n').filter(Boolean).map((l) => [l.split('\t')[0], l]));
}
function changes(before, after) {
  const paths = new Set([...before.keys(), ...after.keys()]);
  return [...paths].filter((p) => before.get(p) !== after.get(p)).sort();
}
const file = (dir, path) => (existsSync(join(dir, path)) ? readFileSync(join(dir, path), 'utf8') : null);

test('a carried set-up script altered by one byte is refused before anything happens', { skip: !root && 'needs root' }, () => {
  const carried = STARTUP.indexOf("<<'BRINDLEX_SETUP_SCRIPT'\n");
  const at = STARTUP.indexOf('installs Docker', carried);
  assert.ok(carried > 0 && at > carried, 'the set-up script is carried');
  const altered = Buffer.from(STARTUP);
  altered[at] = 'I'.charCodeAt(0);
  const m = machine(altered);
  try {
    const untouched = manifest(m.dir);
    const r = boot(m.dir);
    assert.equal(r.status, 1, r.output);
    assert.match(r.stderr, /brindlex: the carried set-up script has SHA-256 [0-9a-f]{64}, expected [0-9a-f]{64}; not running it/);
    assert.deepEqual(changes(untouched, manifest(m.dir)), [], 'nothing on the machine changed');
    assert.equal(file(m.dir, 'var/lib/brindlex/ready'), null);
  } finally {
    m.remove();
  }
});

test('a first boot makes an analysis machine, a second run changes nothing, and the same file sets up users', { skip: !root && 'needs root' }, () => {
  const m = machine();
  try {
    const first = boot(m.dir);
    assert.equal(first.status, 0, first.output.slice(-8000));
    assert.match(first.stdout, /brindlex setup: installing docker\.io git rclone fuse3 from the distribution's packages/);
    assert.match(first.stdout, /brindlex setup: done: Docker version .*, git version .*, rclone v/);

    const tools = inside(m.dir, 'for c in docker git rclone fusermount3 curl; do command -v "$c" || exit 1; done; docker --version; ' +
      'git --version; rclone version; fusermount3 --version; id -nG ubuntu');
    assert.equal(tools.status, 0, tools.output);
    assert.match(tools.stdout, /^\/usr\/bin\/docker\n\/usr\/bin\/git\n\/usr\/bin\/rclone\n\/usr\/bin\/fusermount3\n\/usr\/bin\/curl\n/);
    assert.match(tools.stdout, /^ubuntu( \S+)* docker( \S+)*$/m, 'ubuntu is in the group docker');
    assert.equal(file(m.dir, COMPAT), COMPAT_TEXT);
    const sshd = inside(m.dir, 'mkdir -p /run/sshd && sshd -t');
    assert.equal(sshd.status, 0, sshd.output);
    assert.equal(file(m.dir, 'var/lib/brindlex/ready'), '');

    const before = manifest(m.dir);
    const second = boot(m.dir);
    assert.equal(second.status, 0, second.output);
    assert.match(second.stdout, /Docker, Git, rclone and fuse3 are installed already/);
    assert.doesNotMatch(second.output, /Setting up|added ubuntu/, 'nothing installed, no group changed');
    // The compatibility file is written and the ready marker touched on every run: the same bytes.
    assert.deepEqual(changes(before, manifest(m.dir)), [COMPAT, 'var/lib/brindlex/ready'].sort());
    assert.equal(file(m.dir, COMPAT), COMPAT_TEXT);
    assert.equal(file(m.dir, 'var/lib/brindlex/ready'), '');

    // The same file as the setup page's command runs it on a self-managed server: through sudo
    // for the user who called sudo, as root for the user named; never for a user who is not there
    // or without root.
    writeFileSync(join(m.dir, 'opt/setup.sh'), SETUP);
    const users = inside(m.dir, 'useradd -m ana && useradd -m ben && SUDO_USER=ana bash /opt/setup.sh && bash /opt/setup.sh ben && ' +
      'SUDO_USER=ana bash /opt/setup.sh && id -nG ana && id -nG ben');
    assert.equal(users.status, 0, users.output);
    assert.match(users.stdout, /added ana to the group docker[^]*added ben to the group docker[^]*ana is in the group docker already/);
    assert.match(users.stdout, /^ana docker\nben docker\n$/m);
    for (const [command, message] of [['bash /opt/setup.sh nobody-here', /there is no user named nobody-here/],
      ['setpriv --reuid=ubuntu --regid=ubuntu --init-groups bash /opt/setup.sh', /this needs root: run it as: sudo bash \/opt\/setup\.sh/]]) {
      const r = inside(m.dir, command);
      assert.equal(r.status, 1, command + r.output);
      assert.match(r.stderr, message, command);
    }
  } finally {
    m.remove();
  }
});
