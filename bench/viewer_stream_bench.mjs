// Streams a large file of the SSH test host through the viewer's /file route, in consecutive
// 8 MiB ranges (as a plugin reads it) and as one GET without Range (the Download button), and
// compares with `ssh cat` through a ControlMaster socket on the same host, in the same run, at
// each round-trip time asked for (both through the same latency relay; 0 is loopback without one).
// Reports throughput and the viewer process's peak memory growth for each way of reading.
// Then, on a file far larger than the viewer may hold (at least 1 GiB, sparse after its first
// MiB): a client reading one GET at 1 MiB/s (the viewer's memory growth each second), and GETs
// given up after 32 MiB and after a 3 s stall (how soon the host's dd commands end).
//
//   cmake --build build --target brindlex_viewer_harness
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build \
//     BRINDLEX_VIEWER_HARNESS=build/tests/brindlex_viewer_harness \
//     [BRINDLEX_VIEWER_HARNESS_BEFORE=path/to/an/older/brindlex_viewer_harness] \
//     node bench/viewer_stream_bench.mjs [MiB] [rounds] [--rtt 0,40,100] [--slow-seconds 20]
// (cmake --build build --target bench first when --rtt names more than 0.)
// With BRINDLEX_VIEWER_HARNESS_BEFORE, an older build is measured in the same rounds, so that a
// change is judged on one machine load.
// BRINDLEX_BENCH_CIPHER=aes128-ctr (any cipher name of OpenSSH) reads from a private sshd of the
// test host that offers only that cipher, so the viewer and `ssh cat` both use it.
//   tests/support/testhost/testhost.sh down build
import { execFile, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { testHost, sshRun, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings } from '../tests/e2e/lib/harness.mjs';
import { startViewerHarness } from '../tests/e2e/lib/viewer_browser.mjs';
import { links, option, positional } from './remote_bench.mjs';

const MIB = 1024 * 1024;
const sizeMiB = Number(positional()[0] ?? 256);
const rounds = Number(positional()[1] ?? 3);
const PIECE = 8 * MIB;

function rssKiB(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

const script = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/testhost.sh');
// A private sshd started as the test host starts one, then again with a Ciphers line in front.
function cipherServer(cipher) {
  const started = spawnSync('bash', [script, 'sshd-start', process.env.BRINDLEX_BUILD_DIR], { encoding: 'utf8' });
  if (started.status !== 0) throw new Error(started.stderr);
  const [sshdDir, port] = started.stdout.trim().split('\n').pop().split(' ');
  process.kill(Number(readFileSync(join(sshdDir, 'sshd.pid'), 'utf8')), 'SIGTERM');
  const config = join(sshdDir, 'sshd_config.cipher');
  writeFileSync(config, `Ciphers ${cipher}\n${readFileSync(join(sshdDir, 'sshd_config'), 'utf8')}`);
  for (let tries = 0; ; tries++) {
    const run = spawnSync('bash', [script, 'sshd-run', config, join(sshdDir, 'sshd.log'), join(sshdDir, 'sshd.pid')]);
    if (run.status === 0) break;
    // The port is taken until the stopped server has let go of it.
    if (run.status !== 2 || tries > 50) throw new Error(`sshd with Ciphers ${cipher} did not start (see ${sshdDir}/sshd.log)`);
    spawnSync('sleep', ['0.1']);
  }
  return { dir: sshdDir, port };
}
const cipher = process.env.BRINDLEX_BENCH_CIPHER;
const shared = testHost();
const server = cipher ? cipherServer(cipher) : null;
const host = server ? { ...shared, PORT: server.port } : shared;
if (cipher) console.log(`cipher: ${cipher} only (sshd on port ${host.PORT})`);
const dir = remoteDir(host, 'viewer-bench');
const file = `${dir}/big.bin`;
let r = sshRun(host, `head -c ${sizeMiB * MIB} /dev/urandom > ${file}`);
if (r.code !== 0) throw new Error(r.stderr);
const size = sizeMiB * MIB;
// The big file: random in its first MiB, which the reads below check, and a hole after it.
const bigMiB = Math.max(1024, sizeMiB);
const bigSize = bigMiB * MIB;
const bigFile = `${dir}/huge.bin`;
r = sshRun(host, `head -c ${MIB} /dev/urandom > ${bigFile} && truncate -s ${bigSize} ${bigFile} && head -c ${MIB} ${bigFile} | sha256sum`);
if (r.code !== 0) throw new Error(r.stderr);
const bigHead = r.stdout.split(' ')[0];
// Each viewer's GET of the big file has a path of its own (a hard link), so that a dd left over
// from one is never taken for another's.
const bigReads = ['slow', 'gone', 'stall'];
let viewerCount = 0;

// Raw: ssh cat through the link's ControlMaster socket, its output dropped.
const rawOnce = (link) => link.ssh.run(`cat ${file}`, { discard: true }).seconds;

// Viewer: the harness shows the file as a remote file through the link; the client trades the
// token for the cookie.
async function startViewer(binary, link) {
  const home = tempHome(sshSettings(link.host, dir));
  process.env.BRINDLEX_VIEWER_HARNESS = binary;
  const harness = startViewerHarness(home);
  const big = Object.fromEntries(bigReads.map((k) => [k, `${dir}/huge-${viewerCount}-${k}.bin`]));
  viewerCount++;
  const linked = sshRun(host, Object.values(big).map((p) => `ln ${bigFile} ${p}`).join(' && '));
  if (linked.code !== 0) throw new Error(linked.stderr);
  const shown = await harness.show({ remote: [{ name: 'big.bin', remote_path: file, size, mime: 'application/octet-stream' },
    ...bigReads.map((k) => ({ name: `${k}.bin`, remote_path: big[k], size: bigSize, mime: 'application/octet-stream' }))] });
  if (!shown.url) throw new Error(shown.error);
  const traded = await fetch(shown.open, { redirect: 'manual' });
  const cookie = traded.headers.get('set-cookie').split(';')[0];
  // node:http on one kept-alive connection, counting the bytes as they come: fetch's arrayBuffer
  // costs the client more than the viewer spends on a piece.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return { home, harness, shown, cookie, agent, big, pid: shown.pid, label: `${binary}, RTT ${link.rtt} ms` };
}
function getRange(v, range) {
  return new Promise((resolve, reject) => {
    http.get(`${v.shown.url}/file/big.bin`, { agent: v.agent, headers: { Cookie: v.cookie, Range: range } }, (res) => {
      let got = 0;
      res.on('data', (chunk) => { got += chunk.length; });
      res.on('end', () => resolve({ status: res.statusCode, got }));
      res.on('error', reject);
    }).on('error', reject);
  });
}
async function rangedOnce(v) {
  const t0 = process.hrtime.bigint();
  let at = 0;
  while (at < size) {
    const answer = await getRange(v, `bytes=${at}-${at + PIECE - 1}`);
    if (answer.status !== 206) throw new Error(`status ${answer.status}`);
    if (answer.got === 0) throw new Error('empty piece');
    at += answer.got;
  }
  return Number(process.hrtime.bigint() - t0) / 1e9;
}
// The whole file in one answer, read as it arrives and dropped.
async function wholeOnce(v) {
  const t0 = process.hrtime.bigint();
  const answer = await fetch(`${v.shown.url}/file/big.bin`, { headers: { Cookie: v.cookie } });
  if (answer.status !== 200 || Number(answer.headers.get('content-length')) !== size) {
    throw new Error(`status ${answer.status}, content-length ${answer.headers.get('content-length')}`);
  }
  let got = 0;
  for await (const piece of answer.body) got += piece.byteLength;
  if (got !== size) throw new Error(`${got} of ${size} bytes`);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// Peak RSS growth over `fn`: the kernel's high-water mark, reset to the current RSS first.
async function peakGrowth(v, fn) {
  writeFileSync(`/proc/${v.pid}/clear_refs`, '5');
  const before = rssKiB(v.pid, 'VmRSS');
  const value = await fn(v);
  return { value, before, growth: rssKiB(v.pid, 'VmHWM') - before };
}

const made = await links(host);
const viewers = [];
for (const link of made.links) {
  const mine = [await startViewer(process.env.BRINDLEX_VIEWER_HARNESS, link)];
  if (process.env.BRINDLEX_VIEWER_HARNESS_BEFORE) mine.push(await startViewer(process.env.BRINDLEX_VIEWER_HARNESS_BEFORE, link));
  for (const v of mine) {
    await rangedOnce(v);  // warm: the SSH sessions to the host are made once
    await wholeOnce(v);
    v.results = [];
    v.growth = { ranged: 0, whole: 0 };
    v.baseline = rssKiB(v.pid, 'VmRSS');
  }
  for (let i = 0; i < rounds; i++) {
    const raw = rawOnce(link);
    for (const v of mine) {
      const ranged = await peakGrowth(v, rangedOnce);
      const whole = await peakGrowth(v, wholeOnce);
      v.growth.ranged = Math.max(v.growth.ranged, ranged.growth);
      v.growth.whole = Math.max(v.growth.whole, whole.growth);
      v.results.push({ raw, ranged: ranged.value, whole: whole.value });
    }
  }
  viewers.push(...mine);
}

const mbps = (s) => (sizeMiB / s).toFixed(1);
const line = (x, k) => `${mbps(x[k])} MiB/s (${x[k].toFixed(2)} s, ${(x.raw / x[k] * 100).toFixed(0)} % of ssh cat)`;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
for (const v of viewers) {
  console.log(v.label);
  for (const [i, x] of v.results.entries()) {
    console.log(`  round ${i + 1}: ssh cat ${mbps(x.raw)} MiB/s (${x.raw.toFixed(2)} s), ranges ${line(x, 'ranged')}, whole GET ${line(x, 'whole')}`);
  }
  const best = (k) => Math.min(...v.results.map((x) => x[k]));
  const bestOf = { raw: best('raw'), ranged: best('ranged'), whole: best('whole') };
  console.log(`  best: ssh cat ${mbps(bestOf.raw)} MiB/s, ranges ${line(bestOf, 'ranged')}, whole GET ${line(bestOf, 'whole')}`);
  // Each round's own fraction of that round's ssh cat, as the machine's load moves under both.
  const share = (k) => median(v.results.map((x) => x.raw / x[k] * 100)).toFixed(0);
  console.log(`  median of the rounds: ranges ${share('ranged')} % of ssh cat, whole GET ${share('whole')} % of ssh cat`);
  console.log(`  viewer RSS ${(v.baseline / 1024).toFixed(1)} MiB at the start; peak growth: ranges ${(v.growth.ranged / 1024).toFixed(1)} MiB, ` +
    `whole GET ${(v.growth.whole / 1024).toFixed(1)} MiB`);
}

// ---- the big file: a slow client's memory, and abandoned streams -----------------------------
const SLOW_RATE = MIB;       // bytes a second
const SLOW_SECONDS = Number(option('slow-seconds', 20));
const GROWTH_TARGET = 64 * MIB;
const GONE_TARGET_MS = 1000;
const GONE_LIMIT_MS = 30_000;
const POLL_MS = 20;

// One GET without Range of the viewer's `kind` read of the big file, on a connection of its own.
function openBig(v, kind) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${v.shown.url}/file/${kind}.bin`, { agent: false, headers: { Cookie: v.cookie } }, (res) => {
      res.on('error', () => {});  // the aborts below
      if (res.statusCode !== 200 || Number(res.headers['content-length']) !== bigSize) {
        reject(new Error(`${kind}: status ${res.statusCode}, content-length ${res.headers['content-length']}`));
        return;
      }
      resolve({ req, res });
    });
    req.on('error', (e) => reject(e));
  });
}

// Counts what `res` brings and keeps its first MiB. `reached` resolves, the stream paused, once
// `limit` bytes came; onData runs after each chunk before that (the caller's own pacing).
function counter(res, { limit = Infinity, onData = () => {} } = {}) {
  const c = { got: 0, head: [], headBytes: 0 };
  c.reached = new Promise((resolve, reject) => {
    res.on('data', (chunk) => {
      if (c.headBytes < MIB) { c.head.push(chunk); c.headBytes += chunk.length; }
      c.got += chunk.length;
      if (c.got >= limit) { res.pause(); resolve(); } else onData();
    });
    res.on('end', () => reject(new Error(`the body ended after ${c.got} bytes`)));
    res.on('aborted', () => reject(new Error(`the body was cut after ${c.got} bytes`)));
  });
  c.checkHead = () => {
    const head = Buffer.concat(c.head).subarray(0, MIB);
    if (head.length < MIB || createHash('sha256').update(head).digest('hex') !== bigHead) {
      throw new Error('the first MiB read through the viewer differs from the file\'s');
    }
  };
  return c;
}

// pgrep -f for a dd reading `path` (the pattern's first letter bracketed, so that no shell whose
// command line holds the pattern matches it).
const ddPattern = (path) => `^([^ ]*/)?[d]d .*if=${path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
const ddRunning = (path) => new Promise((resolve, reject) => {
  execFile('pgrep', ['-f', ddPattern(path)], (e) => (!e ? resolve(true) : e.code === 1 ? resolve(false) : reject(e)));
});
// Destroys the GET's socket; the milliseconds until no dd reads `path` any more, or null after
// GONE_LIMIT_MS. While the lanes still flow, each is between two of its dd now and then, and
// all may be at once: so the destroy waits (up to 1 s) until pgrep sees one (`running`: it
// did), and a look that finds none counts only when one POLL_MS later finds none either.
async function destroyAndWait(req, path) {
  let running = await ddRunning(path);
  for (const t = performance.now(); !running && performance.now() - t < 1000; running = await ddRunning(path)) await sleep(POLL_MS);
  const t0 = performance.now();
  req.destroy();
  for (;;) {
    if (!(await ddRunning(path))) {
      const ms = performance.now() - t0;
      await sleep(POLL_MS);
      if (!(await ddRunning(path))) return { running, ms };
    }
    if (performance.now() - t0 > GONE_LIMIT_MS) return { running, ms: null };
    await sleep(POLL_MS);
  }
}
const goneText = ({ running, ms }) => (ms === null ? `dd still there after ${GONE_LIMIT_MS / 1000} s (timeout)`
  : `dd gone in ${ms.toFixed(0)} ms${ms <= GONE_TARGET_MS ? '' : ' (over 1 s)'}`) + (running ? '' : ' (pgrep saw no dd in the 1 s before the destroy)');
const mib = (kib) => (kib / 1024).toFixed(1);

function resetPeak(v) {
  writeFileSync(`/proc/${v.pid}/clear_refs`, '5');
  return rssKiB(v.pid, 'VmRSS');
}

// Reads the GET at SLOW_RATE, pausing whenever it runs ahead, for SLOW_SECONDS, sampling the
// viewer's RSS and peak each second (KiB over what it was before the request).
async function slowClient(v) {
  const before = resetPeak(v);
  const t0 = performance.now();
  const { req, res } = await openBig(v, 'slow');
  let timer = null;
  let stopped = false;
  const c = counter(res, {
    onData: () => {
      const ahead = (c.got / SLOW_RATE) * 1000 - (performance.now() - t0);
      if (ahead > 0 && !timer) {
        res.pause();
        timer = setTimeout(() => { timer = null; if (!stopped) res.resume(); }, ahead);
      }
    },
  });
  c.reached.catch((e) => { c.failed = e; });
  const samples = [];
  for (let s = 1; s <= SLOW_SECONDS; s++) {
    await sleep(t0 + s * 1000 - performance.now());
    samples.push({ rss: rssKiB(v.pid, 'VmRSS') - before, peak: rssKiB(v.pid, 'VmHWM') - before });
  }
  stopped = true;
  clearTimeout(timer);
  res.pause();
  if (c.failed) throw c.failed;
  c.checkHead();
  const gone = await destroyAndWait(req, v.big.slow);
  return { before, samples, got: c.got, gone };
}

// Reads `first` bytes as fast as they come, waits `stallMs` reading nothing, then goes away.
async function abandoned(v, kind, first, stallMs) {
  const before = resetPeak(v);
  const { req, res } = await openBig(v, kind);
  const c = counter(res, { limit: first });
  await c.reached;
  c.checkHead();
  if (stallMs) await sleep(stallMs);
  const gone = await destroyAndWait(req, v.big[kind]);
  return { ...gone, peak: rssKiB(v.pid, 'VmHWM') - before };
}

console.log(`\nslow client and abandoned streams: a ${bigMiB} MiB file (sparse after its first MiB), one GET without Range; ` +
  `targets: RSS growth <= ${GROWTH_TARGET / MIB} MiB, the host's dd gone within ${GONE_TARGET_MS / 1000} s`);
for (const v of viewers) {
  console.log(v.label);
  const slow = await slowClient(v);
  const last = slow.samples.at(-1).peak;
  const late = SLOW_SECONDS - Math.floor(SLOW_SECONDS / 2);  // the second half's seconds
  const gained = last - slow.samples[SLOW_SECONDS - late - 1].peak;
  const settled = slow.samples.findIndex((x) => x.peak >= last - 1024) + 1;
  console.log(`  slow client at ${SLOW_RATE / MIB} MiB/s: ${(slow.got / MIB).toFixed(1)} MiB read in ${SLOW_SECONDS} s, ` +
    `first MiB as on the host; viewer RSS ${mib(slow.before)} MiB before the request`);
  console.log(`    growth each second, now/peak (MiB): ${slow.samples.map((x, i) => `${i + 1}s ${mib(x.rss)}/${mib(x.peak)}`).join(', ')}`);
  // The peak levels off when it gains less than 2 MiB over the second half of the read.
  console.log(`    peak growth ${mib(last)} MiB (${last * 1024 <= GROWTH_TARGET ? 'within' : 'OVER'} ${GROWTH_TARGET / MIB} MiB); ` +
    (gained < 2048 ? `levels off: within 1 MiB of it from ${settled} s, +${mib(gained)} MiB over the last ${late} s`
      : `still growing: +${mib(gained)} MiB over the last ${late} s (${(gained / late).toFixed(0)} KiB/s)`));
  console.log(`    aborted: ${goneText(slow.gone)}`);
  const gone = await abandoned(v, 'gone', 32 * MIB, 0);
  console.log(`  abandoned after 32 MiB: ${goneText(gone)}; peak growth ${mib(gone.peak)} MiB`);
  const stall = await abandoned(v, 'stall', MIB, 3000);
  console.log(`  stalled 3 s after 1 MiB, then gone: ${goneText(stall)}; peak growth ${mib(stall.peak)} MiB`);
}

for (const v of viewers) {
  v.agent.destroy();
  await v.harness.stop();
  removeHome(v.home);
}
await made.close();
removeRemoteDir(host, dir);
if (server) spawnSync('bash', [script, 'sshd-stop', server.dir]);
