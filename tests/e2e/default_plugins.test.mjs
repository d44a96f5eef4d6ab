// The default viewer plugins without the desktop app: the first show_results of an MCP process
// starts their install in the background (the answer does not wait for the registry), a
// successful install is used by the next view, and a failed one is told once. The registry and
// GitHub's raw endpoint are stand-ins on 127.0.0.1; the result file is on the real test host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, startStdioClient, listenLocal, closeServer, DEFAULT_PLUGINS,
} from './lib/harness.mjs';
import { putRemote, recordingOpener, viewerSession } from './lib/viewer_support.mjs';

const VCF = '##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nchr1\t5\t.\tA\tG\n';
let host, repo, opener;

before(() => {
  host = testHost();
  repo = remoteDir(host, 'default-plugins');
  putRemote(host, `${repo}/out/calls.vcf`, VCF);
  opener = recordingOpener();
});
after(() => {
  opener?.remove();
  if (repo) removeRemoteDir(host, repo);
});

// A registry whose plugin list is held until `release()`; `failing` answers it with HTTP 500.
async function standIn({ failing }) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const requests = [];
  const server = createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === '/api/plugins') {
      await gate;
      if (failing) return void res.writeHead(500).end('down');
      res.writeHead(200, { 'content-type': 'application/json' });
      return void res.end(JSON.stringify(DEFAULT_PLUGINS.map((name) => ({ name, github_url: `https://github.com/lab/${name}` }))));
    }
    const m = /^\/lab\/([a-z0-9-]+)\/main\/(manifest\.json|index\.js)$/.exec(req.url);
    if (m && m[2] === 'manifest.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return void res.end(JSON.stringify({ name: m[1], version: '1.2.0', extensions: [m[1].split('-')[0]], entry: 'index.js' }));
    }
    if (m) return void res.writeHead(200).end('window.BrindlexPlugin = { render() {} };\n');
    res.writeHead(404).end('not found');
  });
  const port = await listenLocal(server);
  return { server, port, release, requests, listed: () => requests.filter((r) => r === '/api/plugins').length };
}

async function client(stand) {
  return startStdioClient({
    settings: sshSettings(host, repo, { registry_url: `http://127.0.0.1:${stand.port}/` }),
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { PATH: opener.path, BRINDLEX_TEST_GITHUB_RAW: `http://127.0.0.1:${stand.port}` },
    defaultPlugins: false,
  });
}

// Waits, a bounded number of times, until `ready()` holds.
async function until(what, ready) {
  for (let i = 0; i < 600 && !ready(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(ready(), `timed out waiting for ${what}`);
}

const FILE_LIST = /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+\n\nDisplaying 1 file\(s\):\n {2}calls\.vcf \(\d+ bytes, server-side\)$/;

test('the first result view installs the default plugins in the background; the next view has them', async () => {
  const stand = await standIn({ failing: false });
  const c = await client(stand);
  try {
    const first = await c.call('show_results', { path: `${repo}/out/calls.vcf` });
    // Answered while the registry still holds its list: the install does not hold the call.
    assert.equal(first.isError, false, first.text);
    assert.match(first.text, FILE_LIST);
    await until('the registry request', () => stand.listed() >= 1);

    stand.release();
    const dir = join(c.home, '.local', 'share', 'brindlex', 'plugins');
    await until('the installs', () => c.stderrText().includes("auto-installed plugin 'text-viewer' v1.2.0"));
    for (const name of DEFAULT_PLUGINS) assert.ok(existsSync(join(dir, name, 'manifest.json')), name);
    assert.equal(stand.listed(), DEFAULT_PLUGINS.length, 'one list request per missing plugin');

    const second = await c.call('show_results', { path: `${repo}/out/calls.vcf` });
    assert.match(second.text, FILE_LIST);
    const page = (await (await viewerSession(opener.target())).get('/')).body.toString('utf8');
    assert.ok(page.includes('"name":"vcf-viewer"'), 'the installed plugin is offered to the page');
    // Once per process: a later view asks the registry nothing.
    assert.equal(stand.listed(), DEFAULT_PLUGINS.length);
  } finally {
    await c.close();
    stand.release();
    await closeServer(stand.server);
  }
});

test('a failed install is said once, and the built-in views are used', async () => {
  const stand = await standIn({ failing: true });
  const c = await client(stand);
  try {
    const first = await c.call('show_results', { path: `${repo}/out/calls.vcf` });
    assert.match(first.text, FILE_LIST);
    stand.release();
    await until('the failed installs', () => c.stderrText().includes("failed to auto-install plugin 'text-viewer'"));
    // The note comes with the first answer after the install ended.
    let told = null;
    for (let i = 0; i < 20 && !told; i++) {
      const r = await c.call('show_results', { path: `${repo}/out/calls.vcf` });
      assert.equal(r.isError, false, r.text);
      if (r.text.includes('Note: ')) told = r.text;
      else assert.match(r.text, FILE_LIST);
    }
    assert.ok(told, 'no answer told of the failed install');
    const [opened, note, ...rest] = told.split('\n\n');
    assert.match(opened, /^Opened results in browser: http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(note, 'Note: the default viewer plugins could not be installed: Registry returned HTTP 500 Internal Server ' +
      'Error; built-in views are used.');
    assert.match(rest.join('\n\n'), /^Displaying 1 file\(s\):\n {2}calls\.vcf/);
    const later = await c.call('show_results', { path: `${repo}/out/calls.vcf` });
    assert.match(later.text, FILE_LIST);
    assert.equal(stand.listed(), DEFAULT_PLUGINS.length);
  } finally {
    await c.close();
    await closeServer(stand.server);
  }
});
