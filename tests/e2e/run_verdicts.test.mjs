// execute_pipeline through the SDK client with its default request timeout (60 s, as Claude
// Desktop and the SDK's clients give up): a completed run, a run whose input is missing, a run
// whose container cannot start, a machine whose Docker cannot be reached and a run that goes on,
// side by side. Each is answered before
// the client gives up, and each answer is what Docker says of the run; the run that goes on
// reports the watch's checks as progress.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  openRunSession, closeRunSession, startStdioClient, sshSettings, sshRun, docker, pipelineImage, shellQuote,
} from './lib/harness.mjs';

const script = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/testhost.sh');
let host, ws, answers, c, dockerless, sshd;

before(async () => {
  ({ host, ws, answers, c } = await openRunSession('run-verdicts'));
  // A private sshd whose sessions have DOCKER_HOST at a socket nobody listens on: a daemon that is
  // down, the shared engine untouched.
  const extraDir = mkdtempSync(join(tmpdir(), 'brindlex-verdicts-'));
  const extra = join(extraDir, 'extra.conf');
  writeFileSync(extra, `SetEnv PATH=/usr/local/bin:/usr/bin:/bin DOCKER_HOST=unix://${extraDir}/missing.sock\n`);
  const r = spawnSync('bash', [script, 'sshd-start', process.env.BRINDLEX_BUILD_DIR, extra], { encoding: 'utf8' });
  rmSync(extraDir, { recursive: true, force: true });
  assert.equal(r.status, 0, r.stderr);
  const [dir, port] = r.stdout.trim().split('\n').pop().split(' ');
  sshd = dir;
  dockerless = await startStdioClient({ settings: sshSettings(host, ws.repo, { ssh_port: Number(port) }) });
});
after(async () => {
  await dockerless?.close();
  if (sshd) spawnSync('bash', [script, 'sshd-stop', sshd]);
  await closeRunSession({ c, ws });
});

// One launch as a client with the SDK's defaults makes it (no timeout of its own), with a
// progress callback, so the request carries a progress token.
async function launch(session, args) {
  const progress = [];
  const started = Date.now();
  const r = await session.client.callTool({ name: 'execute_pipeline', arguments: args }, undefined,
    { onprogress: (p) => progress.push(p) });
  assert.equal(r.content.length, 1);
  return { text: r.content[0].text, isError: r.isError === true, took: Date.now() - started, progress };
}

test('completed, failed early, not started, Docker unreachable and still running: each answered in time and true', async () => {
  const done = ws.runName('done');
  const missing = ws.runName('missing');
  const nostart = ws.runName('nostart');
  const unreachable = ws.runName('unreach');
  const going = ws.runName('going');
  const empty = `${ws.repo}/empty-input`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(empty)}`).code, 0);

  const [completed, failed, unstarted, cannot, running] = await Promise.all([
    launch(c, { image_name: pipelineImage('success'), run_name: done, input_dir: ws.input }),
    launch(c, { image_name: pipelineImage('missing-input'), run_name: missing, input_dir: empty }),
    // The test host's alpine has no snakemake: Docker creates the container and cannot start it.
    launch(c, { image_name: 'alpine', run_name: nostart, input_dir: ws.input }),
    launch(dockerless, { image_name: pipelineImage('success'), run_name: unreachable, input_dir: ws.input }),
    launch(c, { image_name: pipelineImage('long-run'), run_name: going, input_dir: ws.input }),
  ]);
  for (const r of [completed, failed, unstarted, cannot, running]) assert.ok(r.took < 50_000, `answered after ${r.took} ms`);

  assert.equal(completed.isError, false, completed.text);
  assert.equal(completed.text, answers.completed(done));

  // Snakemake's MissingInputException holds no error word: the exit code is the verdict.
  assert.equal(failed.isError, true, failed.text);
  assert.equal(failed.text, answers.failed(missing, 1));
  assert.match(failed.text, /\nMissingInputException in rule align/);

  // Failed at the first check, never reported running; check_status says why in Docker's words.
  assert.equal(unstarted.isError, true, unstarted.text);
  assert.equal(unstarted.text, answers.failed(nostart, 127, false));
  assert.deepEqual(unstarted.progress, []);
  const error = docker(host, ['inspect', '-f', '{{.State.Status}} {{.State.Error}}', `${nostart}-run`]).stdout.trim();
  assert.match(error, /^created .*executable file not found in \$PATH/);
  const status = await c.call('check_status', { run_name: nostart });
  assert.equal(status.isError, false, status.text);
  assert.equal(status.text, `Status: FAILED — its container could not start (exit code: 127): ${error.slice(8)}\n` +
    `Container: ${nostart}-run (removed after inspection)\nOutput: ${ws.outDir(nostart)}\n` +
    `Log (${ws.logPath(nostart)}):\n${answers.logTail(nostart, 50)}`);

  assert.equal(cannot.isError, true, cannot.text);
  assert.match(cannot.text, /^Docker is not reachable on the analysis machine: .*Cannot connect to the Docker daemon/s);
  assert.doesNotMatch(cannot.text, /Pipeline is running/);
  assert.notEqual(docker(host, ['inspect', `${unreachable}-run`]).code, 0, 'no container was made');

  assert.equal(running.isError, false, running.text);
  assert.equal(running.text, answers.running(going, answers.runningPid(running.text)));
  assert.equal(docker(host, ['inspect', '-f', '{{.State.Running}}', `${going}-run`]).stdout.trim(), 'true');
  // One report per check before the last that saw it running, as seconds watched of 45.
  assert.deepEqual(running.progress.map(({ progress, total, message }) => [progress, total, message]), [
    [10, 45, 'Pipeline is running (no errors in first 10s)'],
    [25, 45, 'Pipeline is running (no errors in first 25s)'],
  ]);
  assert.deepEqual(completed.progress, []);
});
