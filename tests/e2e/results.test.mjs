// show_results and configure_input through the official SDK client over stdio against the real
// test host, with the registry and GitHub's raw endpoint as stand-ins on 127.0.0.1 and a
// recording browser opener; what the viewer then serves is fetched with its access cookie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { rmSync } from 'node:fs';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, sshRun, shellQuote, startStdioClient, listenLocal, closeServer,
} from './lib/harness.mjs';
import { putRemote, recordingOpener, pluginsDir, viewerSession } from './lib/viewer_support.mjs';

let host;
let repo;
let server;
let stand;
let standRequests = [];
// When set, the stand-in answers that path with a valid JSON text far over the lookup's limit.
let huge = null;
const hugeAnswers = [];

// `head`, 1 MiB pieces of `filler` up to 64 MiB, `tail`: sent as the client takes them.
function sendHuge(res, head, filler, tail) {
  const piece = filler.repeat(Math.ceil((1 << 20) / filler.length));
  const seen = { sent: 0, finished: false };
  hugeAnswers.push(seen);
  res.on('error', () => {});
  res.on('finish', () => { seen.finished = true; });
  res.writeHead(200, { 'content-type': 'application/json' });
  res.write(head);
  const pump = () => {
    while (seen.sent < 64 << 20) {
      if (res.destroyed) return;
      seen.sent += piece.length;
      if (!res.write(piece)) return void res.once('drain', pump);
    }
    res.end(tail);
  };
  pump();
}
let opener;
let plugins;

const BIG = 70 * 1024 * 1024;

const put = (path, content) => putRemote(host, path, content);

const pluginsOf = (exts) => exts.map((e) => ({ name: `view-${e}`, version: '1.0.0', extensions: [e] }));

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'results');
  put(`${repo}/browse/a.csv`, 'x,y\n1,2\n');
  put(`${repo}/browse/b.pdf`, '%PDF-1.4\n');
  put(`${repo}/bam/x.bam`, 'BAM\x01fake');
  put(`${repo}/bam/x.bam.bai`, 'BAI\x01');
  put(`${repo}/bam/plot.png`, 'PNG fake plot!');
  put(`${repo}/bam/genome.fa`, '>chr1\nACGT\n');
  put(`${repo}/sorted/summary.tsv`, 'a\tb\n');
  put(`${repo}/sorted/plots/a.png`, 'png');
  put(`${repo}/meme/.brindlex-run.json`, JSON.stringify({ pipeline: 'memeflow', run_name: 'm1' }));
  put(`${repo}/meme/motifs.txt`, 'MOTIF\n');
  put(`${repo}/single/a.png`, 'single png bytes');
  // Files the viewer page shows with its built-in views, with no plugin for them.
  put(`${repo}/builtin/calls.vcf`, '##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\t5\n');
  put(`${repo}/builtin/genes.gff`, 'chr1\tx\tgene\t1\t9\t.\t+\t.\tID=g\n');
  put(`${repo}/builtin/run.log`, '2 of 2 steps (100%) done\n');
  put(`${repo}/builtin/notes.md`, '# Notes\n');
  put(`${repo}/builtin/ref.fa`, '>chr1\nACGT\n');
  // The same names in two folders, each with its own bytes and its own index.
  for (const d of ['d0', 'd1']) {
    put(`${repo}/same/${d}/x.bam`, `BAM of ${d}`);
    put(`${repo}/same/${d}/x.bam.bai`, `BAI of ${d}`);
  }
  put(`${repo}/same/only.bam`, 'BAM alone');
  // More files than a file list holds.
  const many = sshRun(host, `mkdir -p ${shellQuote(`${repo}/many`)} && cd ${shellQuote(`${repo}/many`)} && ` +
    'for i in $(seq 1 230); do echo "chr1\t$i\t$((i + 1))" > "r$i.bed"; done');
  assert.equal(many.code, 0, many.stderr);
  const big = sshRun(host, `mkdir -p ${shellQuote(`${repo}/big`)} && head -c ${BIG} /dev/zero > ${shellQuote(`${repo}/big/big.dat`)}`);
  assert.equal(big.code, 0, big.stderr);
  put(`${repo}/pipelines/cfgpipe/config.yaml`, '# Input reads (required)\nreads: /data/a.fq\n\nthreads: 4  # cores\n');
  put(`${repo}/pipelines/noconfig/Snakefile`, 'rule all:\n');

  stand = createServer((req, res) => {
    standRequests.push(req.url);
    const json = (v) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(v));
    if (huge === 'list' && req.url === '/api/plugins') {
      return sendHuge(res, '[', '{"name":"pad"},',
        '{"name":"meme-dashboard","github_url":"https://github.com/lab/meme-dashboard/tree/dev"}]');
    }
    if (huge === 'manifest' && req.url === '/lab/meme-dashboard/dev/manifest.json') {
      return sendHuge(res, '{"pad":"', 'x',
        '","name":"meme-dashboard","plugin_type":"pipeline","pipeline_match":{"rules":[{"names":["MemeFlow"]}]}}');
    }
    if (req.url === '/api/plugins') {
      return json([
        { name: 'csv-viewer', github_url: 'https://github.com/lab/csv-viewer', extensions: ['csv'] },
        { name: 'other', github_url: 'https://github.com/lab/other' },
        { name: 'meme-dashboard', github_url: 'https://github.com/lab/meme-dashboard/tree/dev', extensions: [] },
      ]);
    }
    if (req.url === '/lab/other/main/manifest.json') return json({ plugin_type: 'pipeline', pipeline_match: { names: ['rnaseq'] } });
    if (req.url === '/lab/meme-dashboard/dev/manifest.json') {
      return json({ name: 'meme-dashboard', plugin_type: 'pipeline', pipeline_match: { rules: [{ names: ['MemeFlow'] }] } });
    }
    res.writeHead(404).end('not found');
  });
  const port = await listenLocal(stand);
  opener = recordingOpener();
  plugins = pluginsDir([
    ...pluginsOf(['png', 'bam', 'dat', 'txt', 'csv', 'pdf', 'tsv', 'bed']),
    { name: 'sortviz', version: '1.0.0', plugin_type: 'pipeline', pipeline_match: { required_files: ['summary.tsv'] } },
  ]);
  server = await startStdioClient({
    settings: sshSettings(host, repo, { registry_url: `http://127.0.0.1:${port}/`, plugins_dir: plugins }),
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { PATH: opener.path, BRINDLEX_TEST_GITHUB_RAW: `http://127.0.0.1:${port}` },
  });
});

after(async () => {
  await server?.close();
  if (stand) await closeServer(stand);
  opener?.remove();
  if (plugins) rmSync(plugins, { recursive: true, force: true });
  if (host && repo) removeRemoteDir(host, repo);
});

// The page address of an answer, and the viewer as the browser then sees it.
async function opened(text) {
  const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(text);
  assert.ok(m, `no page address in: ${text}`);
  const target = opener.target();
  assert.ok(target.startsWith(`${m[1]}/?code=`), `opened ${target}`);
  return viewerSession(target);
}

test('a directory without genomics files opens in the browse-only view with nothing loaded', async () => {
  const r = await server.call('show_results', { path: `${repo}/browse` });
  assert.equal(r.isError, false, r.text);
  const url = /^Opened the output directory browser in your browser: (http:\/\/127\.0\.0\.1:\d+)\n\n/.exec(r.text)?.[1];
  assert.ok(url, r.text);
  assert.equal(r.text, `Opened the output directory browser in your browser: ${url}\n\nThe sidebar lists the files in this ` +
    'directory. The viewer pane is empty until you click a file — each file is loaded on demand when selected.');
  const viewer = await opened(r.text);
  assert.deepEqual(await viewer.json('/api/files'), []);
  assert.deepEqual(await viewer.json('/api/reference'), { reference: null });
  assert.equal((await fetch(`${url}/api/files`)).status, 403, 'no answer without the cookie');
});

test('BAM files ask for the reference first, listing the FASTA files found', async () => {
  const r = await server.call('show_results', { path: `${repo}/bam` });
  assert.equal(r.isError, false);
  assert.equal(r.text, '[Reference check] Genomics files detected. The viewer is NOT opened yet.\n\nFASTA file(s) found in ' +
    "the directory: genome.fa\nAsk the user: 'Is [genome.fa] the correct reference for your data? If not, please provide " +
    "the correct reference file path.'\n- If yes: call show_results again with reference=\"genome.fa\"\n- If user provides " +
    'a different path: call show_results again with reference=<that_path>\n- If user has no reference: call show_results ' +
    'again with reference="none"');
});

test('the file list: PNG loaded, BAM sized and served from the host, its index registered unlisted', async () => {
  const before = opener.opened().length;
  const r = await server.call('show_results', { path: `${repo}/bam`, reference: 'none' });
  assert.equal(r.isError, false, r.text);
  assert.equal(opener.opened().length, before + 1);
  assert.match(r.text, /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+\n\nDisplaying 2 file\(s\):\n {2}plot\.png \(14 bytes\)\n {2}x\.bam \(8 bytes, server-side\)\n\nSkipped 1 file\(s\):\nSkipped files with no viewer plugin: \.fa$/);
  const viewer = await opened(r.text);
  assert.deepEqual(await viewer.json('/api/files'), [
    { name: 'plot.png', mime: 'image/png', size: 14, remote: false },
    { name: 'x.bam', mime: 'application/octet-stream', size: 8, remote: true },
  ]);
  assert.deepEqual(await viewer.json('/api/reference'), { reference: null });
  assert.equal((await viewer.get('/file/x.bam.bai')).body.toString('latin1'), 'BAI\x01');
  assert.equal((await viewer.get('/file/plot.png')).body.toString('latin1'), 'PNG fake plot!');
});

test('files with a built-in view count as viewable without a plugin', async () => {
  const one = await server.call('show_results', { path: `${repo}/builtin/calls.vcf` });
  assert.equal(one.isError, false, one.text);
  assert.match(one.text, /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+\n\nDisplaying 1 file\(s\):\n {2}calls\.vcf \(\d+ bytes, server-side\)$/);

  const all = await server.call('show_results', { path: `${repo}/builtin`, reference: 'none' });
  assert.equal(all.isError, false, all.text);
  assert.match(all.text, /\n\nDisplaying 4 file\(s\):\n/);
  for (const name of ['calls.vcf', 'genes.gff', 'run.log', 'notes.md']) assert.match(all.text, new RegExp(`\n {2}${name.replace('.', '\\.')} \\(`));
  // Only what neither a plugin nor a built-in view shows is skipped.
  assert.ok(all.text.endsWith('\n\nSkipped 1 file(s):\nSkipped files with no viewer plugin: .fa'), all.text);
  const viewer = await opened(all.text);
  assert.deepEqual((await viewer.json('/api/files')).map((f) => f.name), ['calls.vcf', 'genes.gff', 'notes.md', 'run.log']);
});

test('a reference among the files is handed on without a probe', async () => {
  const r = await server.call('show_results', { path: `${repo}/bam`, reference: 'genome.fa' });
  assert.equal(r.isError, false, r.text);
  const viewer = await opened(r.text);
  assert.deepEqual(await viewer.json('/api/reference'), { reference: 'genome.fa' });
});

test('an installed pipeline viewer asks first; yes opens the dashboard, no the usual view', async () => {
  const q = await server.call('show_results', { path: `${repo}/sorted` });
  assert.equal(q.isError, false);
  assert.equal(q.text, "[Pipeline viewer] This directory looks like output that the 'sortviz' viewer handles. Ask the user " +
    'whether to open it with the dedicated sortviz viewer (one combined dashboard) instead of opening each file by type.' +
    '\n\nThen call show_results AGAIN on the SAME path with pipeline_viewer="yes" to use the sortviz viewer, or ' +
    'pipeline_viewer="no" to open files by extension as usual.');
  assert.equal((await server.call('show_results', { path: `${repo}/sorted`, pipeline_viewer: 'YES' })).text, q.text);

  const yes = await server.call('show_results', { path: `${repo}/sorted`, pipeline_viewer: 'yes' });
  assert.equal(yes.isError, false, yes.text);
  assert.match(yes.text, /^Opened the 'sortviz' pipeline viewer in your browser: http:\/\/127\.0\.0\.1:\d+\n\nThe whole result /);
  const viewer = await opened(yes.text);
  assert.deepEqual(await viewer.json('/api/files'), [
    { name: 'plots/a.png', mime: 'image/png', size: 3, remote: true },
    { name: 'summary.tsv', mime: 'text/csv', size: 4, remote: true },
  ]);

  const no = await server.call('show_results', { path: `${repo}/sorted`, pipeline_viewer: 'no' });
  assert.match(no.text, /^Opened the output directory browser in your browser: /);
});

test('a pipeline viewer in the registry that is not installed gives the notice', async () => {
  standRequests = [];
  const r = await server.call('show_results', { path: `${repo}/meme` });
  assert.equal(r.isError, false);
  assert.equal(r.text, "[Pipeline viewer available] This is output from the 'memeflow' pipeline, which has a dedicated " +
    "viewer ('meme-dashboard') in the Brindlex registry — but it is NOT installed locally.\n\nTell the user: to see this " +
    "result as a combined dashboard, open the Brindlex desktop app, click the Plugins button, search for 'meme-dashboard', " +
    'install it, then reopen this folder. Or call show_results again with pipeline_viewer="no" to open the files by type ' +
    'for now.');
  // The file-type viewer is passed over without fetching its manifest.
  assert.deepEqual(standRequests, ['/api/plugins', '/lab/other/main/manifest.json', '/lab/meme-dashboard/dev/manifest.json']);
  const no = await server.call('show_results', { path: `${repo}/meme`, pipeline_viewer: 'no' });
  assert.match(no.text, /^Opened the output directory browser in your browser: /);
});

test('registry and raw answers over the limit are dropped, not read whole', async () => {
  for (const which of ['list', 'manifest']) {
    huge = which;
    hugeAnswers.length = 0;
    try {
      // Read whole, either answer would name the viewer; cut at the limit, neither counts.
      const r = await server.call('show_results', { path: `${repo}/meme` });
      assert.equal(r.isError, false, r.text);
      assert.match(r.text, /^Opened the output directory browser in your browser: /, which);
      assert.equal(hugeAnswers.length, 1, which);
      assert.equal(hugeAnswers[0].finished, false, `${which}: the whole answer was taken`);
    } finally {
      huge = null;
    }
  }
});

test('files of one name in different folders are each served under their own path with their own bytes', async () => {
  const r = await server.call('show_results', { path: `${repo}/same`, reference: 'none' });
  assert.equal(r.isError, false, r.text);
  const listed = r.text.split('\n').filter((l) => l.startsWith('  ')).sort();
  assert.deepEqual(listed, ['  d0/x.bam (9 bytes, server-side)', '  d1/x.bam (9 bytes, server-side)',
    '  only.bam (9 bytes, server-side)']);
  const viewer = await opened(r.text);
  assert.deepEqual((await viewer.json('/api/files')).map((f) => f.name), ['d0/x.bam', 'd1/x.bam', 'only.bam']);
  // The page asks for a file as /file/ and its name, and a plugin for its index beside it.
  const bytes = async (name) => (await viewer.get(`/file/${encodeURIComponent(name)}`)).body.toString('latin1');
  for (const d of ['d0', 'd1']) {
    assert.equal(await bytes(`${d}/x.bam`), `BAM of ${d}`);
    assert.equal(await bytes(`${d}/x.bam.bai`), `BAI of ${d}`);
  }
  assert.equal(await bytes('only.bam'), 'BAM alone');
  assert.equal((await viewer.get('/file/x.bam')).status, 404, 'no one name stands for both');
});

test('a file list of more files than it holds says how many were left out', async () => {
  const r = await server.call('show_results', { path: `${repo}/many`, reference: 'none' });
  assert.equal(r.isError, false, r.text);
  assert.match(r.text, /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+\n\nDisplaying 200 file\(s\); 30 more not shown:\n/);
  const lines = r.text.split('\n').filter((l) => l.startsWith('  '));
  assert.equal(lines.length, 200);
  for (const line of lines) {
    const m = /^ {2}r(\d+)\.bed \((\d+) bytes, server-side\)$/.exec(line);
    assert.ok(m, line);
    assert.equal(Number(m[2]), `chr1\t${m[1]}\t${Number(m[1]) + 1}\n`.length, line);
  }
  const viewer = await opened(r.text);
  assert.equal((await viewer.json('/api/files')).length, 200);
});

test('a single file opens in the file list', async () => {
  const r = await server.call('show_results', { path: `${repo}/single/a.png` });
  assert.equal(r.isError, false, r.text);
  assert.match(r.text, /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+\n\nDisplaying 1 file\(s\):\n {2}a\.png \(16 bytes\)$/);
  const viewer = await opened(r.text);
  assert.deepEqual(await viewer.json('/api/files'), [{ name: 'a.png', mime: 'image/png', size: 16, remote: false }]);
});

test('a 70 MiB file of an unknown type is registered server-side, not loaded', async () => {
  const r = await server.call('show_results', { path: `${repo}/big/big.dat` });
  assert.equal(r.isError, false, r.text);
  assert.match(r.text, new RegExp(`\\n\\nDisplaying 1 file\\(s\\):\\n {2}big\\.dat \\(${BIG} bytes, server-side\\)$`));
  const viewer = await opened(r.text);
  assert.deepEqual(await viewer.json('/api/files'), [{ name: 'big.dat', mime: 'application/octet-stream', size: BIG, remote: true }]);
});

test('show_results failures: a missing path, an empty filter result, a browser that cannot open', async () => {
  assert.deepEqual(await server.call('show_results', { path: `${repo}/nothing` }), { text: `File not found: ${repo}/nothing`, isError: true });
  assert.deepEqual(await server.call('show_results', { path: `${repo}/browse`, filter: 'Images' }),
    { text: `No Images files found in '${repo}/browse'`, isError: true });
  opener.fail(true);
  try {
    assert.deepEqual(await server.call('show_results', { path: `${repo}/single/a.png` }),
      { text: 'Failed to open browser: xdg-open exited with status 3', isError: true });
  } finally {
    opener.fail(false);
  }
});

const inputAnswer = (dir) => "Opened the input configuration page in the user's browser. Ask the user to:\n1) pick input " +
  'files from the file explorer (Browse), and\n2) edit any input values (defaults are pre-filled),\nthen click ' +
  "'Save & prepare input'.\n\nWAIT until the user confirms they clicked Save. On Save, the picked files are symlinked " +
  'into the input directory and config.yaml is updated on the server. After they confirm, run the pipeline with ' +
  `execute_pipeline using input_dir='${dir}'.`;

test('configure_input opens the input page on a session for the pipeline', async () => {
  const r = await server.call('configure_input', { image_name: 'brindlex-cfgpipe:latest', descriptions: { threads: 'ignored: has a comment', reads: 'Reads file' } });
  assert.deepEqual(r, { text: inputAnswer(`${repo}/pipelines_input`), isError: false });
  const target = opener.target();
  assert.match(target, /^http:\/\/127\.0\.0\.1:\d+\/input\?code=[A-Za-z0-9_-]+$/);
  const viewer = await viewerSession(target);
  const config = await viewer.json('/api/input/config');
  assert.equal(config.ok, true);
  assert.equal(config.pipeline_dir, `${repo}/pipelines/cfgpipe`);
  assert.equal(config.source, 'ssh');
  assert.deepEqual(config.fields.map((f) => [f.key, f.value, f.description, f.required, f.is_file]), [
    ['reads', '/data/a.fq', 'Reads file', true, true],
    ['threads', '4', 'ignored: has a comment', false, false],
  ]);
});

test('configure_input failures: no pipeline, no config.yaml, a browser that cannot open', async () => {
  assert.deepEqual(await server.call('configure_input', { image_name: 'nosuch' }),
    { text: "Could not locate the pipeline directory for image 'nosuch'. Download the pipeline first.", isError: true });

  const none = await server.call('configure_input', { image_name: 'noconfig' });
  assert.equal(none.isError, false);
  const viewer = await viewerSession(opener.target());
  const config = await viewer.json('/api/input/config');
  assert.equal(config.ok, false);
  assert.match(config.error, /^Cannot read config\.yaml: /);

  opener.fail(true);
  try {
    const failed = await server.call('configure_input', { image_name: 'cfgpipe' });
    assert.deepEqual(failed, { text: 'Failed to open the input page: Failed to open browser: xdg-open exited with status 3', isError: true });
  } finally {
    opener.fail(false);
  }
  // The session is in place all the same: the page opened by hand works on the new pipeline.
  const again = await viewer.json('/api/input/config');
  assert.equal(again.ok, true);
  assert.equal(again.pipeline_dir, `${repo}/pipelines/cfgpipe`);
});
