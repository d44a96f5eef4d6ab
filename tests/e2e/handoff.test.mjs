// show_results and configure_input opened the way the product opens them (its opener, with a
// stand-in xdg-open first on PATH), in Debian's chromium and firefox-esr started under bubblewrap
// with the file-system view of a snap and of a Flatpak, and firefox-esr unconfined: the page lands
// with its cookie, the hand-off page is gone, its code buys nothing twice or late, no process
// argument list holds a secret, and nothing is left behind when the server ends. The same browser
// under the same view fails on a page in the runtime directory, so the view is a real limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { testHost, remoteDir, removeRemoteDir, sshSettings, startStdioClient } from './lib/harness.mjs';
import { putRemote } from './lib/viewer_support.mjs';
import { FIXTURE_PLUGINS } from './lib/viewer_browser.mjs';
import { argumentListsHolding, confinedOpener, landed, until } from './lib/confined_browser.mjs';

const REFUSED = 'This link has already been used or has expired. Run the tool again to open the viewer.';

let host;
let repo;
let runDir;
let opener;
let server;
let downloads;

before(async () => {
  host = testHost();
  repo = remoteDir(host, 'handoff');
  putRemote(host, `${repo}/out/a.txt`, 'hello\n');
  putRemote(host, `${repo}/out/sub/b.txt`, 'inner text of b\n');
  putRemote(host, `${repo}/pipelines/hpipe/config.yaml`, '# Input reads (required)\nreads: /data/a.fq\n');
  // Stands for /run/user/<uid>: outside the home, where neither packaging looks.
  runDir = mkdtempSync(join(tmpdir(), 'brindlex-run-'));
  opener = confinedOpener();
  opener.use({ view: 'record' });
  server = await startStdioClient({
    settings: sshSettings(host, repo, { plugins_dir: FIXTURE_PLUGINS }),
    env: { PATH: opener.path, XDG_RUNTIME_DIR: runDir },
  });
  downloads = join(server.home, 'Downloads');
  mkdirSync(downloads);
});

after(async () => {
  await opener?.remove();
  await server?.close();
  if (runDir) rmSync(runDir, { recursive: true, force: true });
  if (host && repo) removeRemoteDir(host, repo);
});

const addressIn = (text) => {
  const m = /(http:\/\/127\.0\.0\.1:(\d+))/.exec(text);
  assert.ok(m, `no page address in: ${text}`);
  return { url: m[1], port: m[2] };
};

async function refusedCode(url, code) {
  const r = await fetch(`${url}/?code=${code}`, { redirect: 'manual' });
  assert.equal(r.status, 403);
  assert.equal(r.headers.get('set-cookie'), null, 'a spent or late code buys no cookie');
  assert.ok((await r.text()).includes(REFUSED));
}

// show_results, then configure_input in the running browser, then a page where the view cannot
// reach: in `browser` under `view`.
async function walk(browser, view) {
  opener.use({ browser, view });
  const shown = await server.call('show_results', { path: `${repo}/out` });
  assert.equal(shown.isError, false, shown.text);
  const { url, port } = addressIn(shown.text);
  const handoff = opener.opened().at(-1);
  assert.equal(dirname(handoff), downloads);
  assert.match(basename(handoff), /^brindlex-open-viewer-[A-Za-z0-9_-]+\.html$/);
  const code = opener.code();
  const page = await opener.connect();
  await landed(page, `${url}/`, 'a.txt');
  const cookie = (await page.cookies()).find((c) => c.name === `brindlex_viewer_${port}`);
  assert.ok(cookie?.httpOnly, `the viewer's cookie: ${JSON.stringify(await page.cookies())}`);
  await page.screenshot(`handoff-${browser}-${view}-viewer`);
  assert.ok(!existsSync(handoff), 'the hand-off page is gone once its code is redeemed');
  await refusedCode(url, code);
  assert.equal((await fetch(`${url}/api/files`, { headers: { cookie: `${cookie.name}=${cookie.value}` } })).status, 200);
  if (view === 'none') {
    // The page works as in chromium: into a folder, and a file drawn by its plugin.
    await page.clickText('.file-item', 'sub');
    await landed(page, `${url}/`, 'b.txt');
    await page.clickText('.file-item', 'b.txt');
    await landed(page, `${url}/`, 'inner text of b');
    await page.screenshot(`handoff-${browser}-${view}-viewer-file`);
  }

  const configured = await server.call('configure_input', { image_name: 'hpipe' });
  assert.equal(configured.isError, false, configured.text);
  const form = await opener.connect();
  await landed(form, `${url}/input`, 'reads');
  await form.screenshot(`handoff-${browser}-${view}-input`);
  assert.ok(!existsSync(opener.opened().at(-1)));
  await refusedCode(url, opener.code());
  // Every page held a fresh code; neither it nor the token was ever in an argument list.
  assert.equal(new Set(opener.codes()).size, opener.codes().length);
  assert.deepEqual(argumentListsHolding([cookie.value, ...opener.codes()]), []);

  if (view !== 'none') {
    // Without a download folder the page goes to the runtime directory: out of this view.
    renameSync(downloads, `${downloads}.away`);
    try {
      const again = await server.call('show_results', { path: `${repo}/out` });
      assert.equal(again.isError, false, again.text);
      const stranded = opener.opened().at(-1);
      assert.equal(dirname(stranded), runDir);
      const blind = await opener.connect();
      // The browser's own page for a file it cannot find.
      const [errorPage, says] = browser === 'firefox' ? ['about:neterror?e=fileNotFound', 'File not found']
        : ['chrome-error:', 'ERR_FILE_NOT_FOUND'];
      await until(async () => (await blind.documentUrl().catch(() => '')).startsWith(errorPage)
        && (await blind.text().catch(() => '')).includes(says), `${browser} showing that it cannot find the file`);
      await blind.screenshot(`handoff-${browser}-${view}-runtime-dir`);
      // The browser never reached the viewer: the code is still unspent, and the page still there.
      assert.ok(existsSync(stranded));
      const r = await fetch(`${url}/?code=${opener.code()}`, { redirect: 'manual' });
      assert.equal(r.status, 200);
      assert.ok(r.headers.get('set-cookie'));
      assert.ok(!existsSync(stranded));
    } finally {
      renameSync(`${downloads}.away`, downloads);
    }
  }
  opener.stopBrowsers();
}

for (const browser of ['chromium', 'firefox']) {
  for (const view of ['snap', 'flatpak']) {
    test(`${browser} under a ${view}'s view opens the viewer and the input page`, () => walk(browser, view));
  }
}

test('firefox-esr unconfined opens the viewer and the input page', () => walk('firefox', 'none'));

test('a late code buys no cookie, and its page is gone at the deadline', async () => {
  const late = confinedOpener();
  late.use({ view: 'record' });
  // The test harness's hand-off codes last 3 s: long enough for the opener to copy the page.
  const quick = await startStdioClient({
    settings: sshSettings(host, repo),
    command: process.env.BRINDLEX_GITHUB_HARNESS,
    args: [],
    env: { PATH: late.path, BRINDLEX_TEST_HANDOFF_MS: '3000' },
  });
  try {
    mkdirSync(join(quick.home, 'Downloads'));
    const shown = await quick.call('show_results', { path: `${repo}/out` });
    assert.equal(shown.isError, false, shown.text);
    const handoff = late.opened().at(-1);
    await until(() => !existsSync(handoff), 'the hand-off page removed at its deadline', 30_000);
    await refusedCode(addressIn(shown.text).url, late.code());
  } finally {
    await quick.close();
    await late.remove();
  }
});

test('no owner-only hand-off page outlives the server, whether it ends at the end of its input or by SIGTERM', async () => {
  for (const ending of ['input', 'SIGTERM']) {
    const rec = confinedOpener();
    rec.use({ view: 'record' });
    const s = await startStdioClient({ settings: sshSettings(host, repo), env: { PATH: rec.path } });
    try {
      mkdirSync(join(s.home, 'Downloads'));
      assert.equal((await s.call('show_results', { path: `${repo}/out` })).isError, false);
      const handoff = rec.opened().at(-1);
      assert.equal(statSync(handoff).mode & 0o777, 0o600);
      const { pid } = s.client.transport;
      const gone = new Promise((resolve) => {
        const check = () => (existsSync(`/proc/${pid}`) ? setTimeout(check, 50) : resolve());
        check();
      });
      if (ending === 'SIGTERM') process.kill(pid, 'SIGTERM');
      else await s.client.transport.close();
      await gone;
      assert.ok(!existsSync(handoff), `the page left after the server ended by ${ending}`);
    } finally {
      await s.close();
      await rec.remove();
    }
  }
});
