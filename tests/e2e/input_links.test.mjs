// create_symlink, remove_symlink and remove_input through the SDK stdio client against the real
// test host and its Docker engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import {
  testHost, sshRun, docker, shellQuote, sshSettings, writeSettings,
} from './lib/harness.mjs';
import { present, openInputSession } from './lib/input_support.mjs';

let host, inputs, session;
const freshRepo = (label, extra) => inputs.fresh(label, extra);
const sh = (repo, command) => inputs.sh(repo, command);

function outsideDir(label) {
  const dir = inputs.dir(label);
  sh(dir, 'echo keep > kept.txt');
  return dir;
}

const remove = (relative_path) => session.call('remove_input', { relative_path });

before(async () => {
  host = testHost();
  inputs = await openInputSession(host);
  ({ session } = inputs);
});

after(() => inputs?.close());

test('create_symlink and remove_symlink round trip', async () => {
  const { repo } = freshRepo('links');
  sh(repo, 'mkdir -p data && echo x > data/f.txt');
  const source = `${repo}/data/f.txt`;
  const target = `${repo}/links/deep/it's $HOME link`;
  assert.deepEqual(await session.call('create_symlink', { source, target }),
    { text: `Symlink created: ${target} -> ${source}`, isError: false });
  assert.equal(readlinkSync(target), source);

  // A missing source creates nothing, not even the target's parent.
  assert.deepEqual(await session.call('create_symlink', { source: `${repo}/nope`, target: `${repo}/other/link` }),
    { text: `Source path '${repo}/nope' does not exist on remote server`, isError: true });
  assert.equal(present(`${repo}/other`), false);

  assert.deepEqual(await session.call('remove_symlink', { symlink_path: target }),
    { text: `Symlink '${target}' removed`, isError: false });
  assert.equal(present(target), false);
  assert.equal(readFileSync(source, 'utf8'), 'x\n');

  // Gone, a regular file, a directory, a Windows path: nothing is removed.
  for (const [path, shown] of [[target, target], [source, source], [`${repo}/data`, `${repo}/data`],
    ['C:\\no\\such', '/mnt/c/no/such']]) {
    assert.deepEqual(await session.call('remove_symlink', { symlink_path: path }),
      { text: `'${shown}' is not a symlink or does not exist`, isError: true });
  }
  assert.equal(readFileSync(source, 'utf8'), 'x\n');
});

test('remove_input removes a link as a link, files and whole directories', async () => {
  const { repo, input } = freshRepo('rm-input');
  const outside = outsideDir('rm-outside');
  sh(repo, 'mkdir -p pipelines_input/run-001/sub && echo x > pipelines_input/run-001/data.fastq && ' +
    `echo y > pipelines_input/run-001/sub/deep.txt && ln -s ${shellQuote(outside)} pipelines_input/linked`);

  assert.deepEqual(await remove('linked'), { text: `Removed symlink: ${input}/linked`, isError: false });
  assert.equal(present(`${input}/linked`), false);
  assert.equal(readFileSync(`${outside}/kept.txt`, 'utf8'), 'keep\n');

  assert.deepEqual(await remove('/run-001/data.fastq/'), { text: `Removed: ${input}/run-001/data.fastq`, isError: false });
  assert.equal(present(`${input}/run-001/data.fastq`), false);
  assert.deepEqual(await remove('run-001/absent'), { text: `Removed: ${input}/run-001/absent`, isError: false });

  assert.deepEqual(await remove('run-001'), { text: `Removed: ${input}/run-001`, isError: false });
  assert.deepEqual(readdirSync(input), []);
});

test('remove_input falls back to a container for files a root container wrote', async () => {
  const { repo, input } = freshRepo('rm-root');
  sh(repo, 'mkdir -p pipelines_input');
  const made = docker(host, ['run', '--rm', '-v', `${input}:/x`, 'alpine', 'sh', '-c',
    'mkdir -p /x/rooted/inner && echo data > /x/rooted/inner/f && chmod 755 /x/rooted/inner']);
  assert.equal(made.code, 0, made.stderr);
  // The account alone cannot remove it.
  assert.notEqual(sshRun(host, `rm -rf ${shellQuote(`${input}/rooted`)} 2>/dev/null; test ! -e ${shellQuote(`${input}/rooted`)}`).code, 0);

  assert.deepEqual(await remove('rooted'), { text: `Removed via Docker (root-owned): ${input}/rooted`, isError: false });
  assert.equal(present(`${input}/rooted`), false);
  assert.deepEqual(readdirSync(input), []);
});

test('remove_input refuses what is not below the input directory', async () => {
  const { repo, input } = freshRepo('rm-refuse');
  const outside = outsideDir('rm-refuse-outside');
  sh(repo, `mkdir -p pipelines_input/a && echo x > pipelines_input/a/f && ln -s ${shellQuote(outside)} pipelines_input/linked`);

  for (const path of ['..', 'a/../../x', 'a/..', '', '/', '///', '.', './', '/./.']) {
    const r = await remove(path);
    assert.equal(r.isError, true, `${JSON.stringify(path)}: ${r.text}`);
    assert.ok(r.text.startsWith(`Refused to remove '${path}': `), `${JSON.stringify(path)}: ${r.text}`);
  }
  // A file in a linked-in directory is never removed through the link.
  const through = await remove('linked/kept.txt');
  assert.equal(through.isError, true, through.text);
  assert.ok(through.text.startsWith("Refused to remove 'linked/kept.txt': it is not inside the input directory"), through.text);
  assert.ok(through.text.includes(outside), through.text);
  assert.equal(readFileSync(`${outside}/kept.txt`, 'utf8'), 'keep\n');
  assert.equal(readFileSync(`${input}/a/f`, 'utf8'), 'x\n');
  assert.ok(present(`${input}/linked`));

  // Bases that hold the whole machine or resolve to it. The name does not exist, so a missed
  // refusal shows as "Removed: ..." without doing harm.
  const absent = `e2e-absent-${Date.now()}`;
  for (const [repoPath, inputDir] of [[repo, '/'], ['', ''], [repo, '/tmp/..'], ['', '//']]) {
    writeSettings(session.home, sshSettings(host, repoPath, { input_dir: inputDir }));
    const r = await remove(absent);
    assert.equal(r.isError, true, `${repoPath} ${inputDir}: ${r.text}`);
    assert.ok(r.text.startsWith(`Refused to remove '${absent}': `), r.text);
  }
});
