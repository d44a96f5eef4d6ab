// check_status's classification of stopped runs through the SDK stdio client: runs of the exit
// images started with execute_pipeline (their logs hold no verdict words: the launch's answer is
// their exit code; they run side by side), and a real out-of-memory kill.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openRunSession, closeRunSession, sshRun, docker, readRemote, inspectContainer, sortedJson, pipelineImage, shellQuote,
} from './lib/harness.mjs';

let host, ws, answers, c;

before(async () => ({ host, ws, answers, c } = await openRunSession('run-exit')));
after(() => closeRunSession({ c, ws }));

const finishedAt = (name) => docker(host, ['inspect', '-f', '{{.State.FinishedAt}}', name]).stdout.trim();

test('exit codes 0, 1, 2, 137, 139 and 143 are classified, saved in the marker and answered from it later', async () => {
  const cases = [
    ['0', 'COMPLETED (exit code: 0)'],
    ['1', 'FAILED — exit code: 1'],
    ['2', 'FAILED — exit code: 2'],
    ['137', 'KILLED (signal 9, likely OOM or manual kill) — exit code: 137'],
    ['139', 'SEGFAULT (signal 11) — exit code: 139'],
    ['143', 'TERMINATED (signal 15) — exit code: 143'],
  ].map(([code, reason]) => ({ code, reason, run: ws.runName(`exit${code}-`), image: pipelineImage(`exit:${code}`) }));

  // A log without verdict words: the exit code is the verdict, at the first check.
  const launched = await Promise.all(cases.map(({ run, image }) =>
    c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: ws.input })));
  for (const [i, { run, code }] of cases.entries()) {
    const answer = launched[i];
    assert.equal(answer.isError, code !== '0', answer.text);
    assert.equal(answer.text, code === '0' ? answers.completed(run) : answers.failed(run, code));
    assert.equal(docker(host, ['inspect', '-f', '{{.State.Running}} {{.State.ExitCode}}', `${run}-run`]).stdout.trim(), `false ${code}`);
  }

  for (const { run, code, reason } of cases) {
    const marker = JSON.parse(readRemote(host, ws.markerPath(run)));
    const finished = finishedAt(`${run}-run`);
    const stopped = await c.call('check_status', { run_name: run });
    assert.equal(stopped.isError, false, reason);
    assert.equal(stopped.text, answers.statusStopped(run, reason, finished));
    assert.equal(stopped.text.split('\n').at(-1), 'Building DAG of jobs...');
    assert.equal(inspectContainer(host, `${run}-run`), null);
    // The exit code as Docker printed it, a string.
    assert.equal(readRemote(host, ws.markerPath(run)),
      sortedJson({ ...marker, exit_code: code, finished_at: finished, oom_killed: false, termination_reason: reason }));
    const saved = await c.call('check_status', { run_name: run });
    assert.equal(saved.isError, false);
    assert.equal(saved.text, answers.statusSaved(run, reason, code, 'false', finished));
  }
});

test('an out-of-memory kill wins over exit code 137; a run without a marker gets the four keys alone', async () => {
  const run = ws.runName('oom');
  const out = ws.outDir(run);
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(out)}`).code, 0);
  // The run's container as the launch names it, with a memory limit it exceeds.
  const started = docker(host, ['run', '-d', '--name', `${run}-run`, '--memory', '8m', '--memory-swap', '8m',
    '-v', `${out}:/output`, 'alpine', 'sh', '-c',
    "echo 'e2e last line' > /output/pipeline.log; x=$(head -c 80000000 /dev/zero | tr '\\0' a); echo survived"]);
  assert.equal(started.code, 0, started.stderr);
  docker(host, ['wait', `${run}-run`]);
  assert.equal(docker(host, ['inspect', '-f', '{{.State.OOMKilled}} {{.State.ExitCode}}', `${run}-run`]).stdout.trim(), 'true 137');

  const reason = 'OOM_KILLED (Out of Memory) — exit code: 137';
  const finished = finishedAt(`${run}-run`);
  const stopped = await c.call('check_status', { run_name: run });
  assert.equal(stopped.isError, false);
  assert.equal(stopped.text, answers.statusStopped(run, reason, finished));
  assert.match(stopped.text, /\ne2e last line$/);
  assert.equal(readRemote(host, ws.markerPath(run)),
    `{"exit_code":"137","finished_at":"${finished}","oom_killed":true,"termination_reason":"${reason}"}`);
  const saved = await c.call('check_status', { run_name: run });
  assert.equal(saved.text, answers.statusSaved(run, reason, '137', 'true', finished));
});

test('a run that never ran, and a run whose container was removed before check_status saw it stopped', async () => {
  const never = ws.runName('never');
  const none = await c.call('check_status', { run_name: never });
  assert.equal(none.isError, false);
  assert.equal(none.text, `Status: UNKNOWN (no container, no metadata found)\nContainer: ${never}-run\n` +
    `Output: ${ws.outDir(never)}\nLog (${ws.logPath(never)}):\n(log not available: no such file)`);

  const run = ws.runName('gone');
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(ws.outDir(run))} && printf '%s' '{"run_name":"x"}' > ${shellQuote(ws.markerPath(run))} ` +
    `&& printf 'line\\n' > ${shellQuote(ws.logPath(run))}`).code, 0);
  const gone = await c.call('check_status', { run_name: run });
  assert.equal(gone.text, `Status: UNKNOWN (container gone, no termination info saved)\nContainer: ${run}-run\n` +
    `Output: ${ws.outDir(run)}\nLog (${ws.logPath(run)}):\nline`);
});
