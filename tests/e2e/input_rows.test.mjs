// prepare_input (a link and a download) and the input editor's page and Save on the matrix's
// analysis machines as they are (tests/support/testhost/analysis.sh): a BusyBox-only account with
// /bin/sh, a chrooted one, and Podman as `docker`, rootless and rootful. Through the SDK stdio
// client, the page in Debian's chromium; each row's page is saved as a screenshot.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { randomHex, shellQuote, sshSettings, startStdioClient } from './lib/harness.mjs';
import { startFileServer, waitForDownload } from './lib/input_support.mjs';
import { asAccount as matrixAsAccount, matrixEnv } from './lib/matrix.mjs';
import { recordingOpener } from './lib/viewer_support.mjs';

const ROWS = ['alpine', 'chroot', 'podman', 'podmanroot'];
const shots = join(process.env.BRINDLEX_BUILD_DIR ?? tmpdir(), 'screenshots');
const CONFIG = '# Input reads (required)\nreads: /data/old.fq\n\nthreads: 4  # cores to use\n';
const BODY = `downloaded through the row's docker ${randomHex(8)}\n`;

let m;
let files;
let context;
let profile;

const asAccount = (account, command, input) => matrixAsAccount(m, account, command, input);

function must(account, command, input) {
  const r = asAccount(account, command, input);
  assert.equal(r.code, 0, `${command}\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

before(async () => {
  m = matrixEnv();
  files = await startFileServer((req, res) => {
    if (req.url !== '/files/reads.fq') {
      res.writeHead(404);
      res.end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': Buffer.byteLength(BODY) });
    res.end(BODY);
  });
  mkdirSync(shots, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'brindlex-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 700 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  await files?.close();
});

describe('inputs on analysis machines as they are', { concurrency: 2 }, () => {
  for (const account of ROWS) {
    test(account, async (t) => {
      const home = m[`HOME_${account}`];
      const repo = `${home}/inputs-${randomHex(4)}`;
      const input = `${repo}/pipelines_input`;
      must(account, `mkdir -p ${shellQuote(`${repo}/data`)} ${shellQuote(`${repo}/pipelines/edpipe`)} && ` +
        `printf '@r\\nACGT\\n+\\nIIII\\n' > ${shellQuote(`${repo}/data/sample.fq`)} && ` +
        `cat > ${shellQuote(`${repo}/pipelines/edpipe/config.yaml`)}`, CONFIG);
      const opener = recordingOpener();
      const settings = sshSettings({ HOST: m.HOST, PORT: m.PORT_defaults, ACCOUNT_USER: m[`USER_${account}`], KEY: m.KEY_ed25519 },
        repo);
      const c = await startStdioClient({ settings, env: { PATH: opener.path } });
      try {
        await t.test('prepare_input links a path', async () => {
          const source = `${repo}/data/sample.fq`;
          assert.deepEqual(await c.call('prepare_input', { source, subdir: 'run1' }), {
            text: `Linked: ${input}/run1/sample.fq -> ${source}\nUse as input_dir: ${input}/run1`, isError: false,
          });
          assert.equal(must(account, `readlink ${shellQuote(`${input}/run1/sample.fq`)}`), `${source}\n`);
        });

        await t.test('prepare_input downloads a URL, or says why it cannot', async () => {
          const started = await c.call('prepare_input', { source: `${files.base}/files/reads.fq` });
          assert.equal(started.isError, false, started.text);
          assert.match(started.text, /^Download started in background \(PID: [0-9]+\)\./);
          const done = await waitForDownload(c, 'reads.fq');
          if (account === 'chroot') {
            // No docker inside the chroot: the download fails, and says so.
            assert.equal(done.isError, true, done.text);
            assert.match(done.text, /^Download failed \(exit code: 127\)\.\n\nLog:\n.*docker: not found$/s);
            return;
          }
          assert.deepEqual(done, { text: 'Download completed successfully: reads.fq\n\nLog:\n', isError: false });
          assert.equal(must(account, `cat ${shellQuote(`${input}/reads.fq`)}`), BODY);
        });

        await t.test("a failed download's status shows the last 20 lines of its log", async () => {
          must(account, `mkdir -p ${shellQuote(`${repo}/.brindlex-downloads`)} && cd ${shellQuote(`${repo}/.brindlex-downloads`)} && ` +
            'i=1; while [ $i -le 25 ]; do echo "line $i"; i=$((i + 1)); done > brindlex_dl_old.bin.log && echo 8 > brindlex_dl_old.bin.exit');
          const lines = Array.from({ length: 20 }, (_, i) => `line ${i + 6}`).join('\n');
          assert.deepEqual(await c.call('check_download_status', { filename: 'old.bin' }),
            { text: `Download failed (exit code: 8).\n\nLog:\n${lines}`, isError: true });
        });

        await t.test("the input editor's page and Save", async () => {
          const r = await c.call('configure_input', { image_name: 'edpipe' });
          assert.equal(r.isError, false, r.text);
          const page = await context.newPage();
          try {
            await page.goto(opener.target());
            await page.waitForSelector('#save:not([disabled])', { timeout: 30_000 });
            const keys = await page.$$eval('.row label', (ls) => ls.map((l) => l.textContent));
            assert.deepEqual(keys, ['* reads', 'threads']);
            await page.screenshot({ path: join(shots, `input-row-${account}.png`), fullPage: true });
            // Browse… walks the account's folders down to the file.
            const row = page.locator('.row', { has: page.locator('[data-key="reads"]') });
            await row.getByRole('button', { name: 'Browse…' }).click();
            await page.waitForSelector('#dialog:not([hidden])');
            for (const name of [repo.slice(repo.lastIndexOf('/') + 1), 'data']) {
              const entry = page.locator('#list li.entry', { hasText: name }).first();
              await entry.waitFor({ timeout: 30_000 });
              await entry.click();
            }
            const file = page.locator('#list li.entry', { hasText: 'sample.fq' });
            await file.waitFor({ timeout: 30_000 });
            assert.equal(await page.textContent('#location'), `${repo}/data`);
            assert.equal(await file.locator('.size').textContent(), '15B');
            await page.screenshot({ path: join(shots, `input-row-${account}-browse.png`) });
            await file.click();
            assert.equal(await page.inputValue('[data-key="reads"]'), `${repo}/data/sample.fq`);
            await page.fill('[data-key="threads"]', '8');
            await page.click('#save');
            await page.waitForFunction(() => !['', 'Preparing input…'].includes(document.querySelector('#message').textContent),
              null, { timeout: 60_000 });
            await page.screenshot({ path: join(shots, `input-row-${account}-saved.png`), fullPage: true });
            assert.equal(await page.textContent('#message'), 'Saved. You can close this tab.');
          } finally {
            await page.close();
          }
          assert.equal(must(account, `readlink ${shellQuote(`${input}/sample.fq`)}`), `${repo}/data/sample.fq\n`);
          assert.equal(must(account, `cat ${shellQuote(`${repo}/pipelines/edpipe/config.yaml`)}`),
            CONFIG.replace('reads: /data/old.fq', 'reads: "/input/sample.fq"').replace('threads: 4', 'threads: 8'));
        });
      } finally {
        await c.close();
        opener.remove();
        // The download container may leave root's (or a subordinate uid's) file behind.
        asAccount(account, `chmod -R u+rwX ${shellQuote(repo)} 2>/dev/null; rm -rf ${shellQuote(repo)}`);
      }
    });
  }
});
