// Streams a large file of the SSH test host through the viewer's /file route, in consecutive
// 8 MiB ranges (as a plugin reads it) and as one GET without Range (the Download button), and
// compares with `ssh cat` through a ControlMaster socket on the same host, in the same run, at
// each round-trip time asked for (both through the same latency relay; 0 is loopback without one).
// Reports throughput and the viewer process's peak memory growth for each way of reading.
//
//   cmake --build build --target brindlex_viewer_harness
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build \
//     BRINDLEX_VIEWER_HARNESS=build/tests/brindlex_viewer_harness \
//     [BRINDLEX_VIEWER_HARNESS_BEFORE=path/to/an/older/brindlex_viewer_harness] \
//     node bench/viewer_stream_bench.mjs [MiB] [rounds] [--rtt 0,40,100]
// (cmake --build build --target bench first when --rtt names more than 0.)
// With BRINDLEX_VIEWER_HARNESS_BEFORE, an older build is measured in the same rounds, so that a
// change is judged on one machine load.
// BRINDLEX_BENCH_CIPHER=aes128-ctr (any cipher name of OpenSSH) reads from a private sshd of the
// test host that offers only that cipher, so the viewer and `ssh cat` both use it.
//   tests/support/testhost/testhost.sh down build
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { testHost, sshRun, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings } from '../tests/e2e/lib/harness.mjs';
import { startViewerHarness } from '../tests/e2e/lib/viewer_browser.mjs';
import { links, positional } from './remote_bench.mjs';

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

// Raw: ssh cat through the link's ControlMaster socket, its output dropped.
const rawOnce = (link) => link.ssh.run(`cat ${file}`, { discard: true }).seconds;

// Viewer: the harness shows the file as a remote file through the link; the client trades the
// token for the cookie.
async function startViewer(binary, link) {
  const home = tempHome(sshSettings(link.host, dir));
  process.env.BRINDLEX_VIEWER_HARNESS = binary;
  const harness = startViewerHarness(home);
  const shown = await harness.show({ remote: [{ name: 'big.bin', remote_path: file, size, mime: 'application/octet-stream' }] });
  if (!shown.url) throw new Error(shown.error);
  const traded = await fetch(shown.open, { redirect: 'manual' });
  const cookie = traded.headers.get('set-cookie').split(';')[0];
  // node:http on one kept-alive connection, counting the bytes as they come: fetch's arrayBuffer
  // costs the client more than the viewer spends on a piece.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return { home, harness, shown, cookie, agent, pid: shown.pid, label: `${binary}, RTT ${link.rtt} ms` };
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

for (const v of viewers) {
  v.agent.destroy();
  await v.harness.stop();
  removeHome(v.home);
}
await made.close();
removeRemoteDir(host, dir);
if (server) spawnSync('bash', [script, 'sshd-stop', server.dir]);
