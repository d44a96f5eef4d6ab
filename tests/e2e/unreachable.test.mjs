// Every remote tool against an analysis machine that never answers, through the SDK stdio client:
// a loopback port that refuses connections, and then no host at all. Each answer names the
// failure with the error flag set and states no verdict, no action and no status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStdioClient, writeSettings, listenLocal, closeServer } from './lib/harness.mjs';

const REPO = '/srv/brindlex-unreachable';
const IMAGE = 'brindlex-demo:latest';

// Tool, arguments, and what its answer says it could not do.
const TOOLS = [
  ['download_pipeline', { pipeline_id: 7, user_reviewed_warnings: true }, 'download the pipeline onto it'],
  ['upload_pipeline', { pipeline_dir: `${REPO}/pipelines/demo`, files: ['Snakefile'] }, "read the pipeline's files for the upload"],
  ['validate_pipeline', { pipeline_dir: `${REPO}/pipelines/demo` }, 'validate the pipeline'],
  ['review_pipeline', { pipeline_dir: `${REPO}/pipelines/demo` }, 'review the pipeline'],
  ['build_image', { pipeline_dir: `${REPO}/pipelines/demo`, image_name: IMAGE }, 'start the image build'],
  ['check_build_status', { image_name: IMAGE }, 'check the image build'],
  ['dry_run', { image_name: IMAGE, input_dir: `${REPO}/pipelines_input` }, 'make the dry run'],
  ['configure_input', { image_name: IMAGE, descriptions: {} }, 'open the input editor for the pipeline'],
  ['execute_pipeline', { image_name: IMAGE, run_name: 'r1', input_dir: `${REPO}/pipelines_input` }, 'start the pipeline run'],
  ['list_running_pipelines', {}, 'list the running pipelines'],
  ['check_status', { run_name: 'r1' }, "check the run's status"],
  ['cleanup_failed', { image_name: IMAGE, run_name: 'r1', remove_output: true, stop_running: true }, 'clean up the run'],
  ['delete_pipeline', { pipeline_dir: `${REPO}/pipelines/demo`, image_name: IMAGE }, 'delete the pipeline'],
  ['create_symlink', { source: `${REPO}/a.fq`, target: `${REPO}/pipelines_input/a.fq` }, 'create the symbolic link'],
  ['remove_symlink', { symlink_path: `${REPO}/pipelines_input/a.fq` }, 'remove the symbolic link'],
  ['list_files', { path: REPO }, 'list the files'],
  ['read_file', { path: `${REPO}/a.txt` }, 'read the file'],
  ['download_results', { remote_path: `${REPO}/pipelines_output/r1` }, 'download the results'],
  ['write_file', { path: `${REPO}/a.txt`, content: 'x\n' }, 'write the file'],
  ['prepare_input', { source: `${REPO}/a.fq` }, 'prepare the input'],
  ['check_download_status', { filename: 'a.fq' }, 'check the download'],
  ['remove_input', { relative_path: 'a.fq' }, 'remove the input'],
  ['show_results', { path: `${REPO}/pipelines_output/r1` }, 'collect the results'],
];

// Words of an answer that claims to have looked or acted.
const VERDICT = /Status:|Build failed|Log not found|in progress|preserved|Pruned|Removed|removed|Successfully|Downloaded|started|does not exist|not found|Linked|Symlink created|Validation|Mounted|Opened/;

const answerFor = (error, what) => `Cannot reach the analysis machine: ${error}\nCould not ${what}: nothing was observed `
  + 'there, so no outcome is known. Check that the analysis machine is running and that its connection settings in '
  + 'the Brindlex app are right, then try again.';

let c, registry, settings, refusedPort, downloads;

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
async function closedPort() {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

before(async () => {
  refusedPort = await closedPort();
  // The registry knows pipeline 7 and GitHub lists its tree, so download_pipeline gets as far as
  // the analysis machine.
  registry = createHttpServer((req, res) => {
    const record = { pipeline_id: 7, name: 'demo', author: 'lab', github_url: 'https://github.com/lab/demo', version: '1.0.0',
      description: '', tools: [], input_formats: [], output_formats: [], tags: [], metadata_json: {}, verified: false,
      security_warnings: [] };
    const tree = { sha: '1'.repeat(40), truncated: false,
      tree: [{ path: 'Snakefile', mode: '100644', type: 'blob', sha: '2'.repeat(40), size: 12 }] };
    const json = (body) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
    if (req.url === '/api/pipelines/7') json(record);
    else if (req.url === '/repos/lab/demo/git/trees/main?recursive=1') json(tree);
    else res.writeHead(404).end();
  });
  const port = await listenLocal(registry);
  downloads = mkdtempSync(join(tmpdir(), 'brindlex-unreachable-dl-'));
  settings = {
    ssh_host: '127.0.0.1', ssh_port: refusedPort, ssh_user: 'nobody', ssh_auth: { type: 'password', password: 'x' },
    repo_path: REPO, pipelines_dir: 'pipelines', output_dir: 'pipelines_output', input_dir: 'pipelines_input',
    registry_url: `http://127.0.0.1:${port}`, github_token: 'gho_unreachable', mcp_registered: false,
  };
  c = await startStdioClient({
    settings,
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { XDG_DOWNLOAD_DIR: downloads, BRINDLEX_TEST_GITHUB_API: `http://127.0.0.1:${port}` },
  });
});

after(async () => {
  await c?.close();
  if (registry) await closeServer(registry);
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

test('every remote tool names the refused connection and claims no outcome', async () => {
  const answers = await Promise.all(TOOLS.map(([tool, args]) => c.call(tool, args)));
  const error = 'TCP connect failed: Connection refused (after 3 attempts)';
  TOOLS.forEach(([tool, , what], i) => {
    const { text, isError } = answers[i];
    assert.equal(isError, true, `${tool}: ${text}`);
    assert.equal(text, answerFor(error, what), tool);
    assert.doesNotMatch(text.slice(text.indexOf('\n')), VERDICT, tool);
  });
  // Nothing was saved locally either.
  assert.deepEqual(readdirSync(downloads), []);
});

test('with no host set, or a cloud machine whose address is gone, the answer says so; the S3 mount too', async () => {
  writeSettings(c.home, { ...settings, ssh_host: '' });
  const noHost = 'no SSH host is set (set up the SSH server or the cloud machine in the Brindlex app)';
  for (const [tool, args, what] of TOOLS.filter(([t]) => ['check_build_status', 'check_download_status', 'cleanup_failed', 'check_status'].includes(t))) {
    const r = await c.call(tool, args);
    assert.equal(r.isError, true, `${tool}: ${r.text}`);
    assert.equal(r.text, answerFor(noHost, what), tool);
  }
  writeSettings(c.home, { ...settings, connection_type: 'cloud', cloud_provider: 'aws', aws_vm_host: '  ' });
  const cloud = await c.call('check_build_status', { image_name: IMAGE });
  assert.equal(cloud.text, answerFor(noHost, 'check the image build'));
  // The S3 mount needs a cloud connection; "cloud" without the aws provider keeps the refusing port.
  writeSettings(c.home, { ...settings, connection_type: 'cloud', cloud_provider: '', aws_vm_host: '127.0.0.1', aws_bucket: 'b' });
  const mounted = await c.call('mount_s3_bucket', {});
  assert.equal(mounted.isError, true, mounted.text);
  assert.equal(mounted.text, answerFor('TCP connect failed: Connection refused (after 3 attempts)', 'mount the S3 bucket'));
});
