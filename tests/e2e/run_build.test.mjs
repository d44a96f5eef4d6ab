// build_image and check_build_status through the SDK stdio client: real background builds on the
// test host's Docker engine of Dockerfiles FROM a local test image, followed to success (the log
// goes with the first success answer) and to failure (error flag, log kept, no container left),
// also for a failed rebuild of an existing image and for a namespaced image name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  openRunSession, closeRunSession, sshRun, docker, pipelineImage, remoteExists, randomHex, shellQuote, withImageLock,
} from './lib/harness.mjs';

const FAILED_TAIL = '\n\nNext steps: Analyze the error above, fix the pipeline code (Dockerfile or Snakefile), then retry ' +
  'build_image. Only call cleanup_failed if you need to remove the Docker image before rebuilding.';

let host, ws, c;

before(async () => ({ host, ws, c } = await openRunSession('run-build')));
after(() => closeRunSession({ c, ws }));

// A pipeline directory holding a Dockerfile, owned by the account.
const pipeline = (name, dockerfile) => {
  const dir = `${ws.pipelines}/${name}`;
  const r = sshRun(host, `mkdir -p ${shellQuote(dir)} && cat > ${shellQuote(`${dir}/Dockerfile`)}`, { input: dockerfile });
  assert.equal(r.code, 0, r.stderr);
  return dir;
};
const imageName = (stem) => {
  const tag = `brindlex-e2e-${stem}-${randomHex(4)}:v1`;
  ws.tags.push(tag);
  return tag;
};
const imageExists = (tag) => docker(host, ['images', '-q', tag]).stdout.trim() !== '';
const logPath = (image) => `${ws.out}/build_${image}.log`;

async function start(dir, image) {
  const r = await c.call('build_image', { pipeline_dir: dir, image_name: image });
  assert.equal(r.isError, false, r.text);
  const m = /^Docker build started in background \(PID: ([0-9]+)\)\.\nLog: (.*)\nNow call check_build_status with image_name='(.*)' every 10 seconds to monitor progress\.$/.exec(r.text);
  assert.ok(m, r.text);
  assert.equal(m[2], logPath(image));
  assert.equal(m[3], image);
}

// Polls as the assistant does (faster), bounded so that a stuck build fails the test.
async function statusWhenDone(image) {
  const deadline = Date.now() + 180_000;
  for (;;) {
    const r = await c.call('check_build_status', { image_name: image });
    if (!r.text.startsWith('Build in progress...') || Date.now() > deadline) return r;
    await sleep(1000);
  }
}

// Builds keep running after the call answers: each test holds the image lock shared throughout.
test('a build followed to completion; the final log is shown once and removed', () => withImageLock('shared', async () => {
  // A blank and a quote in the directory, a tag in the image name.
  const dir = pipeline("it's a pipe", `FROM ${pipelineImage('success')}\nRUN echo e2e-step-one && sleep 3\nRUN echo e2e-step-two\n`);
  const image = imageName('ok');
  await start(dir, image);

  // The first step sleeps, so the first look finds the build running.
  const running = await c.call('check_build_status', { image_name: image });
  assert.equal(running.isError, false);
  assert.ok(running.text.startsWith('Build in progress...\n\nRecent log:\n'), running.text);

  const done = await statusWhenDone(image);
  assert.equal(done.isError, false, done.text);
  assert.ok(done.text.startsWith(`Build completed successfully! Image '${image}' is ready.\n\nFinal log:\n`), done.text);
  assert.ok(done.text.includes('e2e-step-one') && done.text.includes('e2e-step-two'), done.text);
  assert.ok(imageExists(image));
  assert.equal(remoteExists(host, logPath(image)), false, 'the log goes with the first success answer');

  const again = await c.call('check_build_status', { image_name: image });
  assert.equal(again.isError, false);
  assert.equal(again.text, `Build completed successfully! Image '${image}' is ready.\n\nFinal log:\n`);
}));

test('a failing build is answered as failed with its log and the error flag; the log stays', (t) => withImageLock('shared', async () => {
  const token = `e2e-about-to-fail-${randomHex(4)}`;
  const dir = pipeline('broken', `FROM ${pipelineImage('success')}\nRUN echo ${token} && exit 3\n`);
  const image = imageName('bad');
  // Without --force-rm the builder would keep the container of the failed step.
  const leftovers = () => docker(host, ['ps', '-a', '--no-trunc', '--filter', 'status=exited', '--format', '{{.ID}} {{.Command}}'])
    .stdout.split('\n').filter((l) => l.includes(token)).map((l) => l.split(' ')[0]);
  t.after(() => { for (const id of leftovers()) docker(host, ['rm', id]); });
  await start(dir, image);

  const failed = await statusWhenDone(image);
  assert.equal(failed.isError, true, failed.text);
  assert.ok(failed.text.startsWith('Build failed.\n\nBuild log:\n'), failed.text);
  assert.ok(failed.text.includes(token), failed.text);
  assert.ok(failed.text.endsWith(FAILED_TAIL), failed.text);
  assert.equal(imageExists(image), false);
  assert.ok(remoteExists(host, logPath(image)));
  const log = sshRun(host, `tail -30 ${shellQuote(logPath(image))}`).stdout.trim();
  assert.equal(failed.text, `Build failed.\n\nBuild log:\n${log}${FAILED_TAIL}`);
  assert.deepEqual(leftovers(), [], 'the failed step\'s container is removed');
}));

test('a failed rebuild is a failure although the older image of the name exists', () => withImageLock('shared', async () => {
  const image = imageName('rebuild');
  const dir = pipeline('rebuilt', `FROM ${pipelineImage('success')}\nRUN echo first-build\n`);
  await start(dir, image);
  const first = await statusWhenDone(image);
  assert.equal(first.isError, false, first.text);
  assert.ok(imageExists(image));

  const token = `e2e-rebuild-fails-${randomHex(4)}`;
  assert.equal(sshRun(host, `printf 'FROM %s\\nRUN echo %s && exit 3\\n' ${shellQuote(pipelineImage('success'))} ${token} > ${shellQuote(`${dir}/Dockerfile`)}`).code, 0);
  await start(dir, image);
  const failed = await statusWhenDone(image);
  assert.equal(failed.isError, true, failed.text);
  assert.ok(imageExists(image), 'the older image is still there');
  const log = sshRun(host, `tail -30 ${shellQuote(logPath(image))}`).stdout.trim();
  assert.ok(log.includes(token) && log.includes('returned a non-zero code: 3'), log);
  assert.equal(failed.text, `Build failed.\n\nBuild log:\n${log}${FAILED_TAIL}`);
  // Asked again, the same: the log is kept.
  assert.equal((await c.call('check_build_status', { image_name: image })).text, failed.text);
}));

test('a namespaced image name builds, and its log is found', () => withImageLock('shared', async () => {
  const image = `e2e-ns-${randomHex(4)}/img:v1`;
  ws.tags.push(image);
  const dir = pipeline('namespaced', `FROM ${pipelineImage('success')}\nRUN echo namespaced-step\n`);
  await start(dir, image);
  const done = await statusWhenDone(image);
  assert.equal(done.isError, false, done.text);
  assert.ok(done.text.startsWith(`Build completed successfully! Image '${image}' is ready.\n\nFinal log:\n`), done.text);
  assert.ok(done.text.includes('namespaced-step'), done.text);
  assert.ok(imageExists(image));
}));
