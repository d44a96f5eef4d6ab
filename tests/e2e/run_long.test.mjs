// Runs that outlast execute_pipeline's 45-second watch, through the SDK stdio client: the answer
// with the PID of the background docker client, list_running_pipelines beside a completed and a
// failed run, a second launch of a running run refused, and check_status from running to stopped
// (docker stop, docker kill) to saved metadata. The watch cannot be shortened from outside, so this file takes about two minutes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openRunSession, closeRunSession, sshRun, docker, readRemote, inspectContainer, sortedJson, pipelineImage, randomHex,
} from './lib/harness.mjs';

let host, ws, answers, c;

before(async () => ({ host, ws, answers, c } = await openRunSession('run-long')));
after(() => closeRunSession({ c, ws }));

const finishedAt = (name) => docker(host, ['inspect', '-f', '{{.State.FinishedAt}}', name]).stdout.trim();
const running = (name) => docker(host, ['inspect', '-f', '{{.State.Running}}', name]).stdout.trim() === 'true';

test('long runs outlast the watch, are listed beside ended runs, and end as check_status classifies them', async () => {
  // One prefix, so the shell's glob order of the markers is a, b, c, d.
  const prefix = `r${randomHex(4)}`;
  const stop = `${prefix}-a-stop`, kill = `${prefix}-b-kill`, done = `${prefix}-c-done`, failed = `${prefix}-d-failed`;
  ws.containers.push(...[stop, kill, done, failed].map((r) => `${r}-run`));
  const long = pipelineImage('long-run');
  const execute = (run, image) => c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: ws.input });

  // Four calls at once on one stdio session: the watches run side by side.
  const started = Date.now();
  let longAnswered = false;
  const longCalls = Promise.all([execute(stop, long), execute(kill, long)]).finally(() => { longAnswered = true; });
  const [doneAnswer, failedAnswer] = await Promise.all([execute(done, pipelineImage('success')), execute(failed, pipelineImage('failure'))]);
  assert.equal(longAnswered, false, 'the short runs answer while the long ones are still watched');
  assert.equal(doneAnswer.isError, false, doneAnswer.text);
  assert.equal(doneAnswer.text, answers.completed(done));
  assert.equal(failedAnswer.isError, true, failedAnswer.text);
  assert.equal(failedAnswer.text, answers.failed(failed));

  // While the long runs' calls are still open.
  assert.ok(running(`${stop}-run`) && running(`${kill}-run`));
  const listed = await c.call('list_running_pipelines', {});
  assert.equal(listed.isError, false, listed.text);
  const startedAt = (run) => JSON.parse(readRemote(host, ws.markerPath(run))).started_at;
  const entry = (run, image, status) =>
    `- ${run} [${status}]\n  Image: ${image}\n  Started: ${startedAt(run)}\n  Log: ${answers.logTail(run, 3)}`;
  // Docker's status words change with time; the rest is exact.
  assert.equal(listed.text.replace(/RUNNING \(Up [^)\n]+\)/g, 'RUNNING (Up T)'), `Pipeline runs (4):\n\n${[
    entry(stop, long, 'RUNNING (Up T)'), entry(kill, long, 'RUNNING (Up T)'),
    entry(done, pipelineImage('success'), 'COMPLETED'), entry(failed, pipelineImage('failure'), 'FAILED'),
  ].join('\n\n')}`);

  // The same run name again while its container runs: refused, the run goes on.
  const again = await execute(stop, pipelineImage('success'));
  assert.equal(again.isError, true, again.text);
  assert.equal(again.text, `Refused: run '${stop}' is still running in container '${stop}-run'. Follow it with ` +
    `check_status (run_name='${stop}') or list_running_pipelines; to start it again, stop it first with cleanup_failed ` +
    `(image_name='${pipelineImage('success')}', run_name='${stop}', stop_running=true) or wait until it ends.`);
  assert.ok(running(`${stop}-run`));

  const status = await c.call('check_status', { run_name: stop });
  assert.equal(status.isError, false);
  assert.equal(status.text, answers.statusRunning(stop));
  assert.match(status.text, /\nrule align:\n/);
  assert.equal(Object.keys(JSON.parse(readRemote(host, ws.markerPath(stop)))).length, 7, 'untouched while running');

  const [stopAnswer, killAnswer] = await longCalls;
  // Answered after the checks at 10, 25 and 45 s, before 50 s (clients give up at 60 s).
  const took = Date.now() - started;
  assert.ok(took >= 45_000 && took < 50_000, `the watch took ${took} ms`);
  for (const [run, answer] of [[stop, stopAnswer], [kill, killAnswer]]) {
    assert.equal(answer.isError, false, answer.text);
    const pid = answers.runningPid(answer.text);
    assert.match(pid ?? '', /^[0-9]+$/, answer.text);
    assert.equal(answer.text, answers.running(run, pid));
    // The PID is the background docker client, still attached to the running container: its
    // arguments are the launch line (ps shows them unquoted).
    assert.equal(sshRun(host, `ps -ww -o args= -p ${pid}`).stdout.trim(),
      `docker run --entrypoint snakemake --name ${run}-run --label org.brindlex.image=${long} ` +
      `-v ${ws.input}:/input:ro -v ${ws.other}:${ws.other}:ro ` +
      `-v ${ws.outDir(run)}:/output -w /output ${long} --cores 8 --rerun-incomplete --snakefile /pipeline/Snakefile ` +
      '--configfile /pipeline/config.yaml');
    assert.ok(running(`${run}-run`));
  }

  assert.equal(docker(host, ['stop', `${stop}-run`]).code, 0);
  assert.equal(docker(host, ['kill', `${kill}-run`]).code, 0);
  assert.equal(docker(host, ['wait', `${kill}-run`]).code, 0);
  for (const [run, code, reason] of [
    [stop, '143', 'TERMINATED (signal 15) — exit code: 143'],
    [kill, '137', 'KILLED (signal 9, likely OOM or manual kill) — exit code: 137'],
  ]) {
    const marker = JSON.parse(readRemote(host, ws.markerPath(run)));
    const finished = finishedAt(`${run}-run`);
    const stopped = await c.call('check_status', { run_name: run });
    assert.equal(stopped.isError, false);
    assert.equal(stopped.text, answers.statusStopped(run, reason, finished));
    assert.equal(inspectContainer(host, `${run}-run`), null);
    assert.equal(readRemote(host, ws.markerPath(run)),
      sortedJson({ ...marker, exit_code: code, finished_at: finished, oom_killed: false, termination_reason: reason }));
    const saved = await c.call('check_status', { run_name: run });
    assert.equal(saved.text, answers.statusSaved(run, reason, code, 'false', finished));
  }

  // Ended, their containers gone: the list names them as check_status saved them.
  const after = await c.call('list_running_pipelines', {});
  assert.equal(after.text, `Pipeline runs (4):\n\n${[
    entry(stop, long, 'TERMINATED'), entry(kill, long, 'KILLED'),
    entry(done, pipelineImage('success'), 'COMPLETED'), entry(failed, pipelineImage('failure'), 'FAILED'),
  ].join('\n\n')}`);
});
