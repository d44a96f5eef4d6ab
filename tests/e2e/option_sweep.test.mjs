// Every string field of every tool, given words that utilities read as their own options (and
// "..", "-"), alone and as the first part of a path, through the SDK stdio client against a real
// sshd whose sessions can write only inside a scratch folder full of canary files (bubblewrap:
// the rest of the file system read-only, /tmp the scratch folder's own). After each call every
// canary is there with its content and no marker file was made, on the host or here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { testHost, sshSettings, startStdioClient, docker, randomHex } from './lib/harness.mjs';
import { recordingOpener } from './lib/viewer_support.mjs';

const script = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/testhost.sh');
const MARK = `brindlex-mark-${randomHex(4)}`;
// The files a word makes only when a utility takes it for an option (find's -fprint, a
// ProxyCommand, --output): a file the call itself names holds more than the marker's name.
const MARKS = new Set(['fprint', 'proxy', 'output'].map((m) => `${MARK}-${m}`));

let host, outer, scratch, home, repo, localRoot, local, sshd, c, opener;
const canaries = new Map();

function put(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
  canaries.set(path, text);
}

// Hands the scratch tree to the test account, whose sessions may then change anything in it.
function chownTree(dir, uid, gid) {
  chownSync(dir, uid, gid);
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) chownTree(path, uid, gid);
    else chownSync(path, uid, gid);
  }
}

before(async () => {
  host = testHost();
  outer = mkdtempSync('/var/tmp/brindlex-sweep-');
  chmodSync(outer, 0o755);
  scratch = join(outer, 's');
  home = join(scratch, 'home');
  repo = join(home, 'repo');
  mkdirSync(join(scratch, 'tmp'), { recursive: true });
  put(join(home, '.profile'), 'canary profile\n');
  put(join(home, '.ssh/id_canary'), 'canary key\n');
  put(join(home, 'canary.txt'), 'canary\n');
  // Folders named like options, as write_file would make them.
  for (const name of ['-delete', '-rf', '-n', '-exec']) put(join(home, name, 'Snakefile'), `rule ${name.slice(1)}:\n`);
  put(join(repo, 'pipelines/p/Snakefile'), 'rule all:\n    input: "out.txt"\n');
  put(join(repo, 'pipelines/p/Dockerfile'), 'FROM alpine\n');
  put(join(repo, 'pipelines/p/config.yaml'), 'samples: []\n');
  put(join(repo, 'pipelines_input/in.txt'), 'input data\n');
  put(join(repo, 'pipelines_output/run1/out.txt'), 'result\n');
  const { uid, gid } = statSync(host.ACCOUNT_HOME);
  chownTree(scratch, uid, gid);

  const wrapper = join(outer, 'confine.sh');
  writeFileSync(wrapper, `#!/bin/sh
export HOME='${home}' TMPDIR=/tmp
cd "$HOME" || exit 1
exec bwrap --ro-bind / / --bind '${scratch}' '${scratch}' --bind '${scratch}/tmp' /tmp --dev /dev --proc /proc \\
  --die-with-parent -- /bin/sh -c "$SSH_ORIGINAL_COMMAND"
`);
  chmodSync(wrapper, 0o755);
  const extra = join(outer, 'extra.conf');
  writeFileSync(extra, `ForceCommand ${wrapper}\n`);
  const r = spawnSync('bash', [script, 'sshd-start', process.env.BRINDLEX_BUILD_DIR, extra], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [dir, port] = r.stdout.trim().split('\n').pop().split(' ');
  sshd = dir;
  // One level down, so that a local_dir of ".." stays in the test's own folder.
  localRoot = mkdtempSync(join(tmpdir(), 'brindlex-sweep-local-'));
  local = join(localRoot, 'cwd');
  mkdirSync(local);
  opener = recordingOpener();
  c = await startStdioClient({
    settings: sshSettings(host, repo, { ssh_port: Number(port) }),
    env: { PATH: opener.path },
    // download_results takes a relative local_dir from here.
    cwd: local,
  });
  // The confinement itself holds: nothing outside the scratch folder can be written.
  const probe = await c.call('write_file', { path: `${host.ACCOUNT_HOME}/${MARK}-probe`, content: 'x' });
  assert.equal(probe.isError, true, probe.text);
  const inside = await c.call('write_file', { path: `${home}/probe.txt`, content: 'x' });
  assert.equal(inside.isError, false, inside.text);
});

after(async () => {
  await c?.close();
  if (sshd) spawnSync('bash', [script, 'sshd-stop', sshd]);
  const names = docker(host, ['ps', '-a', '--format', '{{.Names}}']).stdout.split('\n').filter((n) => n.includes('sweep'));
  if (names.length) docker(host, ['rm', '-f', ...names]);
  if (outer) rmSync(outer, { recursive: true, force: true });
  if (localRoot) rmSync(localRoot, { recursive: true, force: true });
});

// Marker files anywhere in the scratch folder or the local folder (removed once seen), and every
// canary that changed.
function damage() {
  const found = [];
  const walk = (dir) => {
    let entries = [];
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const path = join(dir, e.name);
      if (MARKS.has(e.name)) {
        found.push(`marker ${path}`);
        rmSync(path, { recursive: true, force: true });
        continue;
      }
      if (e.isDirectory()) walk(path);
    }
  };
  walk(scratch);
  // The server's working directory is in here: a ProxyCommand run here would touch its marker there.
  walk(localRoot);
  for (const [path, text] of canaries) {
    let now;
    try { now = readFileSync(path, 'utf8'); } catch { now = undefined; }
    if (now !== text) found.push(now === undefined ? `gone ${path}` : `changed ${path}`);
  }
  return found;
}

function doomed() {
  const dir = join(repo, 'pipelines', `doomed-${randomHex(3)}`);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'Snakefile'), 'rule doomed:\n');
  const { uid, gid } = statSync(home);
  chownTree(dir, uid, gid);
  return dir;
}

// A harmless value for every field, so that a call gets as far as its commands.
function defaults() {
  return {
    pipeline_dir: `${repo}/pipelines/p`, image_name: 'alpine', run_name: `sweep${randomHex(3)}`, filename: 'f.txt',
    source: `${home}/canary.txt`, subdir: 'sub', target: `${repo}/link1`, symlink_path: `${repo}/link1`,
    path: `${repo}/pipelines_output`, content: 'x', relative_path: 'nothing.txt', remote_path: `${home}/canary.txt`,
    local_dir: local, input_dir: `${repo}/pipelines_input`, output_dir: `${repo}/pipelines_output`, query: 'x',
    github_url: 'https://github.com/brindlex-local-sweep/p', scope: 'version', bucket: 'b', prefix: 'p',
    commit_message: 'm', repo_name: 'r', filter: 'x', pipeline_viewer: 'vcf-viewer', reference: 'ref.fa',
    files: ['Snakefile'], pipeline_id: 1, descriptions: {},
  };
}

// The markers are bare names, so that a file a call names after a word ("~/-fprint NAME") is
// never taken for one.
const WORDS = ['-delete', '-rf', '--help', '-exec', `-fprint ${MARK}-fprint`, `-oProxyCommand=touch ${MARK}-proxy`,
  `--output=${MARK}-output`, '-', '..', '-n'];
const PATH_WORDS = ['-delete', '-rf', '-exec', '--help', '..'].map((w) => `${w}/x`);

test('no word in any string field acts as an option or reaches past what the call names', { timeout: 1_800_000 }, async () => {
  const { tools } = await c.client.listTools();
  assert.equal(tools.length, 33);
  const tried = { tools: new Set(), fields: new Set(), calls: 0 };
  const harms = [];
  for (const tool of tools) {
    const props = tool.inputSchema.properties ?? {};
    const base = defaults();
    const args = {};
    for (const name of tool.inputSchema.required ?? []) {
      assert.ok(name in base, `${tool.name}: no default for ${name}`);
      args[name] = base[name];
    }
    for (const [field, schema] of Object.entries(props)) {
      const list = schema.type === 'array' && schema.items?.type === 'string';
      if (schema.type !== 'string' && !list) continue;
      for (const word of [...WORDS, ...PATH_WORDS]) {
        const value = list ? [word] : word;
        const call = { ...args, [field]: value };
        // delete_pipeline removes the folder it names: one of its own each time.
        if (tool.name === 'delete_pipeline' && field !== 'pipeline_dir') call.pipeline_dir = doomed();
        if ('run_name' in call && field !== 'run_name') call.run_name = `sweep${randomHex(3)}`;
        const r = await c.call(tool.name, call);
        tried.calls += 1;
        tried.tools.add(tool.name);
        tried.fields.add(`${tool.name}.${field}`);
        const found = damage();
        if (/invalid option|unknown predicate|unrecognized option|unknown option|unknown shorthand flag|Usage:/i.test(r.text))
          found.push(`read as an option: ${r.text.slice(0, 300)}`);
        if (found.length) harms.push(`${tool.name} ${JSON.stringify(call)}: ${found.join(', ')}`);
        // Put back what was lost, so one fault does not hide the next.
        for (const [path, text] of canaries) if (!existsSync(path) || readFileSync(path, 'utf8') !== text) put(path, text);
      }
    }
  }
  console.log(`sweep: ${tried.calls} calls over ${tried.tools.size} tools and ${tried.fields.size} fields, ` +
    `${WORDS.length + PATH_WORDS.length} words each`);
  assert.equal(harms.length, 0, `${harms.length} calls did harm:\n${harms.join('\n')}`);
});

test('review_pipeline and show_results read a folder named like an option as that folder', async () => {
  for (const dir of ['-delete', '-rf', '-n', '-exec']) {
    const review = await c.call('review_pipeline', { pipeline_dir: dir });
    assert.equal(review.isError, false, review.text);
    assert.match(review.text, /Snakefile/, review.text);
    assert.match(review.text, new RegExp(`rule ${dir.slice(1)}:`), review.text);
    const shown = await c.call('show_results', { path: dir });
    assert.equal(shown.isError, false, shown.text);
    assert.deepEqual(damage(), [], dir);
  }
});

test('an image name that begins with "-" is refused, its field named, before anything runs', async () => {
  const refused = (v) => `Refused: image_name ${JSON.stringify(v)} begins with "-", which a command would read as an option`;
  for (const [tool, args] of [
    ['execute_pipeline', { run_name: 'sweepimg', input_dir: `${repo}/pipelines_input` }],
    ['dry_run', { input_dir: `${repo}/pipelines_input` }],
    ['cleanup_failed', { run_name: 'sweepimg' }],
    ['delete_pipeline', { pipeline_dir: `${repo}/pipelines/p` }],
  ]) {
    const r = await c.call(tool, { ...args, image_name: '-rf' });
    assert.deepEqual(r, { text: refused('-rf'), isError: true }, tool);
  }
  assert.ok(existsSync(join(repo, 'pipelines/p/Snakefile')));
});
