// dry_run through the SDK stdio client against the test host: Snakemake's plan from inside the
// pipeline's image, the error flag on a Snakefile error, and the scratch directory cleared of the
// root-owned files the container left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  testHost, sshRun, runWorkspace, sshSettings, startStdioClient, pipelineImage, shellQuote, docker,
} from './lib/harness.mjs';

let host, ws, c;

before(async () => {
  host = testHost();
  ws = runWorkspace(host, 'run-dry');
  c = await startStdioClient({ settings: sshSettings(host, ws.repo) });
});

after(async () => {
  await c?.close();
  ws?.cleanup();
});

const listing = (dir) => {
  const r = sshRun(host, `ls -A ${shellQuote(dir)}`);
  return r.code === 0 ? r.stdout.trim() : null;
};

test('the plan is answered as Snakemake printed it; only the scratch directory is cleared', async () => {
  const image = ws.privateImage('success');
  ws.pipelineDir(image);
  const scratch = `${ws.out}/.dry_run_tmp`;
  const mine = `${ws.repo}/mine`;
  const cases = [
    [undefined, scratch, true],
    [null, scratch, true],
    ['', scratch, true],
    [scratch, scratch, true],
    [`${scratch}/`, scratch, false], // the same place, spelled differently
    [mine, mine, false],
  ];
  for (const [outputDir, used, cleared] of cases) {
    const label = JSON.stringify(outputDir) ?? 'absent';
    // Leftovers of the previous case belong to root.
    docker(host, ['run', '--rm', '-v', `${ws.repo}:/x`, 'alpine', 'rm', '-rf', '/x/pipelines_output/.dry_run_tmp', '/x/mine']);
    const args = { image_name: image, input_dir: ws.input, cores: 2 };
    if (outputDir !== undefined) args.output_dir = outputDir;
    const r = await c.call('dry_run', args);
    assert.equal(r.isError, false, `${label}: ${r.text}`);
    assert.ok(r.text.startsWith('Building DAG of jobs...\nJob stats:\n'), r.text);
    assert.ok(r.text.includes('\nrule align:\n    input: /input/sample1.fastq\n    output: results/sample1.txt\n'), r.text);
    assert.ok(r.text.includes('\ncat /input/sample1.fastq > results/sample1.txt\n'), r.text);
    assert.ok(r.text.endsWith('\nThis was a dry-run (flag -n). The order of jobs does not reflect the order of execution.'), r.text);
    // Snakemake's bookkeeping, written as root, is there unless the scratch directory was cleared.
    assert.equal(listing(used), cleared ? '' : '.snakemake', label);
    // A dry run writes no run marker and leaves the runs alone.
    if (used === scratch) assert.equal(listing(ws.out), '.dry_run_tmp', label);
  }
});

test('a Snakefile error is the answer, with the error flag; the scratch directory is still cleared', async () => {
  // A root-owned leftover of an earlier dry run.
  docker(host, ['run', '--rm', '-v', `${ws.out}:/x`, 'alpine', 'sh', '-c', 'mkdir -p /x/.dry_run_tmp && touch /x/.dry_run_tmp/leftover']);
  assert.equal(listing(`${ws.out}/.dry_run_tmp`), 'leftover');
  const r = await c.call('dry_run', { image_name: pipelineImage('snakefile-error'), input_dir: ws.input, needs_docker_socket: true });
  assert.equal(r.isError, true, r.text);
  assert.equal(r.text, 'SyntaxError in file /pipeline/Snakefile, line 3:\ninvalid syntax. Perhaps you forgot a comma?:\nrule align');
  assert.equal(listing(`${ws.out}/.dry_run_tmp`), '');
});
