// A warm list_files through a bastion against `ssh -J` through a ControlMaster, side by side (the
// two alternate), with each link delayed by netem (half the round trip on each end of the link).
// The user's computer is a network namespace that reaches only the bastion
// (tests/support/testhost/netns.sh); the machine sits behind it.
//   sudo BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build BRINDLEX_BIN=$PWD/build/brindlex \
//     node bench/jump_bench.mjs [runs] [--rtt 40]
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chownSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStdioClient } from '../tests/e2e/lib/harness.mjs';
import { option, positional } from './remote_bench.mjs';

const runs = Number(positional()[0] ?? 20);
const rtt = Number(option('rtt', '40')); // 0: no delay (where the kernel has no netem)
const source = process.env.BRINDLEX_SOURCE_DIR;
const sh = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', ...opts });
const envOf = (path) => Object.fromEntries(readFileSync(path, 'utf8').split('\n').filter((l) => l.includes('='))
  .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

const work = mkdtempSync(join(tmpdir(), 'bx-jumpbench-'));
chmodSync(work, 0o755); // sshd reads the authorized keys there as the account
const up = sh('bash', [join(source, 'tests/support/testhost/matrix.sh'), 'up', process.env.BRINDLEX_BUILD_DIR]);
if (up.status !== 0) throw new Error(up.stderr);
const m = envOf(up.stdout.trim().split('\n').pop());
const net = sh('bash', [join(source, 'tests/support/testhost/netns.sh'), 'up', join(work, 'net'), m.USER_dash,
  `${m.KEY_ed25519}.pub`]);
if (net.status !== 0) throw new Error(net.stderr);
const n = envOf(net.stdout.trim().split('\n').pop());
const tag = readFileSync(join(work, 'net', 'tag'), 'utf8').trim();
// Half the round trip on each end of both links the command crosses.
if (rtt > 0) {
  for (const [ns, dev] of [['user', 'vuserbasn'], ['bastion', 'vbasnuser'], ['bastion', 'vbasnlabb'], ['lab', 'vlabbbasn']]) {
    const r = sh('ip', ['netns', 'exec', `bx${tag}-${ns}`, 'tc', 'qdisc', 'add', 'dev', dev, 'root', 'netem', 'delay',
      `${rtt / 2}ms`]);
    if (r.status !== 0) {
      sh('bash', [join(source, 'tests/support/testhost/netns.sh'), 'down', join(work, 'net')]);
      throw new Error(`netem is not available here (${r.stderr.trim()}); run with --rtt 0`);
    }
  }
}

const home = mkdtempSync(join(work, 'home-'));
mkdirSync(join(home, '.ssh'));
writeFileSync(join(home, '.ssh', 'id_ed25519'), readFileSync(m.KEY_ed25519), { mode: 0o600 });
writeFileSync(join(home, '.ssh', 'config'), `Host *\n  StrictHostKeyChecking accept-new\n`
  + `  UserKnownHostsFile ${home}/.ssh/known_hosts\n  User ${m.USER_dash}\n  IdentityFile ${home}/.ssh/id_ed25519\n`
  + `  ControlPath ${home}/cm-%C\nHost lab\n  HostName lab.internal\n  Port 2222\n  ProxyJump bastion\n`);
const dir = join(m.HOME_dash, `bx-bench-${process.pid}`);
mkdirSync(dir);
for (let i = 0; i < 30; i++) writeFileSync(join(dir, `f${i}`), 'x');
const { uid, gid } = statSync(m.HOME_dash);
chownSync(dir, uid, gid);

const inNs = (args) => ['netns', 'exec', n.NS_USER, ...args];
const ssh = (args) => sh('ip', inNs(['ssh', '-F', join(home, '.ssh', 'config'), ...args]), { env: { PATH: process.env.PATH, HOME: home } });
ssh(['-o', 'ControlMaster=yes', '-o', 'ControlPersist=600', '-fN', 'lab']);

let c;
try {
c = await startStdioClient({
  settings: { ssh_host: 'lab', ssh_port: 22, ssh_user: '', ssh_auth: { type: 'agent' }, repo_path: dir,
    pipelines_dir: 'p', output_dir: 'o', input_dir: 'i', registry_url: 'http://127.0.0.1:9', mcp_registered: false },
  command: 'ip', args: inNs([process.env.BRINDLEX_BIN, '--mcp-server']),
});
sh('cp', ['-a', `${home}/.ssh`, c.home]);
writeFileSync(join(c.home, '.ssh', 'config'), readFileSync(join(home, '.ssh', 'config'), 'utf8').replaceAll(home, c.home));
await c.call('list_files', { path: dir }); // warm

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [];
const theirs = [];
for (let i = 0; i < runs; i++) {
  let t = performance.now();
  const r = await c.call('list_files', { path: dir });
  ours.push(performance.now() - t);
  if (r.isError) throw new Error(r.text);
  t = performance.now();
  const s = ssh(['-o', 'ControlMaster=no', 'lab', `ls -la ${dir}`]);
  theirs.push(performance.now() - t);
  if (s.status !== 0) throw new Error(s.stderr);
}
console.log(`RTT ${rtt} ms per link, two links, ${runs} runs (median ms):`);
console.log(`  Brindlex list_files (warm):              ${median(ours).toFixed(1)}`);
console.log(`  ssh -J through a ControlMaster, ls -la:  ${median(theirs).toFixed(1)}`);
} finally {
  await c?.close();
  ssh(['-O', 'exit', 'lab']);
  sh('bash', [join(source, 'tests/support/testhost/netns.sh'), 'down', join(work, 'net')]);
  rmSync(dir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
