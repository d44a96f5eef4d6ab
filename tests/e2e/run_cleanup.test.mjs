// cleanup_failed and delete_pipeline through the SDK stdio client against the test host's sshd and
// Docker engine: real runs, root-owned files written by containers, images of their own (so that
// Docker's ancestor filter touches no other test's containers), and the refusals that keep every
// removal inside its base, each checked to have touched nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, chmodSync, rmSync, existsSync } from 'node:fs';
import {
  openRunSession, closeRunSession, sshRun, docker, sshSettings, writeSettings, inspectContainer, buildUniqueImage, pipelineImage, remoteDir, removeRemoteDir, remoteExists, randomHex, shellQuote, withImageLock,
} from './lib/harness.mjs';

const PRUNE = 'Pruned dangling images from incomplete builds.';
const invalid = (run) =>
  `Invalid run_name '${run}': it must start with a letter or digit and hold only letters, digits, '_', '.' and '-'`;

let host, ws, answers, c, settings;
const cleanups = [];

before(async () => {
  ({ host, ws, answers, c } = await openRunSession('run-cleanup'));
  settings = sshSettings(host, ws.repo);
});

after(async () => {
  for (const f of cleanups.reverse()) f();
  await closeRunSession({ c, ws });
});

const image = (stem) => {
  const tag = `brindlex-e2e${stem}${randomHex(4)}:latest`;
  ws.tags.push(tag);
  return buildUniqueImage(host, pipelineImage('success'), tag);
};
// cleanup_failed prunes dangling images and delete_pipeline removes one: both under the image lock.
const lockedCall = (name, args) =>
  withImageLock(name === 'cleanup_failed' ? 'exclusive' : 'shared', () => c.call(name, args));
const imageExists = (tag) => docker(host, ['images', '-q', tag]).stdout.trim() !== '';
const isRunning = (name) => docker(host, ['inspect', '-f', '{{.State.Running}}', name]).stdout.trim() === 'true';
// A container of `tag` that runs until stopped and stops at once on SIGTERM.
const startContainer = (tag, name) => {
  ws.containers.push(name);
  const r = docker(host, ['run', '-d', '--name', name, tag, 'sh', '-c', 'trap "exit 0" TERM; while :; do sleep 1; done']);
  assert.equal(r.code, 0, r.stderr);
};
// Files that a container's root wrote into `dir` (created first by the account).
const rootOwnedFiles = (dir) => {
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(dir)}`).code, 0);
  const r = docker(host, ['run', '--rm', '-v', `${dir}:/out`, 'alpine', 'sh', '-c', 'mkdir -p /out/results/deep && touch /out/x /out/results/deep/y']);
  assert.equal(r.code, 0, r.stderr);
  assert.notEqual(sshRun(host, `rm -rf ${shellQuote(`${dir}/results`)}`).code, 0, 'the files are root-owned');
};
// A file beside the targets that every call must leave alone.
const canary = (dir) => {
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(dir)} && echo keep > ${shellQuote(`${dir}/keep`)}`).code, 0);
  return `${dir}/keep`;
};
// A directory outside the account's home and every base, as an empty or "/" base would reach it.
const topLevelCanary = () => {
  const dir = `/e2e-canary-${randomHex(4)}`;
  mkdirSync(dir);
  writeFileSync(`${dir}/keep`, 'keep\n');
  chmodSync(dir, 0o777);
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
};
const outsideDir = () => {
  const dir = remoteDir(host, 'outside');
  cleanups.push(() => removeRemoteDir(host, dir));
  canary(dir);
  return dir;
};
const withSettings = async (extra, fn) => {
  writeSettings(c.home, { ...settings, ...extra });
  try {
    await fn();
  } finally {
    writeSettings(c.home, settings);
  }
};

// ---- cleanup_failed ----

test('cleanup_failed after a run that wrote root-owned output: report in step order, output fresh and empty', async () => {
  const tag = image('clean');
  const run = ws.runName('failed');
  const out = ws.outDir(run);
  const keep = canary(ws.outDir('other'));
  const ran = await c.call('execute_pipeline', { image_name: tag, run_name: run, input_dir: ws.input });
  assert.equal(ran.text, answers.completed(run));
  assert.notEqual(sshRun(host, `rm -rf ${shellQuote(`${out}/results`)}`).code, 0, 'the run wrote root-owned files');

  const r = await lockedCall('cleanup_failed', { image_name: tag, run_name: run, remove_output: true });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, `Removed stopped container: ${run}-run\n` +
    `Removed output directory via Docker (root-owned files): ${out}\nRemoved Docker image: ${tag}\n${PRUNE}`);
  assert.equal(inspectContainer(host, `${run}-run`), null);
  assert.equal(imageExists(tag), false);
  // Re-created empty, owned by the account.
  assert.equal(sshRun(host, `ls -A ${shellQuote(out)} && stat -c %U ${shellQuote(out)}`).stdout, `${host.ACCOUNT_USER}\n`);
  assert.ok(remoteExists(host, keep));

  // Nothing left: every step says so, and the prune still runs.
  const again = await lockedCall('cleanup_failed', { image_name: tag, run_name: run, remove_output: null, stop_running: null });
  assert.equal(again.isError, false);
  assert.equal(again.text, `Output directory preserved (Snakemake will resume from completed steps): ${out}\n` +
    `Docker image not found (already clean): ${tag}\n${PRUNE}`);
});

test('cleanup_failed refuses while the image runs unless stop_running, then stops it first', async () => {
  const tag = image('busy');
  const run = ws.runName('busy');
  const partial = `${ws.outDir(run)}/partial`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(ws.outDir(run))} && touch ${shellQuote(partial)}`).code, 0);
  startContainer(tag, `${run}-run`);

  for (const stop of [undefined, false]) {
    const args = { image_name: tag, run_name: run, remove_output: true };
    if (stop !== undefined) args.stop_running = stop;
    const r = await lockedCall('cleanup_failed', args);
    assert.equal(r.isError, true);
    assert.equal(r.text, `Cannot clean up: image '${tag}' has running containers. Pass stop_running=true to stop them ` +
      'first, or stop them manually.');
  }
  assert.ok(isRunning(`${run}-run`));
  assert.ok(imageExists(tag));
  assert.ok(remoteExists(host, partial));

  const r = await lockedCall('cleanup_failed', { image_name: tag, run_name: run, stop_running: true });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, `Stopped running containers for image: ${tag}\nRemoved stopped container: ${run}-run\n` +
    `Output directory preserved (Snakemake will resume from completed steps): ${ws.outDir(run)}\n` +
    `Removed Docker image: ${tag}\n${PRUNE}`);
  assert.equal(inspectContainer(host, `${run}-run`), null);
  assert.equal(imageExists(tag), false);
  assert.ok(remoteExists(host, partial), 'the output is kept by default');
});

test('cleanup_failed refuses run names and output directories outside the output base, touching nothing', async () => {
  const tag = image('refuse');
  const busy = ws.runName('refuse');
  startContainer(tag, `${busy}-run`);
  const keep = canary(`${ws.repo}/x`);
  const top = topLevelCanary();
  const outside = outsideDir();
  assert.equal(sshRun(host, `ln -s ${shellQuote(outside)} ${shellQuote(`${ws.out}/escape`)}`).code, 0);

  for (const run of ['', '../x', '..', '/x', 'a/b', '-x']) {
    const r = await lockedCall('cleanup_failed', { image_name: tag, run_name: run, remove_output: true, stop_running: true });
    assert.equal(r.isError, true, run);
    assert.equal(r.text, invalid(run));
  }
  const name = top.slice(1);
  const base = "the base directory '' is empty or the root directory";
  for (const [extra, run, reason] of [
    [{ repo_path: '', output_dir: '' }, name, base],
    [{ repo_path: '', output_dir: '/' }, name, base],
    [{ output_dir: '/' }, name, base],
    [{}, 'escape', `'${ws.out}/escape' (resolved: '${outside}') is not inside '${ws.out}' (resolved: '${ws.out}')`],
  ]) {
    await withSettings(extra, async () => {
      const r = await lockedCall('cleanup_failed', { image_name: tag, run_name: run, remove_output: true, stop_running: true });
      assert.equal(r.isError, true, JSON.stringify(extra));
      assert.equal(r.text, `Refusing to remove the output directory of run '${run}': ${reason}`);
    });
  }
  assert.ok(existsSync(`${top}/keep`));
  assert.ok(remoteExists(host, keep));
  assert.ok(remoteExists(host, `${outside}/keep`));
  assert.ok(remoteExists(host, `${ws.out}/escape`));
  assert.ok(isRunning(`${busy}-run`), 'a refused call stops nothing');
  assert.ok(imageExists(tag), 'a refused call removes nothing');
});

// ---- delete_pipeline ----

test('delete_pipeline removes the pipeline directory with root-owned files, its image and its containers', async () => {
  const tag = image('del');
  const pipeline = ws.pipelineDir(tag);
  const keep = canary(`${ws.pipelines}/other`);
  const run = ws.runName('del');
  const ran = await c.call('execute_pipeline', { image_name: tag, run_name: run, input_dir: ws.input });
  assert.equal(ran.text, answers.completed(run));
  rootOwnedFiles(pipeline);
  const running = ws.runName('delbusy');
  startContainer(tag, `${running}-run`);

  // Docker's short ids, as docker stop and rm echo them.
  const idOf = (name) => inspectContainer(host, name).Id.slice(0, 12);
  const [runId, runningId] = [idOf(`${run}-run`), idOf(`${running}-run`)];
  const r = await lockedCall('delete_pipeline', { pipeline_dir: pipeline, image_name: tag });
  assert.equal(r.isError, false, r.text);
  assert.equal(r.text, `Stopped containers of image ${tag}: ${runningId}\n` +
    `Removed containers of image ${tag}: ${[runId, runningId].sort().join(' ')}\nRemoved Docker image: ${tag}\n` +
    `Removed pipeline directory via Docker (root-owned files): ${pipeline}`);
  assert.equal(inspectContainer(host, `${run}-run`), null, 'the stopped run container');
  assert.equal(inspectContainer(host, `${running}-run`), null, 'the running container');
  assert.equal(imageExists(tag), false);
  assert.equal(remoteExists(host, pipeline), false);
  assert.ok(remoteExists(host, keep));
  assert.ok(remoteExists(host, ws.outDir(run)), "the run's output is not the pipeline's");

  const again = await lockedCall('delete_pipeline', { pipeline_dir: pipeline, image_name: tag });
  assert.equal(again.isError, false);
  assert.equal(again.text, `No running containers of image ${tag} to stop.\nNo containers of image ${tag} to remove.\n` +
    `Docker image not found (already removed): ${tag}\nPipeline directory not found: ${pipeline}`);

  const plain = `${ws.pipelines}/plain`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(plain)} && touch ${shellQuote(`${plain}/Snakefile`)}`).code, 0);
  const removed = await lockedCall('delete_pipeline', { pipeline_dir: `${plain}/` });
  assert.equal(removed.isError, false);
  assert.equal(removed.text, `Removed pipeline directory: ${plain}/`);
  assert.equal(remoteExists(host, plain), false);
  assert.ok(remoteExists(host, ws.pipelines));
});

test('delete_pipeline sets the error flag when no step succeeded', async (t) => {
  // A mount point inside the directory cannot be removed, not even by root in a container.
  const pipeline = `${ws.pipelines}/mounted`;
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${pipeline}/mnt`)}`).code, 0);
  const mounted = spawnSync('mount', ['-t', 'tmpfs', 'e2etest', `${pipeline}/mnt`], { encoding: 'utf8' });
  if (mounted.status !== 0) {
    t.skip(`cannot mount here: ${mounted.stderr}`);
    return;
  }
  let r;
  try {
    r = await lockedCall('delete_pipeline', { pipeline_dir: pipeline });
  } finally {
    spawnSync('umount', [`${pipeline}/mnt`]);
  }
  assert.equal(r.isError, true, r.text);
  assert.match(r.text, /^Failed to remove pipeline directory: /);
});

test('delete_pipeline refuses paths outside the pipelines base, touching nothing', async () => {
  const tag = image('delrefuse');
  const busy = ws.runName('delrefuse');
  startContainer(tag, `${busy}-run`);
  const top = topLevelCanary();
  const outside = outsideDir();
  const keepOut = canary(ws.outDir('run1'));
  const keepPipe = canary(`${ws.pipelines}/kept`);
  assert.equal(sshRun(host, `ln -s ${shellQuote(outside)} ${shellQuote(`${ws.pipelines}/escape`)}`).code, 0);

  const P = ws.pipelines;
  const notInside = (path, resolved) => `'${path}' (resolved: '${resolved}') is not inside '${P}' (resolved: '${P}')`;
  const base = "the base directory '' is empty or the root directory";
  for (const [extra, path, reason] of [
    [{ repo_path: '', pipelines_dir: '' }, top, base],
    [{ pipelines_dir: '/' }, top, base],
    [{}, P, notInside(P, P)],
    [{}, `${P}/../pipelines_output/run1`, notInside(`${P}/../pipelines_output/run1`, ws.outDir('run1'))],
    [{}, `${P}/escape`, notInside(`${P}/escape`, outside)],
    [{}, '/', notInside('/', '/')],
  ]) {
    await withSettings(extra, async () => {
      const r = await lockedCall('delete_pipeline', { pipeline_dir: path, image_name: tag });
      assert.equal(r.isError, true, path);
      assert.equal(r.text, `Refusing to delete pipeline directory '${path}': ${reason}`);
    });
  }
  assert.ok(existsSync(`${top}/keep`));
  for (const path of [keepOut, keepPipe, `${outside}/keep`, `${P}/escape`]) assert.ok(remoteExists(host, path), path);
  assert.ok(isRunning(`${busy}-run`), 'a refused call stops nothing');
  assert.ok(imageExists(tag), 'a refused call removes nothing');
});
