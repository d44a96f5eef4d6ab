// The authoring tools through the official SDK client over stdio against the real test host:
// templates and guide, validation (the empty author filled from a GitHub stand-in's /user) and review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, sshRun, shellQuote, startStdioClient, listenLocal, closeServer,
  readRemote,
} from './lib/harness.mjs';
import { putRemote } from './lib/viewer_support.mjs';

let host;
let repo;
let github;
let githubRequests = [];
let server;

const TOKEN = 'e2e-github-token';

const put = (path, content) => putRemote(host, path, content);
const cat = (path) => readRemote(host, path);

const emptyAuthorCrate = JSON.stringify({
  '@context': 'https://w3id.org/ro/crate/1.1/context',
  '@graph': [
    { '@id': './', name: 'e2e-pipe', creator: [{ '@id': '#author' }] },
    { '@id': '#author', '@type': 'Person', name: '' },
  ],
}, null, 2);

function putPipeline(dir, crate) {
  put(`${dir}/Snakefile`, 'configfile: "config.yaml"\nrule all:\n    input: config["samples"]\n');
  put(`${dir}/Dockerfile`, 'FROM condaforge/miniforge3:latest\n');
  put(`${dir}/config.yaml`, '# Required: samples\nsamples:\n  - a\n');
  put(`${dir}/README.md`, '# e2e\n');
  put(`${dir}/ro-crate-metadata.json`, crate);
}

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'authoring');
  github = createServer((req, res) => {
    githubRequests.push({ method: req.method, url: req.url, auth: req.headers.authorization, agent: req.headers['user-agent'] });
    if (req.url === '/user' && req.headers.authorization === `Bearer ${TOKEN}`) {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ login: 'e2e-lab' }));
    } else {
      res.writeHead(401, { 'content-type': 'application/json' }).end('{"message":"Bad credentials"}');
    }
  });
  const port = await listenLocal(github);
  server = await startStdioClient({
    settings: sshSettings(host, repo, { github_token: TOKEN }),
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { BRINDLEX_TEST_GITHUB_API: `http://127.0.0.1:${port}`, BRINDLEX_TEST_GITHUB_RAW: `http://127.0.0.1:${port}` },
  });
});

after(async () => {
  await server?.close();
  if (github) await closeServer(github);
  if (host && repo) removeRemoteDir(host, repo);
});

test('templates and the guide answer without error and the same every time', async () => {
  const t1 = await server.call('get_templates', {});
  const t2 = await server.call('get_templates', {});
  assert.equal(t1.isError, false);
  assert.equal(t1.text, t2.text);
  assert.ok(t1.text.startsWith('=== Snakefile Template ===\nconfigfile: "config.yaml"\n'));
  const guide = await server.call('get_generation_guide', {});
  assert.equal(guide.isError, false);
  assert.ok(guide.text.startsWith('# Brindlex Pipeline Generation Guide\n'));
});

test('validate_pipeline fills an empty author from the GitHub login, once', async () => {
  const dir = `${repo}/pipelines/e2e-pipe`;
  putPipeline(dir, emptyAuthorCrate);
  githubRequests = [];
  const first = await server.call('validate_pipeline', { pipeline_dir: dir });
  assert.equal(first.isError, false, first.text);
  assert.equal(first.text, "Validation passed. All files present and valid.\n\nNotes:\n- Auto-filled '#author.name' in ro-crate-metadata.json with 'e2e-lab' from your GitHub login.");
  assert.deepEqual(githubRequests, [{ method: 'GET', url: '/user', auth: `Bearer ${TOKEN}`, agent: 'brindlex-desktop' }]);
  const crate = cat(`${dir}/ro-crate-metadata.json`);
  assert.equal(JSON.parse(crate)['@graph'][1].name, 'e2e-lab');
  assert.ok(crate.startsWith('{\n  "@context": '), crate);
  assert.ok(!crate.endsWith('\n'));

  const second = await server.call('validate_pipeline', { pipeline_dir: dir });
  assert.equal(second.text, 'Validation passed. All files present and valid.');
  assert.equal(githubRequests.length, 1);
});

test('validate_pipeline failures: no Snakefile, bad JSON', async () => {
  const dir = `${repo}/pipelines/broken`;
  put(`${dir}/Dockerfile`, 'FROM x\n');
  put(`${dir}/config.yaml`, 'a: 1\n');
  put(`${dir}/README.md`, 'r\n');
  put(`${dir}/ro-crate-metadata.json`, '{"@graph": [}');
  const r = await server.call('validate_pipeline', { pipeline_dir: dir });
  assert.equal(r.isError, true);
  const lines = r.text.split('\n');
  assert.equal(lines[0], 'Validation errors:');
  assert.equal(lines[1], 'Missing: Snakefile');
  assert.ok(lines[2].startsWith('ro-crate-metadata.json: invalid - Invalid JSON: '), lines[2]);
  assert.equal(lines.length, 3, r.text);
});

test('review_pipeline numbers every source line and lists what it did not review', async () => {
  const dir = `${repo}/pipelines/e2e-pipe`;
  put(`${dir}/rules/extra.smk`, 'rule x:\n    shell: "cat /home/me/x"\n');
  put(`${dir}/data/x.bam`, 'BAM');
  const r = await server.call('review_pipeline', { pipeline_dir: `${dir}/` });
  assert.equal(r.isError, false, r.text);
  assert.ok(r.text.startsWith(`PIPELINE REVIEW — ${dir} (6 files)\n\n`), r.text.slice(0, 200));
  assert.ok(r.text.includes('[NOTE] rules/extra.smk:2 — Hardcoded host path starting `/home/`'), r.text);
  assert.ok(r.text.includes('NOTE: 1 file(s) not reviewed (not source code): data/x.bam\n'), r.text);
  assert.ok(r.text.includes('\n----- Snakefile -----\n   1  configfile: "config.yaml"\n   2  rule all:\n'), r.text);
});
