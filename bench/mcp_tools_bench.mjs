// The remote tools as an assistant receives them: `brindlex --mcp-server` driven by the official MCP
// TypeScript SDK stdio client, beside one plain `ssh` call through a ControlMaster socket reading
// the same information, alternating in one run at each round-trip time asked for (both through the
// same latency relay; 0 is loopback). Every answer is checked. The plain calls run in a process of
// their own (plain_runner.mjs), as an assistant's client does not share its memory with them.
//
//   scripts/build && cmake --build build --target bench
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build BRINDLEX_BIN=$PWD/build/brindlex \
//     node bench/mcp_tools_bench.mjs [--rounds 11] [--rtt 0,40,100] [--only list_running_pipelines,...]
//
// Rows and their plain commands:
//   list_running_pipelines of 100 runs    cat OUT/*/.brindlex-run.json; tail -q -n 3 OUT/*/pipeline.log; docker ps ...
//   read_file of 2,000,000 bytes          head -c 2097153 FILE
//   write_file of 1 MiB                   cat > FILE
//   list_files of 100,000 entries         ls -la DIR
//   show_results' file list of 1,000 .bed find DIR -type f | head -200 | xargs stat
//   the viewer's /api/browse of 1,000     find -printf
import { mkdtempSync, writeFileSync, chmodSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, shellQuote, startStdioClient, writeSettings,
} from '../tests/e2e/lib/harness.mjs';
import { pluginsDir, viewerSession } from '../tests/e2e/lib/viewer_support.mjs';
import { links, option, remoteOn, check, count, makeRuns } from './remote_bench.mjs';
import { plainRunner } from './plain_runner.mjs';

const rounds = Number(option('rounds', '11'));
const only = option('only', '').split(',').filter(Boolean);
const wanted = (row) => only.length === 0 || only.includes(row);

const host = testHost();
const dir = remoteDir(host, 'mcp-bench');
const remote = remoteOn(host);

// What the rows read, made once.
const RUNS = 100;
const runsWs = `${dir}/runs`;
const out = `${runsWs}/pipelines_output`;
makeRuns(remote, out, RUNS);
const TWO = 2_000_000;
let text = '';
{
  let seed = 11;
  const chars = [];
  for (let i = 0; i < TWO; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    chars.push(i % 80 === 79 ? '\n' : String.fromCharCode(97 + (seed >> 16) % 26));
  }
  chars[TWO - 1] = 'z';
  text = chars.join('');
}
const two = `${dir}/two.txt`;
remote(`cat > ${shellQuote(two)}`, text);
const MIB = 1 << 20;
const written = Array.from({ length: MIB / 64 }, (_, i) => `line ${String(i).padStart(8, '0')} ${'w'.repeat(44)}\n`).join('');
const huge = `${dir}/quiet/huge`;  // its ".." line (the parent's time and links) stays as listed here
remote(`mkdir -p ${shellQuote(huge)} && cd ${shellQuote(huge)} && seq -f 'sample-%06g.bed' 1 100000 | xargs touch`);
const beds = `${dir}/beds`;
remote(`mkdir -p ${shellQuote(beds)} && cd ${shellQuote(beds)} && for i in $(seq 1 1000); do printf 'chr1\\t%s\\t%s\\n' $i $((i+1)) > r$i.bed; done`);
const browsed = `${dir}/browse`;
remote(`mkdir -p ${shellQuote(browsed)} && cd ${shellQuote(browsed)} && seq -f 'notes-%04g.txt' 1000 | xargs touch`);
// After every folder is made: the ".." line holds the parent's link count.
const hugeListing = remote(`ls -la -- ${shellQuote(huge)}`).replace(/\s+$/, '');

// A browser opener that only keeps the hand-off file it is given.
const openerDir = mkdtempSync(join(tmpdir(), 'brindlex-bench-opener-'));
writeFileSync(join(openerDir, 'xdg-open'), `#!/bin/sh\ncp -- "$1" '${openerDir}/last'\n`);
chmodSync(join(openerDir, 'xdg-open'), 0o755);
const handoffTarget = () => /url=([^"]+)"/.exec(readFileSync(join(openerDir, 'last'), 'utf8'))[1];
const plugins = pluginsDir([{ name: 'bed', version: '1.0.0', extensions: ['bed'] }]);

const made = await links(host);
// Rows "| path | RTT | Brindlex | plain command | ratio |" of medians, as bench/remote_paths.sh gathers them.
const rows = [];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
function add(what, rtt, mine, theirs, label) {
  const a = median(mine), b = median(theirs);
  const row = `| ${what} (MCP stdio, SDK client) | ${rtt} ms | ${(a * 1000).toFixed(1)} ms | ${(b * 1000).toFixed(1)} ms (${label}) | ${(a / b).toFixed(2)}x |`;
  rows.push(row);
  console.log(`  ${row}`);  // as it comes; the table at the end
}
const seconds = async (fn) => {
  const t0 = process.hrtime.bigint();
  const value = await fn();
  return { seconds: Number(process.hrtime.bigint() - t0) / 1e9, value };
};

for (const link of made.links) {
  const settings = (repo) => sshSettings(link.host, repo, { plugins_dir: plugins });
  const server = await startStdioClient({ settings: settings(runsWs), env: { PATH: `${openerDir}:${process.env.PATH}` } });
  const plain = plainRunner(link.ssh);
  const use = (repo) => writeSettings(server.home, settings(repo));
  // One row: `ours` and `theirs` alternate; the first round warms sessions and caches.
  async function row(what, ours, theirs, label) {
    const mine = [], plain = [];
    for (let round = 0; round <= rounds; round++) {
      const a = await seconds(ours);
      const b = await theirs();
      if (round > 0) {
        mine.push(a.seconds);
        plain.push(b.seconds);
      }
    }
    add(what, link.rtt, mine, plain, label);
  }
  const call = (name, args) => server.call(name, args);

  if (wanted('list_running_pipelines')) {
    use(runsWs);
    const cmd = `cat ${shellQuote(out)}/*/.brindlex-run.json; tail -q -n 3 ${shellQuote(out)}/*/pipeline.log; ` +
      `docker ps --filter name=-run --format '{{.Names}} {{.Status}}'`;
    await row(`list_running_pipelines, ${RUNS} runs`, async () => {
      const r = await call('list_running_pipelines', {});
      check(!r.isError && r.text.startsWith(`Pipeline runs (${RUNS}):`) && count(r.text, '[COMPLETED]') === 33 &&
        count(r.text, '[FAILED]') === 34 && count(r.text, '[STOPPED]') === 33, r.text.slice(0, 300));
    }, async () => {
      const r = await plain.run(cmd, { count: ['"run_name"'] });
      check(r.counts['"run_name"'] === RUNS, 'plain markers');
      return r;
    }, 'cat; tail -q; docker ps');
  }

  if (wanted('read_file')) {
    use(`${dir}/ws`);  // the input directory lies elsewhere
    await row('read_file, 2,000,000 bytes', async () => {
      const r = await call('read_file', { path: two });
      check(!r.isError && r.text === text, 'read_file text');
    }, async () => {
      const r = await plain.run(`head -c 2097153 ${shellQuote(two)}`);
      check(r.length === TWO, 'plain head');
      return r;
    }, 'head -c 2097153');
  }

  if (wanted('write_file')) {
    use(`${dir}/ws`);
    const target = `${dir}/written-${link.rtt}.txt`;
    const plainTarget = `${dir}/plain-${link.rtt}.txt`;
    await row('write_file, 1 MiB', async () => {
      const r = await call('write_file', { path: target, content: written });
      check(!r.isError && r.text === `File written: ${target}`, r.text);
    }, () => plain.run(`cat > ${shellQuote(plainTarget)}`, { input: written }), 'cat > FILE');
    check(remote(`cat ${shellQuote(target)}`) === written, 'the written file');
  }

  if (wanted('list_files')) {
    await row('list_files, 100,000 entries', async () => {
      const r = await call('list_files', { path: huge });
      const m = /\n\n\((\d+) more entries not shown: the answer stops at 2 MB\)$/.exec(r.text);
      check(!r.isError && m, r.text.slice(-200));
      const shown = r.text.slice(0, m.index);
      let at = 0;
      while (at < shown.length && shown[at] === hugeListing[at]) at++;
      check(at === shown.length && count(shown, '\n') + 1 + Number(m[1]) === count(hugeListing, '\n') + 1,
        `list_files lines: ${count(shown, '\n') + 1} + ${m[1]} of ${count(hugeListing, '\n') + 1}, ` +
        `first difference at ${at}: ${JSON.stringify(shown.slice(at, at + 80))} / ${JSON.stringify(hugeListing.slice(at, at + 80))}`);
    }, async () => {
      const r = await plain.run(`ls -la ${shellQuote(huge)}`);
      check(r.length > 5_000_000, 'plain ls');
      return r;
    }, 'ls -la');
  }

  if (wanted('show_results')) {
    use(`${dir}/ws`);
    const cmd = `find ${shellQuote(beds)} -type f | head -200 | xargs -d '\\n' stat -c '%s %n'`;
    await row('show_results file list, 1,000 .bed', async () => {
      const r = await call('show_results', { path: beds, reference: 'none' });
      check(!r.isError && r.text.includes('Displaying 200 file(s); 800 more not shown:') &&
        count(r.text, ' bytes, server-side)') === 200, r.text.slice(0, 300));
    }, async () => {
      const r = await plain.run(cmd, { count: ['.bed'] });
      check(r.counts['.bed'] === 200, 'plain find');
      return r;
    }, 'find | head | xargs stat');
  }

  if (wanted('browse')) {
    const r = await call('show_results', { path: browsed });
    check(!r.isError && r.text.startsWith('Opened the output directory browser'), r.text.slice(0, 300));
    const viewer = await viewerSession(handoffTarget());
    const query = `/api/browse?dir=${encodeURIComponent(browsed)}`;
    await row('/api/browse, 1,000 files', async () => {
      const body = await viewer.json(query);
      check(body.entries?.length === 1000 && body.entries[0].name === 'notes-0001.txt' &&
        body.entries.at(-1).name === 'notes-1000.txt', JSON.stringify(body).slice(0, 300));
    }, async () => {
      const r = await plain.run(`find ${shellQuote(browsed)} -mindepth 1 -maxdepth 1 -printf '%f/%Y/%s\\0'`, { count: ['\0'] });
      check(r.counts['\0'] === 1000, 'plain find -printf');
      return r;
    }, 'find -printf');
  }
  await server.close();
  plain.close();
}

console.log(`\nbrindlex --mcp-server through the SDK client against one ssh call, medians of ${rounds} rounds ` +
  `(after one warm-up), every answer checked; load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}:`);
console.log('| path | RTT | Brindlex | plain command | ratio |\n|---|---|---|---|---|');
for (const row of rows) console.log(row);
await made.close();
rmSync(openerDir, { recursive: true, force: true });
rmSync(plugins, { recursive: true, force: true });
removeRemoteDir(host, dir);
