// What the Node benchmarks of remote paths share: the round-trip times asked for (`--rtt 0,40,100`,
// in ms; 0 is loopback), a latency relay in front of the test host's sshd for each other one
// (build/bench/brindlex_latency_relay, built with the bench target) holding every chunk half the
// round trip in each direction, and an OpenSSH ControlMaster through the same port, so that
// Brindlex and `ssh` go the same way.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { sshRun, shellQuote } from '../tests/e2e/lib/harness.mjs';

// The value after `--name`, or `fallback`.
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? fallback : process.argv[i + 1];
}

// The arguments that are neither `--name` nor its value.
export function positional() {
  const out = [];
  for (let i = 2; i < process.argv.length; i++) {
    if (process.argv[i].startsWith('--')) i++;
    else out.push(process.argv[i]);
  }
  return out;
}

export const rtts = () => option('rtt', '0').split(',').filter(Boolean).map(Number);

// `host` as reached through a relay at `rttMs` (itself at 0), and how to stop the relay.
async function relayed(host, rttMs) {
  if (rttMs === 0) return { host, stop: async () => {} };
  const child = spawn(join(process.env.BRINDLEX_BUILD_DIR, 'bench/brindlex_latency_relay'),
    ['0', String(host.PORT), String(rttMs / 2)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  const line = await Promise.race([once(createInterface({ input: child.stdout }), 'line').then(([l]) => l),
    exited.then(([code]) => { throw new Error(`the latency relay ended (${code}): is the bench target built?`); })]);
  return {
    host: { ...host, PORT: line.trim() },
    stop: async () => { child.kill('SIGTERM'); await exited; },
  };
}

// A ControlMaster to `host`, connected before any timing; run() times one command through it.
function controlMaster(host) {
  const control = join(tmpdir(), `brindlex-bench-${randomBytes(4).toString('hex')}`);
  const args = ['-i', host.KEY, '-p', String(host.PORT), '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-o', `ControlPath=${control}`];
  const dest = `${host.ACCOUNT_USER}@${host.HOST}`;
  const started = spawnSync('ssh', [...args, '-o', 'ControlMaster=yes', '-o', 'ControlPersist=yes', '-fN', dest]);
  if (started.status !== 0) throw new Error(`the ControlMaster did not start: ${started.stderr}`);
  return {
    args,
    dest,
    run: (command, options) => runThrough(args, dest, command, options),
    close() { spawnSync('ssh', [...args, '-O', 'exit', dest], { stdio: 'ignore' }); },
  };
}

// { seconds, out }: one command through a ControlMaster's socket, its output (none with `discard`),
// or it throws; `input` goes to its stdin.
export function runThrough(args, dest, command, { discard = false, input } = {}) {
  const t0 = process.hrtime.bigint();
  const c = spawnSync('ssh', [...args, dest, command],
    { maxBuffer: 1 << 30, input, stdio: [input === undefined ? 'ignore' : 'pipe', discard ? 'ignore' : 'pipe', 'pipe'] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (c.status !== 0) throw new Error(`${command}: ${c.stderr}`);
  return { seconds, out: c.stdout };
}

// One link per round-trip time asked for: { rtt, host (its PORT the relay's), ssh: the
// ControlMaster }; close() ends them all.
export async function links(host) {
  const made = [];
  for (const rtt of rtts()) {
    const r = await relayed(host, rtt);
    made.push({ rtt, host: r.host, ssh: controlMaster(r.host), stopRelay: r.stop });
  }
  return {
    links: made,
    async close() {
      for (const l of made) {
        l.ssh.close();
        await l.stopRelay();
      }
    },
  };
}

// Rows "| what | work | RTT | Brindlex | OpenSSH | ratio |" of medians (in seconds), printed together at the end.
export class Table {
  rows = [];
  add(what, work, rtt, mine, theirs, theirsLabel) {
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    const a = median(mine), b = median(theirs);
    const row = `| ${what} | ${work} | ${rtt} ms | ${(a * 1000).toFixed(1)} ms | ${(b * 1000).toFixed(1)} ms (${theirsLabel}) | ${(a / b).toFixed(2)}x |`;
    this.rows.push(row);
    console.log(row);
  }
  print(note) {
    console.log(`\n${note}\n| what | work | RTT | Brindlex | OpenSSH | ratio |\n|---|---|---|---|---|---|`);
    for (const r of this.rows) console.log(r);
  }
}

// A command on the test host as its account: its output, or an error naming it.
export function remoteOn(host) {
  return (command, input) => {
    const r = sshRun(host, command, { input });
    if (r.code !== 0) throw new Error(`${command}: ${r.stderr}`);
    return r.stdout;
  };
}

export function check(ok, what) {
  if (!ok) throw new Error(`wrong answer: ${what}`);
}

export const count = (text, what) => text.split(what).length - 1;

// `n` runs under the output folder `out`, each with its marker and a log whose last line makes
// run i COMPLETED (i % 3 == 0), FAILED (1) or STOPPED (2).
export function makeRuns(remote, out, n) {
  remote(`mkdir -p ${shellQuote(out)} && cd ${shellQuote(out)} && for i in $(seq 1 ${n}); do r=run-$i; mkdir -p $r; ` +
    `printf '{"run_name":"%s","image_name":"brindlex-p:1","container_name":"%s-run","started_at":"t%s"}' ` +
    `$r $r $i > $r/.brindlex-run.json; case $((i % 3)) in 0) l='3 of 3 steps (100%) done';; 1) l='Error in rule x';; ` +
    `*) l='rule y:';; esac; printf 'Building DAG of jobs...\\nline two\\n%s\\n' "$l" > $r/pipeline.log; done`);
}
