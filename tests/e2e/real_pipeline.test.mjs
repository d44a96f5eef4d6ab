// A real Snakemake pipeline (bwa, samtools, bcftools from Debian's packages) along the whole road of
// the run tools, through the SDK stdio client against the test host's sshd and Docker engine: write
// the pipeline, build its image, stage the input, dry-run, run, follow, list, download, fail on
// purpose, clean up, resume, delete. Every answer is compared with what the host really holds.
//
// The base image takes a few minutes the first time on a machine (mmdebstrap from the machine's
// apt sources); later runs reuse it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  testHost, sshRun, docker, remoteDir, removeRemoteDir, sshSettings, startStdioClient, readRemote, pipelineImage,
  pipelineNameOf, shellQuote, randomHex, withImageLock, RFC3339_UTC, progressLine,
} from './lib/harness.mjs';
import { recordingOpener, pluginsDir, viewerSession } from './lib/viewer_support.mjs';
import { makeData } from '../fixtures/real-pipeline/make_data.mjs';

const FIXTURE = new URL('../fixtures/real-pipeline/', import.meta.url);
const fixture = (name) => readFileSync(new URL(name, FIXTURE), 'utf8');
// Bounds of the polling loops: a real build of the small image takes seconds.
const POLL_MS = 2000;
const BUILD_LIMIT_MS = 240_000;
const STATUS_LIMIT_MS = 120_000;
const RULES = ['bwa_index', 'bwa_mem', 'samtools_sort', 'samtools_index', 'call_variants', 'summary'];

let host, repo, c, base, image, pipelineDir, inputDir, localDir, data, opener, plugins;
const out = (run) => `${repo}/pipelines_output/${run}`;
const logOf = (run) => `${out(run)}/pipeline.log`;
const tail = (path, lines) => sshRun(host, `tail -${lines} ${shellQuote(path)}`).stdout.trim();
const sha256Remote = (path) => sshRun(host, `sha256sum ${shellQuote(path)}`).stdout.split(' ')[0];
const sha256Local = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const runs = [];
const started = Date.now();

before(async () => {
  host = testHost();
  const t0 = Date.now();
  base = pipelineImage('real-base');
  console.log(`real base image ${base} ready after ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  repo = remoteDir(host, 'real-pipeline');
  image = `brindlex-variants-${randomHex(4)}:1.0`;
  pipelineDir = `${repo}/pipelines/${pipelineNameOf(image)}`;
  inputDir = `${repo}/pipelines_input/variants`;
  localDir = mkdtempSync(join(tmpdir(), 'brindlex-real-dl-'));
  // The reads and the reference live outside the input directory, as a user's data would.
  data = makeData();
  for (const [dir, name, text] of [['data', 'sample1.fastq', data.reads], ['refs', 'reference.fa', data.reference]]) {
    const r = sshRun(host, `mkdir -p ${shellQuote(`${repo}/${dir}`)} && cat > ${shellQuote(`${repo}/${dir}/${name}`)}`, { input: text });
    assert.equal(r.code, 0, r.stderr);
  }
  // The result viewer opens a recording stand-in of the browser; plugins for what the run writes.
  opener = recordingOpener();
  plugins = pluginsDir([{ name: 'alignments', version: '1.0.0', extensions: ['bam'] },
    { name: 'variants', version: '1.0.0', extensions: ['vcf'] }, { name: 'text', version: '1.0.0', extensions: ['txt'] }]);
  c = await startStdioClient({ settings: sshSettings(host, repo, { plugins_dir: plugins }), env: { PATH: opener.path } });
  // BRINDLEX_E2E_TRACE=1 prints every answer, to read them as a user would.
  if (process.env.BRINDLEX_E2E_TRACE) {
    const call = c.call;
    c.call = async (name, args, options) => {
      const r = await call(name, args, options);
      console.log(`>>> ${name} ${JSON.stringify(args)}\n<<< ${r.isError ? '[error] ' : ''}${r.text}\n`);
      return r;
    };
  }
});

after(async () => {
  await c?.close();
  if (host) {
    for (const run of runs) docker(host, ['rm', '-f', `${run}-run`]);
    if (image) await withImageLock('shared', async () => docker(host, ['rmi', '-f', image]));
    if (repo) removeRemoteDir(host, repo);
  }
  if (localDir) rmSync(localDir, { recursive: true, force: true });
  opener?.remove();
  if (plugins) rmSync(plugins, { recursive: true, force: true });
  console.log(`real pipeline e2e took ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

function runName(stem) {
  const name = `${stem}${randomHex(3)}`;
  runs.push(name);
  return name;
}

// The fixture's config.yaml with some of its top-level values replaced.
async function writeConfig(values = {}) {
  let text = fixture('config.yaml');
  for (const [key, value] of Object.entries(values)) {
    assert.match(text, new RegExp(`^${key}: `, 'm'));
    text = text.replace(new RegExp(`^${key}: .*$`, 'm'), `${key}: ${value}`);
  }
  const r = await c.call('write_file', { path: `${pipelineDir}/config.yaml`, content: text });
  assert.equal(r.text, `File written: ${pipelineDir}/config.yaml`);
}

// build_image, then check_build_status until it is no longer in progress, under the shared image
// lock (a prune elsewhere must not take the layers of the build).
async function buildImage() {
  return withImageLock('shared', async () => {
    const buildLog = `${repo}/pipelines_output/build_${image}.log`;
    const r = await c.call('build_image', { pipeline_dir: pipelineDir, image_name: image });
    assert.equal(r.isError, false, r.text);
    assert.match(r.text, new RegExp(`^Docker build started in background \\(PID: \\d+\\)\\.\\nLog: ${reEscape(buildLog)}\\n` +
      `Now call check_build_status with image_name='${reEscape(image)}' every 10 seconds to monitor progress\\.$`));
    const deadline = Date.now() + BUILD_LIMIT_MS;
    for (;;) {
      const s = await c.call('check_build_status', { image_name: image });
      if (!s.text.startsWith('Build in progress...\n\nRecent log:\n')) {
        assert.equal(s.isError, false, s.text);
        assert.ok(s.text.startsWith(`Build completed successfully! Image '${image}' is ready.\n\nFinal log:\n`), s.text);
        assert.match(s.text, new RegExp(`Successfully tagged ${reEscape(image)}\\n?$`));
        assert.equal(sshRun(host, `test -e ${shellQuote(buildLog)}`).code, 1, 'the log of a finished build is removed');
        return s.text;
      }
      assert.ok(Date.now() < deadline, `the build did not finish: ${s.text}`);
      await sleep(POLL_MS);
    }
  });
}

function reEscape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

async function statusUntilStopped(run) {
  const deadline = Date.now() + STATUS_LIMIT_MS;
  for (;;) {
    const s = await c.call('check_status', { run_name: run });
    assert.equal(s.isError, false);
    if (!s.text.startsWith('Status: RUNNING\n')) return s.text;
    assert.ok(Date.now() < deadline, `the run did not stop: ${s.text}`);
    await sleep(POLL_MS);
  }
}

function completedAnswer(run) {
  return `Pipeline completed successfully!\nOutput directory: ${out(run)}\nLog: ${logOf(run)}\n\n${tail(logOf(run), 30)}`;
}

const mtime = (path) => sshRun(host, `stat -c %Y ${shellQuote(path)}`).stdout.trim();

test('the pipeline is written with write_file and its image built FROM the local base', async () => {
  const dockerfile = fixture('Dockerfile').replace(/^FROM .*$/m, `FROM ${base}`);
  for (const [name, content] of [['Snakefile', fixture('Snakefile')], ['Dockerfile', dockerfile],
    ['config.yaml', fixture('config.yaml')], ['ro-crate-metadata.json', fixture('ro-crate-metadata.json')],
    ['README.md', fixture('README.md')]]) {
    const r = await c.call('write_file', { path: `${pipelineDir}/${name}`, content });
    assert.equal(r.isError, false, r.text);
    assert.equal(r.text, `File written: ${pipelineDir}/${name}`);
  }
  assert.equal(readRemote(host, `${pipelineDir}/Dockerfile`), dockerfile);
  // The review gate before a first build.
  const valid = await c.call('validate_pipeline', { pipeline_dir: pipelineDir });
  assert.equal(valid.isError, false, valid.text);
  assert.equal(valid.text, 'Validation passed. All files present and valid.');
  const review = await c.call('review_pipeline', { pipeline_dir: pipelineDir });
  assert.equal(review.isError, false, review.text);
  assert.ok(review.text.startsWith(`PIPELINE REVIEW — ${pipelineDir} (5 files)\n\n`), review.text.slice(0, 300));
  assert.ok(review.text.includes('\nNo structural problems found by static checks.'), review.text.slice(0, 600));
  const finalLog = await buildImage();
  assert.match(finalLog, new RegExp(`Step 1/\\d+ : FROM ${reEscape(base)}`));
  assert.notEqual(docker(host, ['images', '-q', image]).stdout.trim(), '');
});

test('prepare_input links the reads and create_symlink the reference into one input directory', async () => {
  const reads = `${repo}/data/sample1.fastq`;
  const p = await c.call('prepare_input', { source: reads, subdir: 'variants' });
  assert.equal(p.isError, false, p.text);
  assert.equal(p.text, `Linked: ${inputDir}/sample1.fastq -> ${reads}\nUse as input_dir: ${inputDir}`);

  const ref = `${repo}/refs/reference.fa`;
  const s = await c.call('create_symlink', { source: ref, target: `${inputDir}/reference.fa` });
  assert.equal(s.isError, false, s.text);
  assert.equal(s.text, `Symlink created: ${inputDir}/reference.fa -> ${ref}`);
  assert.equal(sshRun(host, `readlink ${shellQuote(`${inputDir}/reference.fa`)}`).stdout.trim(), ref);
});

test('dry_run answers Snakemake\'s own plan with every shell command, and leaves no scratch files', async () => {
  const r = await c.call('dry_run', { image_name: image, input_dir: inputDir, cores: 2 });
  assert.equal(r.isError, false, r.text);
  assert.ok(r.text.startsWith('Building DAG of jobs...\n'), r.text);
  for (const rule of RULES) assert.match(r.text, new RegExp(`\\nrule ${rule}:\\n`), rule);
  assert.match(r.text, /\nlocalrule all:\n/);
  // -p: the commands as they would run, the config values filled in.
  assert.ok(r.text.includes("bwa mem -t 2 -R '@RG\\tID:sample1\\tSM:sample1' ref/reference.fa /input/sample1.fastq " +
    '> aligned/sample1.sam 2> logs/sample1_bwa_mem.log'), r.text);
  assert.ok(r.text.includes('bcftools mpileup -q 20 -f ref/reference.fa results/sample1.sorted.bam'), r.text);
  assert.match(r.text, /\ntotal +7 +1 +2\n/);
  assert.ok(r.text.endsWith('This was a dry-run (flag -n). The order of jobs does not reflect the order of execution.'), r.text);
  assert.equal(sshRun(host, `ls -A ${shellQuote(`${repo}/pipelines_output/.dry_run_tmp`)}`).stdout, '');
});

let run1;

test('execute_pipeline runs it to the end within the watch; check_status then records the outcome', async () => {
  run1 = runName('calls');
  const r = await c.call('execute_pipeline', { image_name: image, run_name: run1, input_dir: inputDir, cores: 2 });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, completedAnswer(run1));
  assert.match(r.text, /\n7 of 7 steps \(100%\) done\n/);

  const marker = JSON.parse(readRemote(host, `${out(run1)}/.brindlex-run.json`));
  assert.equal(marker.pipeline, 'Small Variant Calling');
  assert.equal(marker.based_on, 'https://example.org/small-variants');
  assert.equal(marker.input_dir, inputDir);
  assert.match(marker.started_at, RFC3339_UTC);

  const finished = docker(host, ['inspect', '-f', '{{.State.FinishedAt}}', `${run1}-run`]).stdout.trim();
  const s = await statusUntilStopped(run1);
  // Snakemake's latest progress statement on its own line after the status.
  assert.equal(s, `Status: COMPLETED (exit code: 0)\nProgress: 7 of 7 steps (100%) done\nContainer: ${run1}-run (removed after inspection)\nOutput: ${out(run1)}\n` +
    `Finished at: ${finished}\nLog (${logOf(run1)}):\n${tail(logOf(run1), 50)}`);
});

test('list_running_pipelines shows the completed run with the end of its log', async () => {
  const startedAt = JSON.parse(readRemote(host, `${out(run1)}/.brindlex-run.json`)).started_at;
  const r = await c.call('list_running_pipelines', {});
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, `Pipeline runs (1):\n\n- ${run1} [COMPLETED]\n  Image: ${image}\n  Started: ${startedAt}\n  Log: ${tail(logOf(run1), 3)}`);
  assert.match(r.text, /7 of 7 steps \(100%\) done\nComplete log: \.snakemake\/log\//);
});

test('list_files shows the BAM, its index and the VCF that the container wrote', async () => {
  const results = `${out(run1)}/results`;
  const r = await c.call('list_files', { path: results });
  assert.equal(r.isError, false, r.text);
  const sizes = Object.fromEntries(sshRun(host, `cd ${shellQuote(results)} && stat -c '%n %s' *`).stdout.trim().split('\n')
    .map((line) => line.split(' ')).map(([n, s]) => [n, Number(s)]));
  assert.deepEqual(Object.keys(sizes).sort(), ['calls.vcf', 'sample1.sorted.bam', 'sample1.sorted.bam.bai', 'summary.txt']);
  assert.match(r.text, /^total \d+\n/);
  for (const [name, size] of Object.entries(sizes)) {
    assert.match(r.text, new RegExp(`\\n-rw-r--r-- 1 root +root +${size} .* ${reEscape(name)}(\\n|$)`), name);
  }
});

test('download_results brings the BAM and the VCF back byte for byte, and they hold the planted SNPs', async () => {
  const results = `${out(run1)}/results`;
  const dir = join(localDir, 'all');
  const r = await c.call('download_results', { remote_path: results, local_dir: dir });
  assert.equal(r.isError, false, r.text);
  const listed = sshRun(host, `find ${shellQuote(results)} -maxdepth 1 -type f -printf '%f %s\\n'`).stdout.trim().split('\n');
  assert.equal(r.text, `Downloaded to: ${dir}\n\n✓ 4 file(s) saved:\n` +
    `${listed.map((l) => { const [n, s] = l.split(' '); return `  ${n} (${s} bytes)`; }).join('\n')}\n`);
  assert.deepEqual(readdirSync(dir).sort(), ['calls.vcf', 'sample1.sorted.bam', 'sample1.sorted.bam.bai', 'summary.txt']);
  for (const name of readdirSync(dir)) assert.equal(sha256Local(join(dir, name)), sha256Remote(`${results}/${name}`), name);

  // One file on its own.
  const one = await c.call('download_results', { remote_path: `${results}/sample1.sorted.bam`, local_dir: join(localDir, 'one') });
  const bam = join(localDir, 'one', 'sample1.sorted.bam');
  assert.equal(one.text, `Downloaded to: ${bam}\n✓ sample1.sorted.bam (${statSync(bam).size} bytes)`);
  assert.equal(sha256Local(bam), sha256Remote(`${results}/sample1.sorted.bam`));

  // A BGZF file that ends with the empty end-of-file block, and a VCF with exactly the SNPs planted.
  const bytes = readFileSync(bam);
  assert.deepEqual([...bytes.subarray(0, 4)], [0x1f, 0x8b, 0x08, 0x04]);
  assert.equal(bytes.subarray(-28).toString('hex'), '1f8b08040000000000ff0600424302001b0003000000000000000000');
  const calls = readFileSync(join(dir, 'calls.vcf'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'))
    .map((l) => l.split('\t')).map(([chrom, pos, , ref, alt]) => ({ chrom, pos: Number(pos), ref, alt }));
  assert.deepEqual(calls, data.snps.map((s) => ({ chrom: 'chr1', ...s })));
  assert.equal(readFileSync(join(dir, 'summary.txt'), 'utf8'), `variants: ${data.snps.length}\n`);
});

test('show_results asks for the reference, then lists the BAM and the VCF, serves the index and streams the BAM by range', async () => {
  const results = `${out(run1)}/results`;
  const ask = await c.call('show_results', { path: results });
  assert.equal(ask.isError, false, ask.text);
  assert.equal(ask.text, '[Reference check] Genomics files detected. The viewer is NOT opened yet.\n\nNo FASTA reference file ' +
    "found in the directory.\nAsk the user: 'Do you have a reference FASTA file for this data? If so, please provide the " +
    "file path.'\n- If user provides a path: call show_results again with reference=<that_path>\n- If user has no " +
    'reference: call show_results again with reference="none"');
  assert.equal(opener.opened().length, 0, 'nothing opened before the answer');

  const reference = `${out(run1)}/ref/reference.fa`;
  const r = await c.call('show_results', { path: results, reference });
  assert.equal(r.isError, false, r.text);
  const url = /^Opened results in browser: (http:\/\/127\.0\.0\.1:\d+)\n/.exec(r.text)?.[1];
  assert.ok(url, r.text);
  const size = (name) => Number(sshRun(host, `stat -c %s ${shellQuote(`${results}/${name}`)}`).stdout.trim());
  // The index travels with its BAM, registered but not listed on its own.
  // (in the host's listing order)
  const shown = ['calls.vcf', 'sample1.sorted.bam', 'summary.txt'];
  const [head, ...lines] = r.text.split('\n');
  assert.equal(head, `Opened results in browser: ${url}`);
  assert.deepEqual(lines.slice(0, 2), ['', 'Displaying 3 file(s):']);
  assert.deepEqual(lines.slice(2).sort(), shown.map((n) => `  ${n} (${size(n)} bytes, server-side)`));

  const viewer = await viewerSession(opener.target());
  assert.equal(viewer.origin, url);
  const files = await viewer.json('/api/files');
  assert.deepEqual(files.map((f) => f.name).sort(), shown);
  assert.ok(files.every((f) => f.remote === true && f.size === size(f.name)), JSON.stringify(files));
  assert.deepEqual(await viewer.json('/api/reference'), { reference });
  const bai = await viewer.get('/file/sample1.sorted.bam.bai');
  assert.equal(bai.status, 200);
  assert.ok(bai.body.equals(readFileSync(join(localDir, 'all', 'sample1.sorted.bam.bai'))));

  // The BAM as a genome browser reads it: ranges of the file on the host.
  const local = readFileSync(join(localDir, 'one', 'sample1.sorted.bam'));
  for (const [from, to] of [[0, 1023], [4096, 8191], [local.length - 28, local.length - 1]]) {
    const part = await fetch(`${url}/file/sample1.sorted.bam`, { headers: { cookie: viewer.cookie, range: `bytes=${from}-${to}` } });
    assert.equal(part.status, 206, `bytes=${from}-${to}`);
    assert.equal(part.headers.get('content-range'), `bytes ${from}-${to}/${local.length}`);
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(local.subarray(from, to + 1)), `bytes=${from}-${to}`);
  }
  // The reference and its index are served (unlisted) for the genome browser.
  const fai = await viewer.get('/file/reference.fa.fai');
  assert.equal(fai.status, 200);
  assert.equal(fai.body.toString('utf8'), readRemote(host, `${reference}.fai`));
});

let run2;

test('a rule that fails on purpose: early failure with the rule\'s error, listed as FAILED', async () => {
  await writeConfig({ fail_on_purpose: true });
  run2 = runName('resume');
  const r = await c.call('execute_pipeline', { image_name: image, run_name: run2, input_dir: inputDir, cores: 2 });
  assert.equal(r.isError, true, r.text);
  assert.equal(r.text, 'Pipeline FAILED early (within 45s): its container exited with code 1. ' +
    'Do NOT call cleanup_failed — intermediate results are preserved.\n' +
    'Fix the Snakefile and re-run execute_pipeline with the SAME run_name. Snakemake will skip completed steps ' +
    `automatically.\nContainer: ${run2}-run\nOutput directory: ${out(run2)}\nLog: ${logOf(run2)}\n\n${tail(logOf(run2), 30)}`);
  assert.match(r.text, /\nError in rule summary:\n/);
  assert.match(r.text, /\nsummary: stopping because fail_on_purpose is set in config\.yaml\n/);
  assert.match(r.text, /\nExiting because a job execution failed\. Look above for error message\n/);
  assert.equal(docker(host, ['inspect', '-f', '{{.State.ExitCode}}', `${run2}-run`]).stdout.trim(), '1');

  const l = await c.call('list_running_pipelines', {});
  assert.match(l.text, /^Pipeline runs \(2\):\n\n/);
  const entries = l.text.split('\n\n').slice(1);
  assert.ok(entries.some((e) => e.startsWith(`- ${run1} [COMPLETED]\n`)), l.text);
  assert.ok(entries.some((e) => e.startsWith(`- ${run2} [FAILED]\n`)), l.text);
});

test('cleanup_failed keeps the output; after a rebuild and the fix, the same run name resumes at the failed rule', async () => {
  const bam = `${out(run2)}/results/sample1.sorted.bam`;
  const bamTime = mtime(bam);
  assert.notEqual(bamTime, '', 'the steps before the failure left their outputs');

  // It prunes dangling images: no other test may build meanwhile.
  const clean = await withImageLock('exclusive', () => c.call('cleanup_failed', { image_name: image, run_name: run2 }));
  assert.equal(clean.isError, false, clean.text);
  assert.equal(clean.text, `Removed stopped container: ${run2}-run\n` +
    `Output directory preserved (Snakemake will resume from completed steps): ${out(run2)}\n` +
    `Removed Docker image: ${image}\nPruned dangling images from incomplete builds.`);
  assert.equal(docker(host, ['images', '-q', image]).stdout.trim(), '');

  await buildImage();
  await writeConfig();
  const r = await c.call('execute_pipeline', { image_name: image, run_name: run2, input_dir: inputDir, cores: 2 });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, completedAnswer(run2));
  assert.match(r.text, /\n2 of 2 steps \(100%\) done\n/);
  const log = readRemote(host, logOf(run2));
  assert.match(log, /\nrule summary:\n/);
  for (const rule of RULES.slice(0, -1)) assert.doesNotMatch(log, new RegExp(`\\nrule ${rule}:\\n`), `${rule} ran again`);
  assert.equal(mtime(bam), bamTime, 'the BAM of the failed run is kept, not made again');
  assert.equal(readRemote(host, `${out(run2)}/results/summary.txt`), `variants: ${data.snps.length}\n`);

  const s = await statusUntilStopped(run2);
  // The resumed run's own progress: the two steps left.
  assert.ok(s.startsWith(`Status: COMPLETED (exit code: 0)\nProgress: 2 of 2 steps (100%) done\nContainer: ${run2}-run (removed after inspection)\n`), s);
});

test('a run stopped with cleanup_failed resumes under the same run name', async () => {
  await writeConfig({ summary_delay: 300 });
  const run = runName('stopped');
  // The call watches for up to 90 s; it is given up once the run is stopped.
  const watch = new AbortController();
  const launched = c.client.callTool({ name: 'execute_pipeline', arguments: { image_name: image, run_name: run, input_dir: inputDir, cores: 2 } },
    undefined, { signal: watch.signal, timeout: 300_000 }).catch((e) => e);
  const deadline = Date.now() + STATUS_LIMIT_MS;
  while (!(readRemote(host, logOf(run)) ?? '').includes('\nrule summary:\n')) {
    assert.ok(Date.now() < deadline, 'the summary step did not start');
    await sleep(500);
  }
  const running = await c.call('check_status', { run_name: run });
  assert.equal(running.text, `Status: RUNNING${progressLine(readRemote(host, logOf(run)))}\nContainer: ${run}-run\nOutput: ${out(run)}\nLog (${logOf(run)}):\n${tail(logOf(run), 50)}`);
  const listed = await c.call('list_running_pipelines', {});
  assert.match(listed.text, new RegExp(`\\n- ${run} \\[RUNNING \\(Up [^)]*\\)\\]\\n  Image: ${reEscape(image)}\\n`));
  // Without stop_running the clean-up refuses while the run goes on.
  const refused = await c.call('cleanup_failed', { image_name: image, run_name: run });
  assert.equal(refused.isError, true);
  assert.equal(refused.text, `Cannot clean up: image '${image}' has running containers. Pass stop_running=true to stop them ` +
    'first, or stop them manually.');

  const clean = await withImageLock('exclusive', () => c.call('cleanup_failed', { image_name: image, run_name: run, stop_running: true }));
  assert.equal(clean.isError, false, clean.text);
  assert.equal(clean.text, `Stopped running containers for image: ${image}\nRemoved stopped container: ${run}-run\n` +
    `Output directory preserved (Snakemake will resume from completed steps): ${out(run)}\n` +
    `Removed Docker image: ${image}\nPruned dangling images from incomplete builds.`);
  watch.abort();
  await launched;

  const s = await c.call('check_status', { run_name: run });
  assert.ok(s.text.startsWith('Status: UNKNOWN (container gone, no termination info saved)\n'), s.text);

  await buildImage();
  await writeConfig();
  const bamTime = mtime(`${out(run)}/results/sample1.sorted.bam`);
  const r = await c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: inputDir, cores: 2 });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, completedAnswer(run));
  assert.match(r.text, /\n2 of 2 steps \(100%\) done\n/);
  assert.equal(mtime(`${out(run)}/results/sample1.sorted.bam`), bamTime);
});

test('delete_pipeline removes the image and the pipeline directory', async () => {
  const r = await withImageLock('shared', () => c.call('delete_pipeline', { pipeline_dir: pipelineDir, image_name: image }));
  assert.equal(r.isError, false, r.text);
  // The run containers were removed by clean-ups before; whatever is left goes now.
  assert.ok(r.text.startsWith(`No running containers of image ${image} to stop.\n`), r.text);
  assert.ok(r.text.endsWith(`\nRemoved Docker image: ${image}\nRemoved pipeline directory: ${pipelineDir}`), r.text);
  assert.equal(docker(host, ['images', '-q', image]).stdout.trim(), '');
  assert.equal(sshRun(host, `test -e ${shellQuote(pipelineDir)}`).code, 1);
});
