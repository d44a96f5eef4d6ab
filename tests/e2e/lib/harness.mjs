// Shared start-up for the end-to-end tests: the SSH + Docker test host, the shared pipeline images,
// remote scratch directories, and the brindlex binary behind the official SDK stdio client.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Bounds for the helpers' own commands, so a stuck peer fails the test instead of hanging it.
const COMMAND_TIMEOUT_MS = 180_000;
// The run tools answer within 50 s; other tools' calls may take longer.
const CALL_TIMEOUT_MS = 300_000;

// docker.io's own client matches the test host's engine (and builds without a buildx plugin).
const DOCKER_CLI = existsSync('/usr/bin/docker') ? '/usr/bin/docker' : 'docker';

function env(name) {
  const v = process.env[name];
  assert.ok(v, `${name} must be set`);
  return v;
}

// POSIX shell single-quoting.
export function shellQuote(s) {
  return `'${String(s).replaceAll("'", "'\\''")}'`;
}

let cachedHost;

export function testHost() {
  if (cachedHost) return cachedHost;
  const script = join(env('BRINDLEX_SOURCE_DIR'), 'tests/support/testhost/testhost.sh');
  const r = spawnSync('bash', [script, 'up', env('BRINDLEX_BUILD_DIR')], { encoding: 'utf8', timeout: COMMAND_TIMEOUT_MS });
  assert.equal(r.status, 0, `testhost.sh up failed: ${r.stderr}`);
  const file = r.stdout.trim().split('\n').pop();
  const values = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  for (const key of ['HOST', 'PORT', 'ACCOUNT_USER', 'PASSWORD', 'KEY', 'AGENT_SOCK', 'ACCOUNT_HOME', 'DOCKER_SOCK']) {
    assert.ok(values[key], `the test host's env file has no ${key}`);
  }
  cachedHost = values;
  return cachedHost;
}

function result(r) {
  if (r.error && r.status === null) return { code: -1, stdout: r.stdout ?? '', stderr: `${r.stderr ?? ''}${r.error.message}` };
  return { code: r.status ?? -1, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
}

export function sshRun(host, command, { input } = {}) {
  const args = ['-i', host.KEY, '-p', String(host.PORT), '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', `${host.ACCOUNT_USER}@${host.HOST}`, command];
  return result(spawnSync('ssh', args, { input, encoding: 'utf8', timeout: COMMAND_TIMEOUT_MS, maxBuffer: 64 << 20 }));
}

export function docker(host, args) {
  return result(spawnSync(DOCKER_CLI, ['-H', `unix://${host.DOCKER_SOCK}`, ...args],
    { encoding: 'utf8', timeout: COMMAND_TIMEOUT_MS, maxBuffer: 64 << 20 }));
}

function testImages(args) {
  const r = spawnSync(env('BRINDLEX_TEST_IMAGES'), args, { encoding: 'utf8', timeout: 600_000 });
  assert.equal(r.status, 0, `brindlex_test_images ${args.join(' ')} failed: ${r.stderr}${r.error?.message ?? ''}`);
  return r.stdout.trim();
}

const images = new Map();

// behaviour: 'success', 'failure', 'nothing', 'snakefile-error', 'long-run' or 'exit:<n>'.
export function pipelineImage(behaviour) {
  if (!images.has(behaviour)) images.set(behaviour, testImages(['image', behaviour]));
  return images.get(behaviour);
}

export function tagImage(image, newTag) {
  testImages(['tag', image, newTag]);
}

export function removeImage(tag) {
  testImages(['remove', tag]);
}

// The machine-wide lock that every test's image work on the shared engine takes (the gtests too):
// "docker image prune", which cleanup_failed runs, removes any dangling image, including the
// layers of another test's build in progress and an image another test has just untagged. So
// whatever prunes holds it exclusively, and building or removing an image holds it shared.
export const DOCKER_IMAGE_LOCK = '/tmp/brindlex-docker-images.lock';

export async function withImageLock(mode, fn) {
  const holder = spawn('flock', [mode === 'exclusive' ? '-x' : '-s', DOCKER_IMAGE_LOCK, '-c', 'echo locked; exec cat'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => holder.once('exit', resolve));
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('error', reject);
    ended.then((code) => reject(new Error(`flock ended with ${code} before taking ${DOCKER_IMAGE_LOCK}`)));
  });
  try {
    return await fn();
  } finally {
    holder.stdin.end();
    await ended;
  }
}

export function pipelineNameOf(tag) {
  let s = tag.startsWith('brindlex-') ? tag.slice('brindlex-'.length) : tag;
  const colon = s.indexOf(':');
  if (colon >= 0) s = s.slice(0, colon);
  return s;
}

export function remoteDir(host, label) {
  const dir = `${host.ACCOUNT_HOME}/e2e-${label}-${randomBytes(6).toString('hex')}`;
  const r = sshRun(host, `mkdir -p -- ${shellQuote(dir)}`);
  assert.equal(r.code, 0, `mkdir ${dir} failed: ${r.stderr}`);
  return dir;
}

// Removes a directory that remoteDir made; files a container's root wrote there go through a root
// container, since the account cannot remove them.
export function removeRemoteDir(host, dir) {
  assert.ok(dir.startsWith(`${host.ACCOUNT_HOME}/`) && !dir.split('/').includes('..'),
    `refusing to remove ${dir}: not under the account's home`);
  const rm = `rm -rf -- ${shellQuote(dir)} 2>/dev/null; test ! -e ${shellQuote(dir)}`;
  if (sshRun(host, rm).code === 0) return;
  docker(host, ['run', '--rm', '-v', `${dir}:/x`, 'alpine', 'sh', '-c', 'rm -rf /x/* /x/.[!.]* /x/..?*']);
  const r = sshRun(host, rm);
  assert.equal(r.code, 0, `could not remove ${dir}: ${r.stderr}`);
}

export function randomHex(bytes = 6) {
  return randomBytes(bytes).toString('hex');
}

// An image of its own, with its own image id: Docker's ancestor filter (used by the clean-up tools)
// then matches only the containers of this image, not those of other tests on the shared engine.
// The legacy builder now and then loses a just-built image while others build on the same engine,
// so the build is tried again until the image is there.
export function buildUniqueImage(host, from, tag) {
  const dockerfile = `FROM ${from}\nLABEL org.brindlex.e2e=${randomHex()}\n`;
  let last;
  for (let attempt = 0; attempt < 3; attempt++) {
    last = spawnSync('flock', ['-s', DOCKER_IMAGE_LOCK, DOCKER_CLI, '-H', `unix://${host.DOCKER_SOCK}`, 'build', '-q', '-t', tag, '-'],
      { input: dockerfile, encoding: 'utf8', timeout: COMMAND_TIMEOUT_MS, env: { ...process.env, DOCKER_BUILDKIT: '0' } });
    if (last.status === 0 && docker(host, ['images', '-q', tag]).stdout.trim() !== '') return tag;
  }
  assert.fail(`could not build ${tag}: ${last?.stderr}`);
}

export function sshSettings(host, repo, extra = {}) {
  return {
    ssh_host: host.HOST,
    ssh_port: Number(host.PORT),
    ssh_user: host.ACCOUNT_USER,
    ssh_auth: { type: 'key', key_path: host.KEY },
    repo_path: repo,
    pipelines_dir: 'pipelines',
    output_dir: 'pipelines_output',
    input_dir: 'pipelines_input',
    registry_url: 'http://127.0.0.1:9',
    mcp_registered: false,
    ...extra,
  };
}

// Replaces the settings file of a running client's HOME; the server reads it again for each command.
export function writeSettings(home, settings) {
  writeFileSync(join(home, '.config', 'brindlex-app', 'config.json'), JSON.stringify(settings), { mode: 0o600 });
}

// Settings without an SSH target, for tests of the MCP service itself; the registry at `registryUrl`
// (a stand-in on 127.0.0.1).
export function offlineSettings(registryUrl, extra = {}) {
  return {
    registry_url: registryUrl,
    ssh_host: '',
    ssh_port: 22,
    ssh_user: '',
    ssh_auth: { type: 'agent' },
    repo_path: '',
    pipelines_dir: 'pipelines',
    output_dir: 'pipelines_output',
    input_dir: 'pipelines_input',
    mcp_registered: false,
    ...extra,
  };
}

// The default viewer plugins the first result view of a process installs when missing.
export const DEFAULT_PLUGINS = ['vcf-viewer', 'bam-viewer', 'bcf-viewer', 'bed-viewer', 'cram-viewer', 'csv-viewer',
  'fasta-viewer', 'fastq-viewer', 'gff-viewer', 'hdf5-viewer', 'image-viewer', 'pdf-viewer', 'text-viewer'];

// An empty folder under each default plugin's name in `dir`: anything there counts as installed, and
// a folder without a manifest is no plugin, so result views neither install nor show any.
export function markDefaultPluginsPresent(dir) {
  for (const name of DEFAULT_PLUGINS) mkdirSync(join(dir, name), { recursive: true });
}

// A temporary HOME holding `settings` as the settings file; removeHome removes it. Its default
// plugins folder holds the default plugins' names (markDefaultPluginsPresent) unless
// `defaultPlugins` is false.
export function tempHome(settings, prefix = 'brindlex-e2e-', { defaultPlugins = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(home, '.config', 'brindlex-app'), { recursive: true });
  writeSettings(home, settings);
  if (defaultPlugins) markDefaultPluginsPresent(join(home, '.local', 'share', 'brindlex', 'plugins'));
  return home;
}

export function removeHome(home) {
  if (home) rmSync(home, { recursive: true, force: true });
}

// The environment the binary runs in: the temporary HOME and this process's PATH.
export function serverEnv(home, extra = {}) {
  return { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', ...extra };
}

// Listens on a free port of 127.0.0.1; resolves to the port.
export async function listenLocal(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

export function closeServer(server) {
  return new Promise((resolve) => server.close(resolve));
}

// The test-only daemon harness in `home`, started with `args`. info is its first JSON line (url,
// token, bound_port, configured_port, or failure); nextLine() reads the next one (after a
// "restart" written to process.stdin); stop() sends "quit" and waits for the exit.
export async function startDaemonHarness({ home, args = [] }) {
  const child = spawn(env('BRINDLEX_DAEMON_HARNESS'), args, { env: serverEnv(home), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  async function nextLine() {
    const { value, done } = await lines.next();
    assert.ok(!done, 'the harness ended early');
    return JSON.parse(value);
  }
  const info = await nextLine();
  async function stop() {
    child.stdin.on('error', () => {}); // a harness that already ended
    child.stdin.end('quit\n');
    if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('exit', resolve));
  }
  return { process: child, info, nextLine, stop };
}

// The binary as an MCP server over stdio in a temporary HOME holding `settings` as its settings file.
// Besides the fixed members, the result has stderrText() (what the server wrote to stderr so far)
// and protocolVersion() (the version the handshake settled on).
// `command` and `args` replace the binary and its flag (a test-only build of the server, say);
// `cwd` is the server's working directory (the test's own by default).
export async function startStdioClient({ settings = {}, env: extraEnv = {}, command, args, defaultPlugins = true, cwd } = {}) {
  const home = tempHome(settings, undefined, { defaultPlugins });
  const transport = new StdioClientTransport({
    command: command ?? env('BRINDLEX_BIN'),
    args: args ?? ['--mcp-server'],
    env: serverEnv(home, extraEnv),
    stderr: 'pipe',
    cwd,
  });
  let negotiated;
  transport.setProtocolVersion = (version) => { negotiated = version; };
  // Drain the server's stderr (a full pipe would stall it); keep the tail for failure messages.
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr = (stderr + chunk.toString()).slice(-65536); });
  const client = new Client({ name: 'brindlex-e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (e) {
    removeHome(home);
    throw new Error(`the server did not start: ${e.message}\n${stderr}`);
  }

  async function call(name, args, { timeout = CALL_TIMEOUT_MS } = {}) {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout, maxTotalTimeout: timeout });
    assert.equal(r.content.length, 1, `${name}: expected one content item, got ${JSON.stringify(r.content)}`);
    assert.equal(r.content[0].type, 'text', `${name}: expected a text item`);
    return { text: r.content[0].text, isError: r.isError === true };
  }

  async function close() {
    try {
      await client.close();
    } finally {
      removeHome(home);
    }
  }

  return { client, home, call, close, stderrText: () => stderr, protocolVersion: () => negotiated };
}

// A workspace for the run tools under a fresh remote directory: pipelines/, the output base
// pipelines_output/, and an input directory holding sample1.fastq and a symbolic link to a
// directory beside it (which a run mounts at its own path). Settings: sshSettings(host, ws.repo).
// Containers and image tags made through it are removed by cleanup(), with the directory.
export function runWorkspace(host, label) {
  const repo = remoteDir(host, label);
  const ws = {
    repo,
    input: `${repo}/input`,
    other: `${repo}/other`,
    pipelines: `${repo}/pipelines`,
    out: `${repo}/pipelines_output`,
    containers: [],
    tags: [],
    outDir(run) { return `${ws.out}/${run}`; },
    logPath(run) { return `${ws.out}/${run}/pipeline.log`; },
    markerPath(run) { return `${ws.out}/${run}/.brindlex-run.json`; },
    // A run name of this workspace; its container is removed at clean-up.
    runName(stem) {
      const name = `${stem}${randomHex(4)}`;
      ws.containers.push(`${name}-run`);
      return name;
    },
    // A tag of its own for a shared pipeline image (removed at clean-up; the shared image stays).
    privateImage(behaviour) {
      const tag = `brindlex-e2e${randomHex(4)}:latest`;
      tagImage(pipelineImage(behaviour), tag);
      ws.tags.push(tag);
      return tag;
    },
    // The pipeline directory that the run tools find for `tag`, with RO-Crate metadata naming it.
    pipelineDir(tag, { name = 'E2E Test', basedOn = 'https://example.org/base' } = {}) {
      const dir = `${ws.pipelines}/${pipelineNameOf(tag)}`;
      const metadata = JSON.stringify({ '@graph': [{ '@id': './', name, isBasedOn: { '@id': basedOn } }] });
      const r = sshRun(host, `mkdir -p ${shellQuote(dir)} && cd ${shellQuote(dir)} && printf 'rule all:\\n' > Snakefile ` +
        `&& printf 'x: 1\\n' > config.yaml && cat > ro-crate-metadata.json`, { input: metadata });
      assert.equal(r.code, 0, r.stderr);
      return dir;
    },
    cleanup() {
      for (const c of ws.containers) docker(host, ['rm', '-f', c]);
      for (const t of ws.tags) removeImage(t);
      removeRemoteDir(host, repo);
    },
  };
  const r = sshRun(host, `cd ${shellQuote(repo)} && mkdir -p input other pipelines pipelines_output && ` +
    `printf 'ACGT\\n' > input/sample1.fastq && printf 'ref' > other/ref.fa && ln -s ${shellQuote(ws.other)} input/ref`);
  assert.equal(r.code, 0, r.stderr);
  return ws;
}

// What a run-tool test file works with: the test host, a run workspace of its own (runWorkspace),
// the answers for its runs (runAnswers) and a stdio session whose settings point at the workspace.
// closeRunSession ends the session and removes the workspace.
export async function openRunSession(label) {
  const host = testHost();
  const ws = runWorkspace(host, label);
  try {
    const c = await startStdioClient({ settings: sshSettings(host, ws.repo) });
    return { host, ws, answers: runAnswers(host, ws), c };
  } catch (e) {
    ws.cleanup();
    throw e;
  }
}

export async function closeRunSession({ c, ws } = {}) {
  await c?.close();
  ws?.cleanup();
}

// The text a remote file holds, read over SSH as the account (null when it cannot be read).
export function readRemote(host, path) {
  const r = sshRun(host, `cat -- ${shellQuote(path)}`);
  return r.code === 0 ? r.stdout : null;
}

export function remoteExists(host, path) {
  return sshRun(host, `test -e ${shellQuote(path)} || test -L ${shellQuote(path)}`).code === 0;
}

// A product table as the tests expect it, kept once in tests/golden for these and the C++ tests.
export function goldenTable(name) {
  return JSON.parse(readFileSync(join(env('BRINDLEX_SOURCE_DIR'), 'tests/golden', `${name}.json`), 'utf8'));
}

// JSON text with the object's keys in ascending order, compact: the form of the run marker.
export function sortedJson(object) {
  const keys = Object.keys(object).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify(Object.fromEntries(keys.map((k) => [k, object[k]])));
}

export const RFC3339_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/;

// check_status's line for the latest Snakemake progress statement of a log ("" without one).
export function progressLine(logText) {
  const found = [...(logText ?? '').matchAll(/\b\d+ of \d+ steps \(\d+(\.\d+)?%\) done/g)].at(-1);
  return found ? `\nProgress: ${found[0]}` : '';
}

// What the run tools answer for runs of workspace `ws`, with the log parts read from the host.
export function runAnswers(host, ws) {
  const tail = (run, lines) => sshRun(host, `tail -${lines} ${shellQuote(ws.logPath(run))}`).stdout.trim();
  const progress = (run) => progressLine(sshRun(host, `cat ${shellQuote(ws.logPath(run))}`).stdout);
  const out = (run) => ws.outDir(run);
  const log = (run) => ws.logPath(run);
  return {
    logTail: tail,
    completed: (run) => `Pipeline completed successfully!\nOutput directory: ${out(run)}\nLog: ${log(run)}\n\n${tail(run, 30)}`,
    failed: (run, code = 1, started = true) => 'Pipeline FAILED early (within 45s): its container ' +
      `${started ? 'exited with code' : 'could not start, exit code'} ${code}. ` +
      'Do NOT call cleanup_failed — intermediate results are preserved.\n' +
      'Fix the Snakefile and re-run execute_pipeline with the SAME run_name. Snakemake will skip completed steps ' +
      `automatically.\nContainer: ${run}-run\nOutput directory: ${out(run)}\nLog: ${log(run)}\n\n${tail(run, 30)}`,
    running: (run, pid) => `Pipeline is running (no errors in first 45s). PID: ${pid}, container: '${run}-run'.\n` +
      `Output directory: ${out(run)}\nLog file: ${log(run)}\n` +
      'The user can check progress anytime (even in a new session) with list_running_pipelines.',
    // The PID of a still-running answer, or null when the text is no such answer.
    runningPid: (text) => /^Pipeline is running \(no errors in first 45s\)\. PID: ([^,]*),/.exec(text)?.[1] ?? null,
    statusRunning: (run) => `Status: RUNNING${progress(run)}\nContainer: ${run}-run\nOutput: ${out(run)}\nLog (${log(run)}):\n${tail(run, 50)}`,
    statusStopped: (run, reason, finishedAt) => `Status: ${reason}${progress(run)}\nContainer: ${run}-run (removed after inspection)\n` +
      `Output: ${out(run)}\nFinished at: ${finishedAt}\nLog (${log(run)}):\n${tail(run, 50)}`,
    statusSaved: (run, reason, exitCode, oom, finishedAt) => `Status: ${reason} (from saved metadata)${progress(run)}\nExit code: ${exitCode}\n` +
      `OOM killed: ${oom}\nFinished at: ${finishedAt}\nContainer: ${run}-run\nOutput: ${out(run)}\nLog (${log(run)}):\n${tail(run, 50)}`,
  };
}

// The container as Docker recorded it (null when there is none).
export function inspectContainer(host, name) {
  const r = docker(host, ['inspect', name]);
  return r.code === 0 ? JSON.parse(r.stdout)[0] : null;
}
