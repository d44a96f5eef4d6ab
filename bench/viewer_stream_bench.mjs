// Streams a large file of the SSH test host through the viewer's /file route in consecutive
// 8 MiB ranges (as a plugin reads it) and compares with `ssh cat` through a ControlMaster socket
// on the same host, in the same run. Reports throughput and the viewer process's memory growth.
//
//   cmake --build build --target brindlex_viewer_harness
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build \
//     BRINDLEX_VIEWER_HARNESS=build/tests/brindlex_viewer_harness \
//     node bench/viewer_stream_bench.mjs [MiB] [rounds]
//   tests/support/testhost/testhost.sh down build
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { testHost, sshRun, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings } from '../tests/e2e/lib/harness.mjs';
import { startViewerHarness } from '../tests/e2e/lib/viewer_browser.mjs';

const MIB = 1024 * 1024;
const sizeMiB = Number(process.argv[2] ?? 256);
const rounds = Number(process.argv[3] ?? 3);
const PIECE = 8 * MIB;

function rssKiB(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

const host = testHost();
const dir = remoteDir(host, 'viewer-bench');
const file = `${dir}/big.bin`;
let r = sshRun(host, `head -c ${sizeMiB * MIB} /dev/urandom > ${file}`);
if (r.code !== 0) throw new Error(r.stderr);
const size = sizeMiB * MIB;

// Raw: ssh cat through a ControlMaster socket (the connection is made once, before timing).
const control = join(tmpdir(), `brindlex-bench-${randomBytes(4).toString('hex')}`);
const sshArgs = ['-i', host.KEY, '-p', String(host.PORT), '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
  '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-o', 'ControlMaster=auto',
  '-o', `ControlPath=${control}`, '-o', 'ControlPersist=120', `${host.ACCOUNT_USER}@${host.HOST}`];
spawnSync('ssh', [...sshArgs, 'true']);
function rawOnce() {
  const t0 = process.hrtime.bigint();
  const c = spawnSync('sh', ['-c', `ssh ${sshArgs.map((a) => `'${a}'`).join(' ')} cat ${file} > /dev/null`]);
  if (c.status !== 0) throw new Error(String(c.stderr));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// Viewer: the harness shows the file as a remote file; the client trades the token for the cookie.
const home = tempHome(sshSettings(host, dir));
const harness = startViewerHarness(home);
const shown = await harness.show({ remote: [{ name: 'big.bin', remote_path: file, size, mime: 'application/octet-stream' }] });
if (!shown.url) throw new Error(shown.error);
const traded = await fetch(shown.open, { redirect: 'manual' });
const cookie = traded.headers.get('set-cookie').split(';')[0];
// node:http on one kept-alive connection, counting the bytes as they come: fetch's arrayBuffer
// costs the client more than the viewer spends on a piece.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function getRange(range) {
  return new Promise((resolve, reject) => {
    http.get(`${shown.url}/file/big.bin`, { agent, headers: { Cookie: cookie, Range: range } }, (res) => {
      let got = 0;
      res.on('data', (chunk) => { got += chunk.length; });
      res.on('end', () => resolve({ status: res.statusCode, got }));
      res.on('error', reject);
    }).on('error', reject);
  });
}
async function viewerOnce() {
  const t0 = process.hrtime.bigint();
  let at = 0;
  while (at < size) {
    const answer = await getRange(`bytes=${at}-${at + PIECE - 1}`);
    if (answer.status !== 206) throw new Error(`status ${answer.status}`);
    if (answer.got === 0) throw new Error('empty piece');
    at += answer.got;
  }
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const pid = shown.pid;
await viewerOnce();  // warm: the SSH session to the host is made once
const baseline = rssKiB(pid, 'VmRSS');
let peak = baseline;
const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid, 'VmRSS')); }, 20);
const results = [];
for (let i = 0; i < rounds; i++) {
  const raw = rawOnce();
  const viewer = await viewerOnce();
  results.push({ raw, viewer });
}
clearInterval(sampler);
peak = Math.max(peak, rssKiB(pid, 'VmRSS'));

const mbps = (s) => (sizeMiB / s).toFixed(1);
for (const [i, x] of results.entries()) {
  console.log(`round ${i + 1}: ssh cat ${mbps(x.raw)} MiB/s (${x.raw.toFixed(2)} s), viewer ${mbps(x.viewer)} MiB/s (${x.viewer.toFixed(2)} s), ratio ${(x.raw / x.viewer * 100).toFixed(0)} %`);
}
const best = (k) => Math.min(...results.map((x) => x[k]));
console.log(`best: ssh cat ${mbps(best('raw'))} MiB/s, viewer ${mbps(best('viewer'))} MiB/s, ratio ${(best('raw') / best('viewer') * 100).toFixed(0)} %`);
console.log(`viewer RSS: ${(baseline / 1024).toFixed(1)} MiB before, peak ${(peak / 1024).toFixed(1)} MiB, growth ${((peak - baseline) / 1024).toFixed(1)} MiB`);

agent.destroy();
await harness.stop();
removeHome(home);
spawnSync('ssh', [...sshArgs.slice(0, -1), '-O', 'exit', `${host.ACCOUNT_USER}@${host.HOST}`]);
removeRemoteDir(host, dir);
