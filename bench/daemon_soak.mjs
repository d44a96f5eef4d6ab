// Many official MCP SDK clients on one HTTP daemon (the test-only daemon harness) against the real
// test host for a given time, every answer checked, with the daemon's resident memory and open
// descriptors sampled each minute; and, at the minutes asked for, 100 slow calls of which a quarter
// are cancelled by their client and a quarter lose their client altogether, the rest answered,
// with the descriptors counted before them and once they have settled (the pool may keep the
// sessions it opened for them, each a socket and a pipe: those are told apart and allowed).
//
//   scripts/build && (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build \
//     BRINDLEX_DAEMON_HARNESS=$PWD/build/tests/brindlex_daemon_harness \
//     node bench/daemon_soak.mjs [--clients 16] [--minutes 30] [--slow-at 1,29] [--env NAME=VALUE,...]
//
// The daemon runs as the program runs it; `--env MALLOC_ARENA_MAX=2` (say) changes its
// environment, `--wrap 'heaptrack -o /tmp/soak'` starts it under a tool (RSS is then the tool's
// and the daemon's together: read the tool's own figures instead).
//
// The calls each client makes in turn: list_files of a folder of 40 files, read_file of a small
// file, list_running_pipelines of 12 runs, get_workspace_info, ping. A slow call is
// check_build_status of an image whose build log is a fifo: its `tail` waits on the host until
// the bench writes a line into the fifo (an answered call) or the call is given up.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import {
  testHost, sshRun, remoteDir, removeRemoteDir, sshSettings, shellQuote, tempHome, removeHome,
} from '../tests/e2e/lib/harness.mjs';
import { Client } from '../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StreamableHTTPClientTransport } from '../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js';
import { option, remoteOn, check, count, makeRuns } from './remote_bench.mjs';

const CLIENTS = Number(option('clients', '16'));
const MINUTES = Number(option('minutes', '30'));
const SLOW_AT = option('slow-at', '1').split(',').filter(Boolean).map(Number);
const EXTRA_ENV = Object.fromEntries(option('env', '').split(',').filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
const WRAP = option('wrap', '').split(' ').filter(Boolean);
const SLOW_CALLS = 100;
const SLOW_WAVE = 10;  // side by side: the other clients keep channels of their own
const SETTLE_MS = 60_000;  // how long the descriptors may take to come back after a slow wave
const CALL_TIMEOUT_MS = 120_000;

const host = testHost();
const repo = remoteDir(host, 'soak');
const remote = remoteOn(host);

// What the calls read.
const FILES = 40;
const listed = `${repo}/listed`;
remote(`mkdir -p ${shellQuote(listed)} && cd ${shellQuote(listed)} && seq -f 'sample-%02g.bed' 1 ${FILES} | xargs touch`);
const notes = `${repo}/notes.txt`;
const notesText = Array.from({ length: 50 }, (_, i) => `note ${i}: ${'x'.repeat(i)}`).join('\n') + '\n';
remote(`cat > ${shellQuote(notes)}`, notesText);
const RUNS = 12;
makeRuns(remote, `${repo}/pipelines_output`, RUNS);
// One fifo build log per slow call (check_build_status finds it under the pipelines folder).
const slowDir = `${repo}/pipelines/slow`;
const slowTag = `soak${process.pid}x`;
const slowImage = (i) => `${slowTag}${i}`;
const slowLog = (i) => `${slowDir}/build_${slowImage(i)}.log`;
remote(`mkdir -p ${shellQuote(slowDir)} && cd ${shellQuote(slowDir)} && for i in $(seq 0 ${SLOW_CALLS - 1}); do ` +
  `mkfifo build_${slowTag}$i.log; done`);
// The slow calls' tails waiting on the host, and any process of theirs still there.
const onHost = (pattern) => Number(sshRun(host, `ps -u "$(id -u)" -o args= | grep -c -- ${shellQuote(pattern)} || true`).stdout.trim());
const slowTails = () => onHost(`^tail .*[b]uild_${slowTag}`);
const slowOnHost = () => onHost(`[b]uild_${slowTag}`);

// The daemon.
const home = tempHome(sshSettings(host, repo));
const port = 43000 + Math.floor(Math.random() * 4000);
const harnessArgs = ['--port', String(port)];
const command = WRAP.length ? WRAP[0] : process.env.BRINDLEX_DAEMON_HARNESS;
const args = WRAP.length ? [...WRAP.slice(1), process.env.BRINDLEX_DAEMON_HARNESS, ...harnessArgs] : harnessArgs;
const daemon = spawn(command, args, {
  env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', ...EXTRA_ENV },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const daemonExited = new Promise((resolve) => daemon.once('exit', resolve));
const lines = createInterface({ input: daemon.stdout })[Symbol.asyncIterator]();
let first = (await lines.next()).value;
while (WRAP.length && first !== undefined && !first.startsWith('{')) first = (await lines.next()).value;  // the tool's own lines
const info = JSON.parse(first);
if (!info.url) throw new Error(`the daemon did not start: ${JSON.stringify(info)}`);
// The harness itself, also under a wrapping tool (its child, or a grandchild).
function daemonPid() {
  if (!WRAP.length) return daemon.pid;
  const want = readFileSync(`/proc/${daemon.pid}/comm`, 'utf8').trim() === 'brindlex_daemon' ? daemon.pid : null;
  if (want) return want;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === process.env.BRINDLEX_DAEMON_HARNESS) return Number(pid);
    } catch { /* gone */ }
  }
  throw new Error('the daemon harness is not running');
}
const pid = daemonPid();
const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const descriptors = () => readdirSync(`/proc/${pid}/fd`).length;
// The daemon's descriptors: all of them, its connections to the host's sshd (the pool's sessions,
// at most a few) and its HTTP connections (held open as long as their clients keep them), told apart
// by the ports of each of its sockets.
function breakdown() {
  const kind = new Map();
  const daemonPort = Number(new URL(info.url).port);
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length <= 9) continue;
      if (parseInt(f[2].split(':')[1], 16) === Number(host.PORT)) kind.set(f[9], 'ssh');
      else if (parseInt(f[1].split(':')[1], 16) === daemonPort) kind.set(f[9], 'http');
    }
  }
  const out = { total: 0, ssh: 0, http: 0 };
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    out.total++;
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      const k = m && kind.get(m[1]);
      if (k) out[k]++;
    } catch { /* closed meanwhile */ }
  }
  // All but the pool's sessions, each a socket and a pipe's two ends: the HTTP connections count,
  // since a stream left open holds one.
  out.own = out.total - 3 * out.ssh;
  return out;
}
// The daemon's CPU time (user and system) in seconds; its clock ticks are 100 a second on Linux.
const cpuSeconds = () => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
const shown = (d) => `${d.total} (${d.ssh} to sshd, ${d.http} HTTP)`;

async function connect(name) {
  const transport = new StreamableHTTPClientTransport(new URL(info.url), {
    requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
  });
  const client = new Client({ name, version: '1.0.0' });
  client.onerror = () => {};  // a stream the daemon ends, or one a dropped client cut
  await client.connect(transport);
  return { client, transport };
}
async function call(client, name, args, options = {}) {
  const r = await client.callTool({ name, arguments: args }, undefined,
    { timeout: CALL_TIMEOUT_MS, maxTotalTimeout: CALL_TIMEOUT_MS, ...options });
  check(r.content.length === 1 && r.content[0].type === 'text', `${name}: ${JSON.stringify(r.content).slice(0, 200)}`);
  return { text: r.content[0].text, isError: r.isError === true };
}

// The steady mix, each answer checked.
const mix = [
  ['list_files', { path: listed }, (r) => !r.isError && count(r.text, 'sample-') === FILES && r.text.includes('sample-40.bed')],
  ['read_file', { path: notes }, (r) => !r.isError && r.text === notesText.trimEnd()],  // read_file trims the end
  ['list_running_pipelines', {}, (r) => !r.isError && r.text.startsWith(`Pipeline runs (${RUNS}):`) &&
    count(r.text, '[COMPLETED]') === 4 && count(r.text, '[FAILED]') === 4 && count(r.text, '[STOPPED]') === 4],
  ['get_workspace_info', {}, (r) => !r.isError && r.text.includes(`- Base path (repo_path): ${repo}\n`)],
];
let stopping = false;
let calls = 0;
let latencies = [];
let failures = 0;
async function steady(index) {
  const { client } = await connect(`soak-${index}`);
  for (let n = index; !stopping; n++) {
    const t0 = process.hrtime.bigint();
    if (n % (mix.length + 1) === mix.length) {
      const pong = await client.ping();
      check(JSON.stringify(pong) === '{}', `ping: ${JSON.stringify(pong)}`);
    } else {
      const [name, callArgs, right] = mix[n % (mix.length + 1)];
      const r = await call(client, name, callArgs);
      if (!right(r)) {
        failures++;
        throw new Error(`wrong answer from ${name}: ${r.text.slice(0, 400)}`);
      }
    }
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    calls++;
  }
  await client.close();
}

// 100 slow calls in waves: of each four, two answered, one cancelled (its client goes on), one
// whose client drops (its connections close, no DELETE).
const waitFor = async (fn, ms) => {
  const deadline = Date.now() + ms;
  while (!(await fn()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 250));
  return fn();
};
async function slowCalls(steadyClient) {
  const before = breakdown();
  let peak = before.total;
  for (let wave = 0; wave < SLOW_CALLS; wave += SLOW_WAVE) {
    const answered = [];
    const cancels = [];
    const drops = [];
    for (let i = wave; i < wave + SLOW_WAVE; i++) {
      const args = { image_name: slowImage(i) };
      if (i % 4 < 2) {
        answered.push([i, call(steadyClient, 'check_build_status', args)]);
      } else if (i % 4 === 2) {
        const controller = new AbortController();
        const p = call(steadyClient, 'check_build_status', args, { signal: controller.signal }).then(
          () => { throw new Error('a cancelled call was answered'); }, () => null);
        cancels.push([controller, p]);
      } else {
        const { client, transport } = await connect(`soak-drop-${i}`);
        const p = call(client, 'check_build_status', args).then(
          () => { throw new Error('a dropped call was answered'); }, () => null);
        drops.push([transport, p]);
      }
    }
    // Every call's tail waits on its fifo before any is let go.
    check(await waitFor(() => slowTails() === SLOW_WAVE, 60_000), `${slowTails()} slow tails on the host`);
    peak = Math.max(peak, descriptors());
    for (const [controller] of cancels) controller.abort('the bench gives up');
    for (const [transport] of drops) await transport.close();
    remote(answered.map(([i]) => `printf 'slow line %s\\n' ${i} > ${shellQuote(slowLog(i))}`).join('; '));
    for (const [i, p] of answered) {
      const r = await p;
      check(r.isError && r.text.startsWith(`Build failed.\n\nBuild log:\nslow line ${i}\n`), r.text.slice(0, 200));
    }
    await Promise.all([...cancels, ...drops].map(([, p]) => p));
    check(await waitFor(() => slowOnHost() === 0, 30_000), `${slowOnHost()} slow commands left on the host`);
  }
  // The pool may keep the sessions it opened meanwhile.
  const t0 = Date.now();
  const settled = await waitFor(() => breakdown().own <= before.own, SETTLE_MS);
  return { before, peak, after: breakdown(), settledMs: settled ? Date.now() - t0 : null };
}

const table = [];
const started = Date.now();
let last = { calls: 0, cpu: 0 };
const sample = (minute) => {
  const sorted = latencies.sort((a, b) => a - b);
  const q = (f) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * f))] : NaN);
  const cpu = cpuSeconds();
  // CPU per call over the minute (the slow calls' minute counts them too).
  const perCall = calls > last.calls ? ((cpu - last.cpu) * 1e6) / (calls - last.calls) : NaN;
  const row = { minute, calls, rss: rssMiB(), fds: descriptors(), p50: q(0.5), p99: q(0.99), perCall };
  last = { calls, cpu };
  latencies = [];
  table.push(row);
  console.log(`minute ${String(minute).padStart(2)}: ${String(calls).padStart(9)} calls, ` +
    `RSS ${row.rss.toFixed(1)} MiB, ${row.fds} descriptors, latency p50 ${row.p50.toFixed(2)} ms p99 ${row.p99.toFixed(2)} ms, ` +
    `daemon CPU ${row.perCall.toFixed(0)} µs a call`);
};
console.log(`${CLIENTS} clients on ${info.url}, daemon pid ${pid}, ${MINUTES} minutes; at start: ` +
  `RSS ${rssMiB().toFixed(1)} MiB, ${descriptors()} descriptors`);
const workers = Array.from({ length: CLIENTS }, (_, i) => steady(i));
const worked = Promise.all(workers);
let broken = null;
worked.catch((e) => { broken = e; });
const slowRuns = [];
const { client: slowClient } = await connect('soak-slow');
for (let minute = 1; minute <= MINUTES && !broken; minute++) {
  await Promise.race([new Promise((r) => setTimeout(r, started + minute * 60_000 - Date.now())), worked.catch(() => {})]);
  if (broken) break;
  sample(minute);
  if (SLOW_AT.includes(minute)) {
    const r = await slowCalls(slowClient);
    slowRuns.push({ minute, ...r });
    console.log(`  slow calls at minute ${minute}: descriptors ${shown(r.before)} before, ${r.peak} at most, ` +
      `${shown(r.after)} after ` +
      (r.settledMs === null ? `(not back within ${SETTLE_MS / 1000} s)` : `(back after ${r.settledMs} ms)`));
  }
}
stopping = true;
await worked.catch(() => {});
await slowClient.close();

console.log('\n| minute | calls | RSS (MiB) | descriptors | p50 (ms) | p99 (ms) | daemon CPU a call (µs) |\n|---|---|---|---|---|---|---|');
for (const r of table) {
  console.log(`| ${r.minute} | ${r.calls} | ${r.rss.toFixed(1)} | ${r.fds} | ${r.p50.toFixed(2)} | ${r.p99.toFixed(2)} | ${r.perCall.toFixed(0)} |`);
}
for (const r of slowRuns) {
  console.log(`slow calls at minute ${r.minute} (${SLOW_CALLS}: ${SLOW_CALLS / 2} answered, ${SLOW_CALLS / 4} cancelled, ` +
    `${SLOW_CALLS / 4} dropped): descriptors ${shown(r.before)} -> ${shown(r.after)}, at most ${r.peak}`);
}
const left = slowOnHost();
console.log(`${calls} calls${failures ? `, ${failures} WRONG` : ', every answer right'}; ` +
  `${left} slow commands left on the host`);

daemon.stdin.end('quit\n');
await daemonExited;
removeHome(home);
removeRemoteDir(host, repo);
if (broken) {
  console.error(broken);
  process.exitCode = 1;
}
