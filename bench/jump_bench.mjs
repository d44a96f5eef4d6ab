// A warm list_files through a bastion against `ssh -J` through a ControlMaster, side by side (the
// two alternate). Each link runs through a latency relay (bench/latency_relay_main.cpp: every chunk
// held half the round trip each way; this kernel has no netem): the user's computer reaches the
// bastion through one relay, and the bastion reaches the machine through another, so a command's
// round trip crosses both. Bastion and machine are the test host's stock sshd
// (tests/support/testhost/matrix.sh), reached at each relay's port.
//   cmake --build build --target brindlex_latency_relay
//   sudo BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build BRINDLEX_BIN=$PWD/build/brindlex \
//     node bench/jump_bench.mjs [runs] [--rtt 40]
import { spawn, spawnSync } from 'node:child_process';
import { chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startStdioClient } from '../tests/e2e/lib/harness.mjs';
import { option, positional } from './remote_bench.mjs';

const runs = Number(positional()[0] ?? 20);
const rtt = Number(option('rtt', '40')); // per link
const source = process.env.BRINDLEX_SOURCE_DIR;
const build = process.env.BRINDLEX_BUILD_DIR;
const sh = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', ...opts });
const envOf = (path) => Object.fromEntries(readFileSync(path, 'utf8').split('\n').filter((l) => l.includes('='))
  .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

// A relay to 127.0.0.1:port holding each chunk rtt/2 each way; resolves to its port and process.
async function relay(port) {
  const child = spawn(join(build, 'bench', 'brindlex_latency_relay'), ['0', String(port), String(rtt / 2)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const { value } = await createInterface({ input: child.stdout })[Symbol.asyncIterator]().next();
  if (!value) throw new Error('the latency relay did not start');
  return { port: Number(value), child };
}

const up = sh('bash', [join(source, 'tests/support/testhost/matrix.sh'), 'up', build]);
if (up.status !== 0) throw new Error(up.stderr);
const m = envOf(up.stdout.trim().split('\n').pop());
const toBastion = await relay(Number(m.PORT_defaults));
const toLab = await relay(Number(m.PORT_defaults));

const work = mkdtempSync(join(tmpdir(), 'bx-jumpbench-'));
const home = mkdtempSync(join(work, 'home-'));
mkdirSync(join(home, '.ssh'));
writeFileSync(join(home, '.ssh', 'id_ed25519'), readFileSync(m.KEY_ed25519), { mode: 0o600 });
writeFileSync(join(home, '.ssh', 'config'), `Host *\n  StrictHostKeyChecking accept-new\n`
  + `  UserKnownHostsFile ${home}/.ssh/known_hosts\n  User ${m.USER_dash}\n  IdentityFile ${home}/.ssh/id_ed25519\n`
  + `  IdentitiesOnly yes\n  ControlPath ${home}/cm-%C\n`
  + `Host bastion\n  HostName 127.0.0.1\n  Port ${toBastion.port}\n`
  + `Host lab\n  HostName 127.0.0.1\n  Port ${toLab.port}\n  ProxyJump bastion\n`);
const dir = join(m.HOME_dash, `bx-bench-${process.pid}`);
mkdirSync(dir);
for (let i = 0; i < 30; i++) writeFileSync(join(dir, `f${i}`), 'x');
const { uid, gid } = statSync(m.HOME_dash);
chownSync(dir, uid, gid);

const sshEnv = { PATH: process.env.PATH, HOME: home };
const ssh = (args) => sh('ssh', ['-F', join(home, '.ssh', 'config'), ...args], { env: sshEnv });
const master = ssh(['-o', 'ControlMaster=yes', '-o', 'ControlPersist=600', '-fN', 'lab']);
if (master.status !== 0) throw new Error(master.stderr);

let c;
try {
  c = await startStdioClient({
    settings: { ssh_host: 'lab', ssh_port: 22, ssh_user: '', ssh_auth: { type: 'agent' }, repo_path: dir,
      pipelines_dir: 'p', output_dir: 'o', input_dir: 'i', registry_url: 'http://127.0.0.1:9', mcp_registered: false },
  });
  sh('cp', ['-a', `${home}/.ssh`, c.home]);
  writeFileSync(join(c.home, '.ssh', 'config'), readFileSync(join(home, '.ssh', 'config'), 'utf8').replaceAll(home, c.home));
  const warm = await c.call('list_files', { path: dir });
  if (warm.isError) throw new Error(warm.text);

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
  console.log(`RTT ${rtt} ms per link, two links (one round trip: ${2 * rtt} ms), ${runs} runs (median ms):`);
  console.log(`  Brindlex list_files (warm):              ${median(ours).toFixed(1)}`);
  console.log(`  ssh -J through a ControlMaster, ls -la:  ${median(theirs).toFixed(1)}`);
} finally {
  await c?.close();
  ssh(['-O', 'exit', 'lab']);
  toBastion.child.kill();
  toLab.child.kill();
  rmSync(dir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
