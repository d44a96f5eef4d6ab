// execute_pipeline and check_status through the SDK stdio client against the test host's sshd and
// Docker engine, with the stand-in pipeline images: what the call answers, the run marker it
// leaves, and the container exactly as Docker recorded its launch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openRunSession, closeRunSession, sshRun, docker, readRemote, inspectContainer, sortedJson, RFC3339_UTC, pipelineImage, shellQuote,
} from './lib/harness.mjs';

let host, ws, answers, c;

before(async () => ({ host, ws, answers, c } = await openRunSession('run-execute')));
after(() => closeRunSession({ c, ws }));

const sorted = (list) => [...list].sort();
const hostEnv = (info) => info.Config.Env.filter((e) => e.startsWith('HOST_')).sort();
const finishedAt = (name) => docker(host, ['inspect', '-f', '{{.State.FinishedAt}}', name]).stdout.trim();
const args = (cores) => ['--cores', cores, '--rerun-incomplete', '--snakefile', '/pipeline/Snakefile',
  '--configfile', '/pipeline/config.yaml'];

test('a run that completes: answer, marker, container as launched, then check_status to saved metadata', async () => {
  const image = ws.privateImage('success');
  const pipeline = ws.pipelineDir(image);
  const run = ws.runName('ok');
  const out = ws.outDir(run);

  const r = await c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: ws.input, cores: 3 });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, answers.completed(run));
  assert.match(r.text, /\n2 of 2 steps \(100%\) done\n/);

  // Seven keys, compact, sorted, no line break at the end.
  const marker = readRemote(host, ws.markerPath(run));
  const started = JSON.parse(marker).started_at;
  assert.match(started, RFC3339_UTC);
  assert.equal(marker, `{"based_on":"https://example.org/base","container_name":"${run}-run","image_name":"${image}",` +
    `"input_dir":"${ws.input}","pipeline":"E2E Test","run_name":"${run}","started_at":"${started}"}`);

  // The stopped container stays, attached (not auto-removed), with the launch's exact arguments.
  const info = inspectContainer(host, `${run}-run`);
  assert.ok(info, 'the run container is kept for check_status');
  assert.equal(info.Name, `/${run}-run`);
  assert.equal(info.Config.Image, image);
  assert.deepEqual(info.Config.Entrypoint, ['snakemake']);
  assert.deepEqual(info.Config.Cmd, args('3'));
  assert.equal(info.Config.WorkingDir, '/output');
  assert.equal(info.HostConfig.AutoRemove, false);
  assert.equal(info.State.Running, false);
  assert.equal(info.State.ExitCode, 0);
  assert.deepEqual(sorted(info.HostConfig.Binds), sorted([
    `${pipeline}:/pipeline`, `${ws.input}:/input:ro`, `${ws.other}:${ws.other}:ro`, `${out}:/output`,
  ]));
  assert.deepEqual(hostEnv(info), []);
  // The stand-in copied the input through the mounts, as the container's root.
  const result = sshRun(host, `stat -c %U ${shellQuote(`${out}/results/sample1.txt`)} && cat ${shellQuote(`${out}/results/sample1.txt`)}`);
  assert.equal(result.stdout, 'root\nACGT\n');

  const finished = finishedAt(`${run}-run`);
  const reason = 'COMPLETED (exit code: 0)';
  const stopped = await c.call('check_status', { run_name: run });
  assert.equal(stopped.isError, false);
  assert.equal(stopped.text, answers.statusStopped(run, reason, finished));
  // The image's log ends with Snakemake's "2 of 2 steps (100%) done": shown after the status line.
  assert.equal(stopped.text.split('\n').slice(0, 2).join('\n'), 'Status: COMPLETED (exit code: 0)\nProgress: 2 of 2 steps (100%) done');
  assert.equal(inspectContainer(host, `${run}-run`), null, 'removed after inspection');

  // Completed: the launch's keys kept, four added, still compact and sorted.
  const completed = readRemote(host, ws.markerPath(run));
  assert.equal(completed, sortedJson({
    ...JSON.parse(marker), exit_code: '0', finished_at: finished, oom_killed: false, termination_reason: reason,
  }));
  assert.deepEqual(Object.keys(JSON.parse(completed)), ['based_on', 'container_name', 'exit_code', 'finished_at',
    'image_name', 'input_dir', 'oom_killed', 'pipeline', 'run_name', 'started_at', 'termination_reason']);

  for (let i = 0; i < 2; i++) {
    const saved = await c.call('check_status', { run_name: run });
    assert.equal(saved.isError, false);
    assert.equal(saved.text, answers.statusSaved(run, reason, '0', 'false', finished));
    assert.equal(saved.text.split('\n')[1], 'Progress: 2 of 2 steps (100%) done');
  }
});

test('needs_docker_socket mounts the socket, the docker client and the host paths, and sets HOST_*', async () => {
  const image = ws.privateImage('success');
  const pipeline = ws.pipelineDir(image);
  const run = ws.runName('sock');
  const out = ws.outDir(run);

  const r = await c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: ws.input, needs_docker_socket: true });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, answers.completed(run));

  const info = inspectContainer(host, `${run}-run`);
  assert.deepEqual(info.Config.Cmd, args('8'), 'no cores given: 8');
  assert.deepEqual(sorted(info.HostConfig.Binds), sorted([
    `${pipeline}:/pipeline`, '/var/run/docker.sock:/var/run/docker.sock', '/usr/bin/docker:/usr/bin/docker',
    `${ws.input}:${ws.input}:ro`, `${out}:${out}`, `${pipeline}:${pipeline}`,
    `${ws.input}:/input:ro`, `${ws.other}:${ws.other}:ro`, `${out}:/output`,
  ]));
  assert.deepEqual(hostEnv(info), sorted([
    `HOST_INPUT_DIR=${ws.input}`, `HOST_OUTPUT_DIR=${out}`, `HOST_PIPELINE_DIR=${pipeline}`,
  ]));
});

test('an image without a pipeline directory: null metadata, no pipeline mounts, cores 0 passed on', async () => {
  const image = pipelineImage('nothing');
  const run = ws.runName('nodir');
  const out = ws.outDir(run);

  const r = await c.call('execute_pipeline', { image_name: image, run_name: run, input_dir: ws.input, cores: 0, needs_docker_socket: true });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, answers.completed(run));
  assert.match(r.text, /Nothing to be done/);

  const marker = JSON.parse(readRemote(host, ws.markerPath(run)));
  assert.equal(Object.keys(marker).length, 7);
  assert.equal(marker.pipeline, null);
  assert.equal(marker.based_on, null);

  const info = inspectContainer(host, `${run}-run`);
  assert.deepEqual(info.Config.Cmd, args('0'));
  assert.deepEqual(sorted(info.HostConfig.Binds), sorted([
    '/var/run/docker.sock:/var/run/docker.sock', '/usr/bin/docker:/usr/bin/docker',
    `${ws.input}:${ws.input}:ro`, `${out}:${out}`, `${ws.input}:/input:ro`, `${ws.other}:${ws.other}:ro`, `${out}:/output`,
  ]));
  assert.deepEqual(hostEnv(info), sorted([`HOST_INPUT_DIR=${ws.input}`, `HOST_OUTPUT_DIR=${out}`]));
});

test('a run that fails within the watch answers the early failure with the error flag', async () => {
  const run = ws.runName('fail');
  const r = await c.call('execute_pipeline', { image_name: pipelineImage('failure'), run_name: run, input_dir: ws.input });
  assert.equal(r.isError, true, r.text);
  assert.equal(r.text, answers.failed(run));
  assert.match(r.text, /\nError in rule align:\n/);
  assert.equal(inspectContainer(host, `${run}-run`).State.ExitCode, 1);
});

test('run names that are no container names are refused before anything runs', async () => {
  const before = sshRun(host, `ls -A ${shellQuote(ws.out)}`).stdout;
  for (const bad of ['', '../x', '..', '-x', 'a/b', 'a b', "x'y"]) {
    const r = await c.call('execute_pipeline', { image_name: pipelineImage('success'), run_name: bad, input_dir: ws.input });
    assert.equal(r.isError, true, bad);
    assert.equal(r.text, `Invalid run_name '${bad}': it must start with a letter or digit and hold only letters, digits, '_', '.' and '-'`);
  }
  assert.equal(sshRun(host, `ls -A ${shellQuote(ws.out)}`).stdout, before);
  assert.equal(sshRun(host, `ls -A ${shellQuote(ws.repo)}`).stdout, 'input\nother\npipelines\npipelines_output\n');
});
