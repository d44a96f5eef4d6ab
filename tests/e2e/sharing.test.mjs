// The sharing road through the official SDK client over stdio: validate, upload to GitHub,
// publish twice (versions and tags), download with its review and clone, withdraw. GitHub is a
// stand-in kept in real bare git repositories on this machine, the registry a stand-in that
// records every request, and the test host's real git clones what was published (its GitHub
// address rewritten to the local repositories with url.<base>.insteadOf).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { rmSync } from 'node:fs';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, sshRun, shellQuote, startStdioClient, listenLocal, closeServer, randomHex,
  readRemote,
} from './lib/harness.mjs';
import { putRemote } from './lib/viewer_support.mjs';
import { startGithubStandin } from './lib/github_git_standin.mjs';

const TOKEN = `gho_e2e${randomHex(8)}`;
const OWNER_PREFIX = 'brindlex-local-';

let host;
let repo;
let root;
let owner;
let github;
let registry;
let registryRequests = [];
let published = [];
let server;

const put = (path, content) => putRemote(host, path, content);
const cat = (path) => readRemote(host, path);

// The registry: publishes are kept, and answered back as pipeline records and version chains.
function startRegistry() {
  return createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      registryRequests.push({ method: req.method, url: req.url, auth: req.headers.authorization, body: raw });
      const json = (status, value) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
      const url = new URL(req.url, 'http://x');
      const id = Number(url.pathname.split('/')[3]);
      if (req.method === 'POST' && url.pathname === '/api/publish') {
        const body = JSON.parse(raw);
        const name = body.github_url.replace(/\/+$/, '').split('/').pop();
        const entry = { pipeline_id: 40 + published.length + 1, name, author: owner, github_url: body.github_url,
          version: body.git_tag.split('/v').pop(), git_tag: body.git_tag, commit_sha: body.commit_sha };
        published.unshift(entry);
        return json(201, { pipeline_id: entry.pipeline_id, name });
      }
      if (req.method === 'GET' && url.pathname === '/api/pipelines') {
        return json(200, published.filter((p) => p.name === url.searchParams.get('q')));
      }
      const found = published.find((p) => p.pipeline_id === id);
      if (req.method === 'GET' && url.pathname.endsWith('/versions')) {
        return found ? json(200, { versions: published.filter((p) => p.name === found.name) }) : json(404, {});
      }
      if (req.method === 'GET' && found) {
        return json(200, { ...found, description: '', tools: [], input_formats: [], output_formats: [], tags: [],
          metadata_json: {}, verified: false, security_warnings: [] });
      }
      if (req.method === 'DELETE' && found && req.headers.authorization === `Bearer ${TOKEN}`) {
        published = published.filter((p) => p !== found);
        return json(200, {});
      }
      return json(404, { error: 'not found' });
    });
  });
}

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'sharing');
  root = `${host.ACCOUNT_HOME}/t/github-local`;
  owner = `${OWNER_PREFIX}e2e${randomHex(6)}`;
  // The host's git takes GitHub addresses of these owners from the local repositories.
  const rule = `url.file://${root}/${OWNER_PREFIX}`;
  const r = sshRun(host, `mkdir -p ${shellQuote(root)} && for i in 1 2 3 4 5 6 7 8 9 10; do `
    + `git config --global --get-all ${shellQuote(`${rule}.insteadof`)} >/dev/null && break; `
    + `git config --global --add ${shellQuote(`${rule}.insteadOf`)} ${shellQuote(`https://github.com/${OWNER_PREFIX}`)} && break; sleep 0.3; done`);
  assert.equal(r.code, 0, r.stderr);
  github = await startGithubStandin({ root, users: { [TOKEN]: owner }, chownTo: host.ACCOUNT_USER });
  registry = startRegistry();
  const port = await listenLocal(registry);
  server = await startStdioClient({
    settings: sshSettings(host, repo, { github_token: TOKEN, registry_url: `http://127.0.0.1:${port}/` }),
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { BRINDLEX_TEST_GITHUB_API: github.base, BRINDLEX_TEST_GITHUB_RAW: `${github.base}/raw` },
  });
});

after(async () => {
  await server?.close();
  await github?.close();
  if (registry) await closeServer(registry);
  if (root && owner) rmSync(`${root}/${owner}`, { recursive: true, force: true });
  if (host && repo) removeRemoteDir(host, repo);
});

test('a pipeline goes from the host to GitHub and the registry, comes back by download, and is withdrawn', async () => {
  const src = `${repo}/pipelines/e2e-share`;
  put(`${src}/Snakefile`, 'configfile: "config.yaml"\nrule all:\n    input: "/home/lab/reads.fq"\n');
  put(`${src}/Dockerfile`, 'FROM condaforge/miniforge3:latest\n');
  put(`${src}/config.yaml`, '# Required: reads\ninput_dir: /home/lab/data\n');
  put(`${src}/README.md`, '# e2e-share\n');
  put(`${src}/ro-crate-metadata.json`, JSON.stringify({
    '@context': 'https://w3id.org/ro/crate/1.1/context',
    '@graph': [{ '@id': './', name: 'e2e-share', version: '1.0.0', creator: [{ '@id': '#author' }] },
      { '@id': '#author', '@type': 'Person', name: '' }],
  }));

  const valid = await server.call('validate_pipeline', { pipeline_dir: src });
  assert.equal(valid.isError, false, valid.text);
  assert.match(valid.text, new RegExp(`with '${owner}' from your GitHub login`));

  // Upload: the repository is made, then one commit on main.
  github.requests.length = 0;
  const up = await server.call('upload_pipeline', { pipeline_dir: src, files: ['Snakefile', 'Dockerfile', 'config.yaml', 'README.md'] });
  assert.equal(up.isError, false, up.text);
  const head = github.git(owner, 'brindlex-hub', ['rev-parse', 'refs/heads/main']);
  const pipelineUrl = `https://github.com/${owner}/brindlex-hub/tree/main/pipelines/e2e-share`;
  assert.equal(up.text, `Successfully uploaded 'e2e-share' to GitHub!\nPipeline URL: ${pipelineUrl}\nCommit: https://github.com/${owner}/brindlex-hub/commit/${head}`);
  assert.deepEqual(github.requests.map((r) => `${r.method} ${r.url}`), [
    'GET /user', `GET /repos/${owner}/brindlex-hub`, 'POST /user/repos',
    `GET /repos/${owner}/brindlex-hub/git/ref/heads/main`, `GET /repos/${owner}/brindlex-hub/git/commits/${github.git(owner, 'brindlex-hub', ['rev-parse', 'refs/heads/main^'])}`,
    `POST /repos/${owner}/brindlex-hub/git/trees`, `POST /repos/${owner}/brindlex-hub/git/commits`,
    `PATCH /repos/${owner}/brindlex-hub/git/refs/heads/main`,
  ]);
  assert.ok(github.requests.every((r) => r.headers.authorization === `Bearer ${TOKEN}` && r.headers['user-agent'] === 'brindlex-desktop'));
  assert.equal(github.git(owner, 'brindlex-hub', ['show', 'main:pipelines/e2e-share/Snakefile']), 'configfile: "config.yaml"\nrule all:\n    input: "/input"');
  assert.equal(github.git(owner, 'brindlex-hub', ['show', 'main:pipelines/e2e-share/config.yaml']), '# Required: reads\ninput_dir: /input');
  assert.equal(github.git(owner, 'brindlex-hub', ['show', 'main:README.md']), '# brindlex-hub');

  // Publish: version 1.0.0, then 1.0.1 from the tag the first publish made.
  const first = await server.call('publish_pipeline', { github_url: pipelineUrl });
  assert.equal(first.isError, false, first.text);
  assert.match(first.text, /^Successfully published 'e2e-share' v1\.0\.0 to the registry!\nWeb page: http:\/\/127\.0\.0\.1:\d+\/pipelines\/41\nPipeline ID: 41$/);
  const publishBody = JSON.parse(registryRequests.find((r) => r.method === 'POST').body);
  const tagged = github.git(owner, 'brindlex-hub', ['rev-parse', 'refs/tags/e2e-share/v1.0.0']);
  assert.deepEqual(publishBody, { commit_sha: tagged, forked_from: null, git_tag: 'e2e-share/v1.0.0', github_token: TOKEN, github_url: pipelineUrl });
  assert.ok(registryRequests.filter((r) => r.method === 'GET').every((r) => r.auth === undefined));

  const second = await server.call('publish_pipeline', { github_url: pipelineUrl, forked_from: 41 });
  assert.equal(second.isError, false, second.text);
  assert.match(second.text, /v1\.0\.1 to the registry!/);
  const crate = JSON.parse(github.git(owner, 'brindlex-hub', ['show', 'main:pipelines/e2e-share/ro-crate-metadata.json']));
  assert.equal(crate.version, '1.0.1');
  assert.equal(crate['@graph'][0].version, '1.0.1');
  assert.equal(crate['@graph'][1].name, owner);
  assert.equal(github.git(owner, 'brindlex-hub', ['log', '-1', '--format=%s', 'main']), 'Publish e2e-share v1.0.1');

  // Download: the review lists the tagged source, the second call clones that tag on the host.
  const review = await server.call('download_pipeline', { pipeline_id: 42 });
  assert.equal(review.isError, false, review.text);
  const reviewed = github.git(owner, 'brindlex-hub', ['rev-parse', 'e2e-share/v1.0.1:pipelines/e2e-share']);
  assert.ok(review.text.startsWith(`Reviewing pipeline source (5 files) before download.\nTree ${reviewed} of ${owner}/brindlex-hub`
    + ' at e2e-share/v1.0.1: the download copies exactly this tree.\n\n=== Dockerfile ===\n'), review.text.slice(0, 300));
  assert.ok(review.text.includes('=== Snakefile ===\nconfigfile: "config.yaml"\nrule all:\n    input: "/input"\n\n'), review.text);
  const out = `${repo}/downloaded`;
  const got = await server.call('download_pipeline', { pipeline_id: 42, user_reviewed_warnings: true, output_dir: `${out}/` });
  assert.equal(got.isError, false, got.text);
  assert.ok(got.text.startsWith(`Downloaded pipeline 'e2e-share' to ${out}/e2e-share (remote server)\nCopied tree ${reviewed} (commit `
    + `${github.git(owner, 'brindlex-hub', ['rev-parse', 'e2e-share/v1.0.1^{commit}'])}), the one the review showed.\nFiles (5):\n`), got.text);
  assert.equal(cat(`${out}/e2e-share/config.yaml`), '# Required: reads\ninput_dir: /input');
  const stamped = JSON.parse(cat(`${out}/e2e-share/ro-crate-metadata.json`));
  assert.equal(stamped['@graph'].find((n) => n['@id'] === './').isBasedOn['@id'], `http://127.0.0.1:${registry.address().port}/pipelines/42`);
  assert.equal(sshRun(host, `test -e ${shellQuote(`${out}/e2e-share/.git`)}`).code, 1);

  // Withdrawal: the chain is listed first, then every row and tag goes.
  const listed = await server.call('unpublish_pipeline', { pipeline_id: 42 });
  assert.equal(listed.text, `Pipeline 'e2e-share' (by ${owner}) has 2 version(s):\n- pipeline_id=42, version=1.0.1\n- pipeline_id=41, version=1.0.0\n\nAsk the user whether to delete only the latest version or all versions, then call this tool again with scope='latest' or scope='all'.`);
  const gone = await server.call('unpublish_pipeline', { pipeline_id: 42, scope: 'all' });
  assert.equal(gone.isError, false, gone.text);
  assert.ok(gone.text.startsWith('Unpublish complete (scope=all, 2 version(s) processed):\n'
    + '✓ pipeline_id=42 deleted (Hub row + tag e2e-share/v1.0.1)\n✓ pipeline_id=41 deleted (Hub row + tag e2e-share/v1.0.0)\n\n'), gone.text);
  assert.equal(github.git(owner, 'brindlex-hub', ['tag', '-l']), '');
  assert.equal(published.length, 0);
});

test('paths and names holding a line feed are refused before anything is sent, copied or written', async () => {
  const refused = (field, value) =>
    `Refused: ${field} ${JSON.stringify(value)} holds a line feed, carriage return or NUL character, which no remote path or name may hold`;
  // The files a dropped line feed would have named instead.
  const p1 = `${repo}/pipelines/p1`;
  for (const name of ['Snakefile', 'ab', 'ro-crate-metadata.json']) put(`${p1}/${name}`, `${name}\n`);
  const craftedName = `${repo}/pipelines/crafted-name`;
  put(`${craftedName}/ro-crate-metadata.json`, JSON.stringify({
    '@context': 'https://w3id.org/ro/crate/1.1/context', '@graph': [{ '@id': './', name: 'a\nb', version: '1.0.0' }],
  }));
  registryRequests = [];
  github.requests.length = 0;

  for (const [tool, args, field, value] of [
    ['download_pipeline', { pipeline_id: 41, user_reviewed_warnings: true, output_dir: `${repo}/crafted\nx` }, 'output_dir'],
    ['upload_pipeline', { pipeline_dir: `${repo}/pipelines/p\n1`, files: ['Snakefile'] }, 'pipeline_dir'],
    ['upload_pipeline', { pipeline_dir: p1, files: ['Snakefile', 'a\nb'] }, 'files', 'a\nb'],
    ['upload_pipeline', { pipeline_dir: p1, files: ['Snakefile'], repo_name: 'hub\r' }, 'repo_name'],
    ['publish_pipeline', { github_url: `https://github.com/${owner}/brindlex-hub/tree/main/pipelines/a\nb` }, 'github_url'],
  ]) {
    const r = await server.call(tool, args);
    assert.equal(r.isError, true, `${tool}: ${r.text}`);
    assert.equal(r.text, refused(field, value ?? args[field]), tool);
  }
  // A name read from the pipeline's metadata reaches GitHub's paths: refused the same way.
  const named = await server.call('upload_pipeline', { pipeline_dir: craftedName, files: [] });
  assert.equal(named.isError, true, named.text);
  assert.equal(named.text, "Invalid pipeline name 'a\nb' in ro-crate-metadata.json: it names the directory "
    + "pipelines/<name>/ and must not be empty, '.', '..' or hold '/', a line feed, a carriage return or NUL.");

  assert.deepEqual(registryRequests, []);
  assert.deepEqual(github.requests, []);
  assert.equal(sshRun(host, `test -e ${shellQuote(`${repo}/craftedx`)}`).code, 1);
});
