// How the viewer's folder listings and table pages grow with the work, beside plain ssh doing
// the same work through a ControlMaster socket in the same run, at each round-trip time asked for
// (both through the same latency relay; 0 is loopback without one); every answer is checked.
//
//   cmake --build build --target brindlex_viewer_harness
//   BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/build \
//     BRINDLEX_VIEWER_HARNESS=build/tests/brindlex_viewer_harness \
//     node bench/scale_bench.mjs [--folders 100,1000,10000,100000] [--vcf 100000,1000000,10000000] [--rounds 5] \
//       [--rtt 0,40,100]
// (cmake --build build --target bench first when --rtt names more than 0.)
//   tests/support/testhost/testhost.sh down build
//
// Folders: one flat folder of N empty files; the viewer's /api/browse against
// `find -mindepth 1 -maxdepth 1 -printf`. VCFs of N records: the viewer's /data page 0 in a new
// view (it counts the rows and reads the header), page 0 again in the same view, a middle page and
// the last page, against `sed` that quits after the page (and, for the new view, `grep -c`).
import { testHost, sshRun, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings, shellQuote } from '../tests/e2e/lib/harness.mjs';
import { startViewerHarness } from '../tests/e2e/lib/viewer_browser.mjs';
import { links, option, Table } from './remote_bench.mjs';
const folders = option('folders', '100,1000,10000,100000').split(',').filter(Boolean).map(Number);
const vcfs = option('vcf', '100000,1000000,10000000').split(',').filter(Boolean).map(Number);
const rounds = Number(option('rounds', '5'));
const LISTED = 2000;  // what one listing carries
const PAGE = 100;

const host = testHost();
const dir = remoteDir(host, 'scale-bench');
function remote(command) {
  const r = sshRun(host, command);
  if (r.code !== 0) throw new Error(`${command}: ${r.stderr}`);
  return r.stdout;
}

// Per round-trip time: plain ssh through a ControlMaster socket and a viewer, both through the
// same relay.
const made = await links(host);
for (const link of made.links) {
  link.home = tempHome(sshSettings(link.host, dir));
  link.harness = startViewerHarness(link.home);
}
async function show(link, view) {
  const shown = await link.harness.show(view);
  if (!shown.url) throw new Error(shown.error);
  const traded = await fetch(shown.open, { redirect: 'manual' });
  return { url: shown.url, cookie: traded.headers.get('set-cookie').split(';')[0] };
}
async function timedJson(view, path) {
  const t0 = process.hrtime.bigint();
  const r = await fetch(view.url + path, { headers: { cookie: view.cookie } });
  const body = await r.json();
  return { seconds: Number(process.hrtime.bigint() - t0) / 1e9, body };
}
function check(ok, what) {
  if (!ok) throw new Error(`wrong answer: ${what}`);
}
const table = new Table();

const name = (i) => `f${String(i).padStart(7, '0')}.bed`;
for (const n of folders) {
  const folder = `${dir}/flat-${n}`;
  remote(`mkdir ${shellQuote(folder)} && cd ${shellQuote(folder)} && seq -f 'f%07g.bed' ${n} | xargs touch`);
  for (const link of made.links) {
    const view = await show(link, { browse_root: dir });
    const mine = [], theirs = [];
    for (let round = 0; round <= rounds; round++) {
      const listing = await timedJson(view, `/api/browse?dir=${encodeURIComponent(folder)}`);
      const entries = listing.body.entries ?? [];
      check(entries.length === Math.min(n, LISTED), `${entries.length} entries of ${n}`);
      check(entries[0].name === name(1) && entries.at(-1).name === name(entries.length), 'first and last names');
      check((listing.body.omitted ?? 0) === Math.max(0, n - LISTED), `omitted ${listing.body.omitted}`);
      const raw = link.ssh.run(`find ${shellQuote(folder)} -mindepth 1 -maxdepth 1 -printf '%f/%Y/%s\\0'`);
      check(raw.out.toString('latin1').split('\0').length - 1 === n, 'plain find count');
      if (round > 0) {  // the first round makes the sessions and warms the host's caches
        mine.push(listing.seconds);
        theirs.push(raw.seconds);
      }
    }
    table.add('browse listing', `${n} files`, link.rtt, mine, theirs, 'find -printf');
  }
  remote(`rm -rf ${shellQuote(folder)}`);
}

for (const n of vcfs) {
  const file = `${dir}/calls-${n}.vcf`;
  remote(`{ printf '##fileformat=VCFv4.2\\n##source=bench\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\tS1\\n'; ` +
    `seq ${n} | sed 's/.*/chr1\\t&\\t.\\tA\\tG\\t50\\tPASS\\tDP=10\\tGT\\t0\\/1/'; } > ${shellQuote(file)}`);
  const bytes = Number(remote(`stat -c %s ${shellQuote(file)}`).trim());
  const remoteFile = { name: 'calls.vcf', remote_path: file, size: bytes, mime: 'text/plain' };
  const pages = [['page 0', 0], ['middle page', Math.floor(n / PAGE / 2)], ['last page', Math.ceil(n / PAGE) - 1]];
  const work = `${n} records (${(bytes / 1048576).toFixed(0)} MiB)`;
  for (const link of made.links) {
    const plain = (command) => link.ssh.run(command);
    const times = { fresh: [], count: [], sed0: [] };
    for (const [label] of pages) times[label] = { mine: [], theirs: [] };
    for (let round = 0; round <= rounds; round++) {
      const view = await show(link, { remote: [remoteFile] });
      const fresh = await timedJson(view, `/data/calls.vcf?page=0&page_size=${PAGE}`);
      check(fresh.body.total === n && fresh.body.rows?.length === Math.min(n, PAGE), `new view: total ${fresh.body.total}`);
      check(fresh.body.col_headers?.[1] === 'POS' && fresh.body.meta === '##fileformat=VCFv4.2\n##source=bench', 'header');
      const count = plain(`grep -c -v '^#' ${shellQuote(file)}`);
      check(Number(count.out.toString().trim()) === n, 'plain count');
      for (const [label, page] of pages) {
        const answer = await timedJson(view, `/data/calls.vcf?page=${page}&page_size=${PAGE}`);
        const first = page * PAGE + 1, last = Math.min(n, first + PAGE - 1);
        check(answer.body.total === n && answer.body.rows?.length === last - first + 1, `${label}: ${JSON.stringify(answer.body).slice(0, 200)}`);
        check(answer.body.rows[0][1] === String(first) && answer.body.rows.at(-1)[1] === String(last), `${label} rows`);
        // The same page with sed alone, quitting after it (the header lines are 3).
        const raw = plain(`sed -n '${first + 3},${last + 3}p;${last + 3}q' ${shellQuote(file)}`);
        const lines = raw.out.toString().trimEnd().split('\n');
        check(lines.length === last - first + 1 && lines[0].split('\t')[1] === String(first), `plain ${label}`);
        if (round > 0) {
          times[label].mine.push(answer.seconds);
          times[label].theirs.push(raw.seconds);
          if (page === 0) times.sed0.push(raw.seconds);
        }
      }
      if (round > 0) {
        times.fresh.push(fresh.seconds);
        times.count.push(count.seconds);
      }
    }
    table.add('/data page 0, new view', work, link.rtt, times.fresh, times.sed0, 'sed quitting early');
    table.add('/data page 0, new view', work, link.rtt, times.fresh, times.count, 'grep -c of the rows');
    for (const [label] of pages) table.add(`/data ${label}`, work, link.rtt, times[label].mine, times[label].theirs, 'sed quitting early');
  }
  remote(`rm -f ${shellQuote(file)}`);
}

table.print(`medians of ${rounds} rounds (after one warm-up round), every answer checked:`);
for (const link of made.links) {
  await link.harness.stop();
  removeHome(link.home);
}
await made.close();
removeRemoteDir(host, dir);
