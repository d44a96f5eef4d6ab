// dry_run through the SDK stdio client against the test host: Snakemake's plan from inside the
// pipeline's image, the error flag on a Snakefile error, and the scratch directory cleared of the
// root-owned files the container left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openRunSession, closeRunSession, sshRun, pipelineImage, shellQuote, docker,
} from './lib/harness.mjs';

let host, ws, c;

before(async () => ({ host, ws, c } = await openRunSession('run-dry')));
after(() => closeRunSession({ c, ws }));

const listing = (dir) => {
  const r = sshRun(host, `ls -A ${shellQuote(dir)}`);
  return r.code === 0 ? r.stdout.trim() : null;
};

test('the plan is answered as Snakemake printed it; only the call\'s own scratch directory is cleared', async () => {
  const image = ws.privateImage('success');
  ws.pipelineDir(image);
  const mine = `${ws.repo}/mine`;
  // A link where a fixed scratch name would be, to a directory outside the workspace: a dry run
  // must never clear it through a root container.
  const victim = `${ws.repo}/victim`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(victim)} && touch ${shellQuote(`${victim}/keep`)} && ` +
    `ln -s ${shellQuote(victim)} ${shellQuote(`${ws.out}/.dry_run_tmp`)}`).code, 0);
  const cases = [
    [undefined, null],
    [null, null],
    ['', null],
    [mine, mine],
  ];
  for (const [outputDir, used] of cases) {
    const label = JSON.stringify(outputDir) ?? 'absent';
    // Leftovers of the previous case belong to root.
    docker(host, ['run', '--rm', '-v', `${ws.repo}:/x`, 'alpine', 'rm', '-rf', '/x/mine']);
    const args = { image_name: image, input_dir: ws.input, cores: 2 };
    if (outputDir !== undefined) args.output_dir = outputDir;
    const r = await c.call('dry_run', args);
    assert.equal(r.isError, false, `${label}: ${r.text}`);
    assert.ok(r.text.startsWith('Building DAG of jobs...\nJob stats:\n'), r.text);
    assert.ok(r.text.includes('\nrule align:\n    input: /input/sample1.fastq\n    output: results/sample1.txt\n'), r.text);
    assert.ok(r.text.includes('\ncat /input/sample1.fastq > results/sample1.txt\n'), r.text);
    assert.ok(r.text.endsWith('\nThis was a dry-run (flag -n). The order of jobs does not reflect the order of execution.'), r.text);
    // Snakemake's bookkeeping, written as root, stays in a directory that was named.
    if (used) assert.equal(listing(used), '.snakemake', label);
    // The scratch directory is gone; no run marker is written, the runs and the link are left alone.
    assert.equal(listing(ws.out), '.dry_run_tmp', label);
    assert.equal(listing(victim), 'keep', label);
  }
});

test('two dry runs at once keep apart', async () => {
  const image = ws.privateImage('success');
  ws.pipelineDir(image);
  const [a, b] = await Promise.all([0, 1].map(() => c.call('dry_run', { image_name: image, input_dir: ws.input })));
  for (const r of [a, b]) {
    assert.equal(r.isError, false, r.text);
    assert.ok(r.text.endsWith('order of execution.'), r.text);
  }
  assert.equal(listing(ws.out), '.dry_run_tmp');
});

test('a Snakefile error is the answer, with the error flag; the scratch directory is still cleared', async () => {
  const r = await c.call('dry_run', { image_name: pipelineImage('snakefile-error'), input_dir: ws.input, needs_docker_socket: true });
  assert.equal(r.isError, true, r.text);
  assert.equal(r.text, 'SyntaxError in file /pipeline/Snakefile, line 3:\ninvalid syntax. Perhaps you forgot a comma?:\nrule align');
  assert.equal(listing(ws.out), '.dry_run_tmp');
});
