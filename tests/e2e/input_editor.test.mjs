// The input editor page in Debian's chromium on a fixture pipeline of the real test host: the form,
// Browse… walking down to a file, Save, and then the link and config.yaml on the host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import {
  testHost, remoteDir, removeRemoteDir, sshSettings, sshRun, shellQuote, startStdioClient, readRemote,
} from './lib/harness.mjs';
import { putRemote, recordingOpener, viewerSession } from './lib/viewer_support.mjs';

let host;
let repo;
let server;
let opener;
let context;
let profile;
const shots = join(process.env.BRINDLEX_BUILD_DIR ?? tmpdir(), 'screenshots');

const CONFIG = [
  '# Sample sheet',
  'samples:',
  '  - a',
  '  - b',
  '',
  '# Input reads (required)',
  'reads: /data/old.fq',
  '',
  'threads: 4  # cores to use',
  'ratio: +5',
  'mode: "fast"   # speed or accuracy',
  'skip_qc: false',
  '',
].join('\n');

const put = (path, content) => putRemote(host, path, content);

function cat(path) {
  const text = readRemote(host, path);
  assert.notEqual(text, null, `cannot read ${path}`);
  return text;
}

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'input-editor');
  put(`${repo}/pipelines/edpipe/config.yaml`, CONFIG);
  put(`${repo}/pipelines/other/config.yaml`, 'x: 1\n');
  put(`${repo}/pipelines/noconfig/Snakefile`, 'rule all:\n');
  put(`${repo}/data/run1/sample_R1.fq`, '@r\nACGT\n+\nIIII\n');
  put(`${repo}/data/notes.txt`, 'n\n');
  opener = recordingOpener();
  server = await startStdioClient({ settings: sshSettings(host, repo), env: { PATH: opener.path } });
  profile = mkdtempSync(join(tmpdir(), 'brindlex-chromium-'));
  mkdirSync(shots, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  await server?.close();
  opener?.remove();
  if (host && repo) removeRemoteDir(host, repo);
});

test('the form, Browse… down to a file, Save: the link and only that line of config.yaml change', async () => {
  const r = await server.call('configure_input', { image_name: 'edpipe', descriptions: { ratio: 'Mixing ratio' } });
  assert.equal(r.isError, false, r.text);
  const page = await context.newPage();
  await page.goto(opener.target());
  await page.waitForSelector('#save:not([disabled])', { timeout: 30_000 });
  const keys = await page.$$eval('.row label', (ls) => ls.map((l) => l.textContent));
  assert.deepEqual(keys, ['samples', '* reads', 'threads', 'ratio', 'mode', 'skip_qc']);
  assert.equal(await page.inputValue('[data-key="ratio"]'), '+5', 'a value the number control cannot show stays as text');
  assert.equal(await page.$eval('[data-key="samples"]', (e) => e.readOnly), true);
  // A list shows its entries.
  assert.equal(await page.inputValue('[data-key="samples"]'), '- a\n- b');
  assert.equal(await page.inputValue('[data-key="skip_qc"]'), 'false');
  await page.screenshot({ path: join(shots, 'input-form.png'), fullPage: true });

  const row = page.locator('.row', { has: page.locator('[data-key="reads"]') });
  await row.getByRole('button', { name: 'Browse…' }).click();
  await page.waitForSelector('#dialog:not([hidden])');
  const dirName = repo.slice(repo.lastIndexOf('/') + 1);
  for (const name of [dirName, 'data', 'run1']) {
    const entry = page.locator('#list li.entry', { hasText: name }).first();
    await entry.waitFor({ timeout: 30_000 });
    if (name === 'run1') {
      assert.equal(await page.textContent('#location'), `${repo}/data`);
      await page.screenshot({ path: join(shots, 'input-browse-folders.png') });
    }
    await entry.click();
  }
  await page.locator('#list li.entry', { hasText: 'sample_R1.fq' }).waitFor({ timeout: 30_000 });
  assert.equal(await page.textContent('#location'), `${repo}/data/run1`);
  assert.equal(await page.locator('#list li.entry', { hasText: 'sample_R1.fq' }).locator('.size').textContent(), '15B');
  await page.screenshot({ path: join(shots, 'input-browse.png') });
  await page.locator('#list li.entry', { hasText: 'sample_R1.fq' }).click();
  assert.equal(await page.isHidden('#dialog'), true);
  assert.equal(await page.inputValue('[data-key="reads"]'), `${repo}/data/run1/sample_R1.fq`);

  await page.click('#save');
  await page.waitForFunction(() => document.querySelector('#message').textContent !== 'Preparing input…', null, { timeout: 60_000 });
  assert.equal(await page.textContent('#message'), 'Saved. You can close this tab.');
  await page.screenshot({ path: join(shots, 'input-saved.png'), fullPage: true });

  const link = sshRun(host, `readlink ${shellQuote(`${repo}/pipelines_input/sample_R1.fq`)}`);
  assert.equal(link.stdout.trim(), `${repo}/data/run1/sample_R1.fq`);
  assert.equal(cat(`${repo}/pipelines/edpipe/config.yaml`), CONFIG.replace('reads: /data/old.fq', 'reads: "/input/sample_R1.fq"'));
  await page.close();
});

test('a tab of an earlier session cannot save into the pipeline of a later one', async () => {
  await server.call('configure_input', { image_name: 'edpipe' });
  const viewer = await viewerSession(opener.target());
  const first = await viewer.json('/api/input/config');
  await server.call('configure_input', { image_name: 'other' });
  const save = (session, fields) => fetch(`${viewer.origin}/api/input/save`, {
    method: 'POST',
    headers: { cookie: viewer.cookie, 'content-type': 'application/json' },
    body: JSON.stringify({ fields, session }),
  }).then((res) => res.json());
  const stale = await save(first.session, [{ key: 'x', value: '2', is_file: false, type: 'int' }]);
  assert.equal(stale.ok, false);
  assert.match(stale.error, /earlier input session/);
  assert.equal(cat(`${repo}/pipelines/other/config.yaml`), 'x: 1\n');
  // Browsing answers only the viewer's own clients, and a path given twice is refused.
  assert.equal((await fetch(`${viewer.origin}/api/input/browse?path=%2F`)).status, 403);
  assert.equal((await viewer.get('/api/input/browse?path=a&path=b')).status, 400);
  const root = await viewer.json('/api/input/browse?path=%2F');
  assert.equal(root.cwd, '/');
  assert.equal(root.parent, null);
  assert.ok(root.folders.some((f) => f.name === 'home' && f.path === '/home'), JSON.stringify(root.folders));
  const current = await viewer.json('/api/input/config');
  const ok = await save(current.session, [{ key: 'x', value: '2', is_file: false, type: 'int' }]);
  assert.deepEqual(ok, { input_dir: `${repo}/pipelines_input`, ok: true, prepared: [] });
  assert.equal(cat(`${repo}/pipelines/other/config.yaml`), 'x: 2\n');
});

test('a pipeline without config.yaml shows the error and no form', async () => {
  const r = await server.call('configure_input', { image_name: 'noconfig' });
  assert.equal(r.isError, false, r.text);
  const page = await context.newPage();
  await page.goto(opener.target());
  await page.waitForFunction(() => document.querySelector('#subtitle').textContent.startsWith('Error: '), null, { timeout: 30_000 });
  assert.match(await page.textContent('#subtitle'), /^Error: Cannot read config\.yaml: /);
  assert.equal(await page.isDisabled('#save'), true);
  assert.equal(await page.locator('.row').count(), 0);
  await page.screenshot({ path: join(shots, 'input-error.png') });
  await page.close();
});

test('Save replaces only a link: a file or folder of the name in the input folder is refused, named, and nothing is written', async () => {
  const input = `${repo}/pipelines_input`;
  put(`${input}/a.fq`, 'precious\n');
  for (const name of ['a.fq', 'b.fq', 'c.fq']) put(`${repo}/elsewhere/${name}`, `@${name}\n`);
  assert.equal(sshRun(host, `mkdir -p ${shellQuote(`${input}/b.fq`)} && ln -sfn ${shellQuote(`${repo}/data/notes.txt`)} `
    + `${shellQuote(`${input}/c.fq`)}`).code, 0);
  const config = cat(`${repo}/pipelines/edpipe/config.yaml`);
  const refusal = (name, kind) => `Refused: '${input}/${name}' already exists and is ${kind}; only an existing symbolic `
    + 'link is replaced. Remove it or choose another name first.';

  assert.equal((await server.call('configure_input', { image_name: 'edpipe' })).isError, false);
  const page = await context.newPage();
  await page.goto(opener.target());
  await page.waitForSelector('#save:not([disabled])', { timeout: 30_000 });
  await page.fill('[data-key="reads"]', `${repo}/elsewhere/a.fq`);
  await page.click('#save');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Error: '), null, { timeout: 60_000 });
  assert.equal(await page.textContent('#message'), `Error: ${refusal('a.fq', 'a regular file')}`);
  await page.screenshot({ path: join(shots, 'input-save-refused.png'), fullPage: true });
  await page.close();
  assert.equal(cat(`${input}/a.fq`), 'precious\n');
  assert.equal(cat(`${repo}/pipelines/edpipe/config.yaml`), config);

  // A folder is refused the same way; a save holding one refused name makes none of its links.
  assert.equal((await server.call('configure_input', { image_name: 'edpipe' })).isError, false);
  const viewer = await viewerSession(opener.target());
  const { session } = await viewer.json('/api/input/config');
  const save = (fields) => fetch(`${viewer.origin}/api/input/save`, {
    method: 'POST',
    headers: { cookie: viewer.cookie, 'content-type': 'application/json' },
    body: JSON.stringify({ session, fields: fields.map(([key, name]) => ({ key, value: `${repo}/elsewhere/${name}`, is_file: true })) }),
  }).then((res) => res.json());
  assert.deepEqual(await save([['reads', 'b.fq']]), { error: refusal('b.fq', 'a directory'), ok: false });
  assert.deepEqual(await save([['mode', 'c.fq'], ['reads', 'a.fq']]), { error: refusal('a.fq', 'a regular file'), ok: false });
  assert.equal(sshRun(host, `readlink ${shellQuote(`${input}/c.fq`)}`).stdout.trim(), `${repo}/data/notes.txt`);
  assert.equal(sshRun(host, `ls -A ${shellQuote(`${input}/b.fq`)}`).stdout, '');
  assert.equal(cat(`${repo}/pipelines/edpipe/config.yaml`), config);
  // An existing link is replaced.
  assert.deepEqual(await save([['reads', 'c.fq']]), { input_dir: input, ok: true, prepared: ['c.fq'] });
  assert.equal(sshRun(host, `readlink ${shellQuote(`${input}/c.fq`)}`).stdout.trim(), `${repo}/elsewhere/c.fq`);
  assert.equal(cat(`${input}/a.fq`), 'precious\n');
});
