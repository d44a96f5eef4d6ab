// The viewer page in Debian's chromium: entry through the hand-off file, the flat file list with
// index files hidden, a fixture plugin drawing a file through a Range read, the no-preview and
// plugin error views, output browsing on the real test host (folders, parent, a link out of the
// root, names with a quote or a tab, the reference view, a folder of 30,000 files in pages with its
// sub-folder first), the dashboard, and a manifest name that tries to close the page's script; the
// Download button of large remote files, streamed whole with little of them held in the viewer; the
// page state and functions plugins may reach as page globals.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createReadStream, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { testHost, sshRun, shellQuote, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings } from './lib/harness.mjs';
import { FIXTURE_PLUGINS, launchBrowser, screenshot, startViewerHarness } from './lib/viewer_browser.mjs';

const EVIL = '</script><img src=x onerror=window.__pwned=1>';
const FILES = 30000;
const PAGE = 2000;
const fileName = (i) => `n${String(i).padStart(5, '0')}.txt`;
const ALPHA = 'alpha: the first sixty-four bytes of this remote file come through a Range read;' +
  ' the rest stays on the host.\n';

describe('viewer page', () => {
  let host, dir, home, harness, browser, page;

  before(async () => {
    host = testHost();
    dir = remoteDir(host, 'viewer-page');
    const q = shellQuote;
    const setup = [
      `cd ${q(dir)}`,
      `printf '%s' ${q(ALPHA)} > alpha.txt`,
      'mkdir -p out/sub out2',
      'printf inner > out/sub/inner.txt',
      'printf bam > out/x.bam && printf i > out/x.bai && printf ii > out/x.bam.bai',
      'printf h > out/.hidden && ln -s nowhere out/dangling && ln -s ../out2 out/escape',
      'printf secret > out2/secret.txt',
      `printf 'quoted file body' > "out/o'brien.txt"`,
      `printf 'tabbed file body' > "$(printf 'out/tab\\tname.txt')"`,
      'printf cram > out/reads.cram',
    ].join(' && ');
    const r = sshRun(host, setup);
    assert.equal(r.code, 0, r.stderr);
    home = tempHome(sshSettings(host, dir));
    harness = startViewerHarness(home);
    browser = await launchBrowser();
    page = await browser.context.newPage();
  });

  after(async () => {
    await browser?.close();
    await harness?.stop();
    removeHome(home);
    if (dir) removeRemoteDir(host, dir);
  });

  async function sidebarNames() {
    return page.locator('#fileList .file-item .file-name').allTextContents();
  }

  it('opens through the hand-off file and draws the first file with a plugin', async () => {
    const shown = await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      files: [
        { name: 'notes.txt', text: 'kept in memory\n', mime: 'text/plain' },
        { name: 'table.xyz', text: 'a,b\n', mime: 'application/octet-stream' },
        { name: 'odd.brk', text: 'x' },
        { name: 'zz.evil', text: 'x' },
        { name: 'x.bam.bai', text: 'index' },
      ],
      remote: [
        { name: 'alpha.txt', remote_path: `${dir}/alpha.txt`, size: ALPHA.length, mime: 'text/plain' },
        { name: 'READS.CRAM.CRAI', remote_path: `${dir}/alpha.txt`, size: ALPHA.length },
      ],
    });
    assert.ok(shown.url, shown.error);
    // The browser gets the hand-off file; it leads through the one-time code to the page itself.
    assert.ok(!readFileSync(shown.handoff, 'utf8').includes('onerror'));
    await page.goto(`file://${shown.handoff}`);
    await page.waitForURL(`${shown.url}/`);
    await page.locator('.tv-info').waitFor();
    assert.deepEqual(await sidebarNames(), ['alpha.txt', 'notes.txt', 'odd.brk', 'table.xyz', 'zz.evil']);
    assert.equal(await page.title(), 'Brindlex Viewer');
    assert.equal(await page.locator('#toolbarTitle').textContent(), 'alpha.txt');
    assert.equal(await page.locator('.file-item.active .file-name').textContent(), 'alpha.txt');
    assert.equal(await page.locator('.tv-info').textContent(), `206 bytes 0-63/${ALPHA.length}`);
    assert.equal(await page.locator('.tv-body').textContent(), ALPHA.slice(0, 64));
    assert.equal(await page.locator('#toolbarActions a.btn').getAttribute('href'), '/file/alpha.txt');
    // The hostile manifest name is a plain string in the page and shown as text only.
    const names = await page.evaluate(() => PLUGINS.map((p) => p.name));
    assert.ok(names.includes(EVIL), JSON.stringify(names));
    assert.ok((await page.locator('.tv-plugins').textContent()).includes(EVIL));
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'viewer-flat-plugin');

    // The page's own rules for sizes and viewer extensions.
    assert.deepEqual(await page.evaluate(() => [1023, 1024, 1048575, 1048576, 5 * 1073741824].map(formatSize)),
      ['1023 B', '1.0 KB', '1024.0 KB', '1.0 MB', '5120.0 MB']);
    assert.deepEqual(await page.evaluate(() => ['sample.VCF.GZ', 'Makefile', 'a.', 'x.tar.gz', 'r.fq.gz'].map(viewerExt)),
      ['vcf.gz', 'makefile', '', 'gz', 'fq.gz']);

    // A later view reaches an open page when its window gains focus; the file on screen stays.
    await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      files: [{ name: 'later.txt', text: 'later' }],
      remote: [{ name: 'alpha.txt', remote_path: `${dir}/alpha.txt`, size: ALPHA.length, mime: 'text/plain' }],
    });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('.file-item', { hasText: 'later.txt' }).waitFor();
    assert.deepEqual(await sidebarNames(), ['alpha.txt', 'later.txt']);
    assert.equal(await page.locator('.file-item.active .file-name').textContent(), 'alpha.txt');
    assert.equal(await page.locator('.tv-info').textContent(), `206 bytes 0-63/${ALPHA.length}`);
    await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      files: [
        { name: 'notes.txt', text: 'kept in memory\n', mime: 'text/plain' },
        { name: 'table.xyz', text: 'a,b\n', mime: 'application/octet-stream' },
        { name: 'odd.brk', text: 'x' },
        { name: 'zz.evil', text: 'x' },
      ],
    });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('.file-item', { hasText: 'table.xyz' }).waitFor();
  });

  it('shows the no-preview view and plugin errors', async () => {
    await page.locator('.file-item', { hasText: 'table.xyz' }).click();
    const view = page.locator('.message-view');
    await view.waitFor();
    assert.equal(await view.locator('.message-title').textContent(), 'table.xyz');
    assert.equal(await view.locator('.message-text').textContent(),
      'No viewer plugin installed for .xyz files.Install a plugin from the Plugins tab in the Brindlex desktop app.');
    assert.equal(await view.locator('.message-text b').textContent(), 'Plugins');
    assert.equal(await view.locator('.message-text br').count(), 1);
    assert.equal(await view.locator('a.btn').getAttribute('href'), '/file/table.xyz');
    await screenshot(page, 'viewer-no-preview');

    await page.locator('.file-item', { hasText: 'odd.brk' }).click();
    await page.locator('.message-view.error').waitFor();
    assert.equal(await page.locator('.message-view.error .message-text').textContent(),
      'Plugin does not export BrindlexPlugin.render()');
    await page.locator('.file-item', { hasText: 'zz.evil' }).click();
    await page.locator('.message-view.error .message-text', { hasText: 'Failed to load plugin JS' }).waitFor();
    assert.equal(await page.locator('.message-view.error .message-title').textContent(), 'Plugin Error');
    await screenshot(page, 'viewer-plugin-error');
  });

  it('browses the output directory on the host', async () => {
    const shown = await harness.show({ plugins_dir: FIXTURE_PLUGINS, browse_root: `${dir}/out` });
    assert.ok(shown.url, shown.error);
    await page.goto(shown.open);
    await page.locator('.breadcrumb').waitFor();
    assert.equal(await page.locator('.breadcrumb').textContent(), '\u{1F4C2} /');
    // Folders first; hidden, dangling and index entries are not shown; a name keeps its tab.
    assert.deepEqual(await sidebarNames(), ['escape', 'sub', "o'brien.txt", 'reads.cram', 'tab\tname.txt', 'x.bam']);
    assert.equal(await page.locator('.placeholder').textContent(), 'Select a file from the sidebar');
    await screenshot(page, 'viewer-browse-root');

    await page.locator('.file-item', { hasText: 'sub' }).click();
    await page.locator('.breadcrumb', { hasText: '/sub' }).waitFor();
    assert.deepEqual(await sidebarNames(), ['.. (parent folder)', 'inner.txt']);
    await screenshot(page, 'viewer-browse-sub');
    // A refresh inside a folder asks for that folder again.
    const relisted = page.waitForResponse((r) => r.url().includes('/api/browse?dir=') && r.url().endsWith('%2Fsub'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await relisted;
    assert.deepEqual(await sidebarNames(), ['.. (parent folder)', 'inner.txt']);
    assert.equal(await page.locator('.breadcrumb').textContent(), '\u{1F4C2} /sub');
    await page.locator('.file-item', { hasText: '.. (parent folder)' }).click();
    await page.locator('.file-item', { hasText: 'escape' }).waitFor();
    assert.equal(await page.locator('.breadcrumb').textContent(), '\u{1F4C2} /');

    // A link out of the root is listed but cannot be entered.
    const alerted = new Promise((resolve) => page.once('dialog', async (d) => {
      resolve(d.message());
      await d.accept();
    }));
    await page.locator('.file-item', { hasText: 'escape' }).click();
    assert.equal(await alerted, 'Path is outside the allowed output directory');
    assert.equal(await page.locator('.breadcrumb').textContent(), '\u{1F4C2} /');
    await screenshot(page, 'viewer-browse-outside');

    // Opening registers the file; the plugin reads it like any remote file.
    await page.locator('.file-item', { hasText: "o'brien.txt" }).click();
    await page.locator('.tv-info').waitFor();
    assert.equal(await page.locator('.tv-info').textContent(), '206 bytes 0-15/16');
    assert.equal(await page.locator('.tv-body').textContent(), 'quoted file body');
    assert.equal(await page.locator('.file-item.active .file-name').textContent(), "o'brien.txt");
    await screenshot(page, 'viewer-browse-open');
    await page.locator('.file-item', { hasText: 'tab' }).click();
    await page.locator('.tv-body', { hasText: 'tabbed file body' }).waitFor();
    assert.equal(await page.locator('#toolbarTitle').textContent(), 'tab\tname.txt');

    // Without a reference genome a CRAM file is dimmed and explains why.
    const cram = page.locator('.file-item', { hasText: 'reads.cram' });
    assert.ok((await cram.getAttribute('class')).includes('dimmed'));
    await cram.click();
    await page.locator('.message-title', { hasText: 'Reference genome required' }).waitFor();
    assert.equal(await page.locator('#toolbarActions').textContent(), '');
    await screenshot(page, 'viewer-reference');
  });

  const label = () => page.locator('#browsePager .pager-label').textContent();
  const more = () => page.locator('#browsePager .browse-more').textContent();
  // Moves one page on and waits until that page is drawn.
  async function step(button, to) {
    await page.locator(`#browsePager .${button}`).click();
    await page.locator('#browsePager .pager-label', { hasText: `Page ${to} of ` }).waitFor();
  }

  // 30,000 files and a sub-folder that sorts after them, made on the host in one loop of its own;
  // two files get sizes to show.
  let bigView;
  it('lists a large folder\'s sub-folder first and reaches every file page by page', async () => {
    const big = `${dir}/big`;
    const r = sshRun(host, `mkdir -p ${shellQuote(big)}/zz-results && cd ${shellQuote(big)} && ` +
      `seq -f 'n%05g.txt' ${FILES} | xargs touch && printf 'results' > zz-results/summary.txt && ` +
      `printf 12345 > n00007.txt && head -c 2048 /dev/zero > n29999.txt`);
    assert.equal(r.code, 0, r.stderr);
    bigView = await harness.show({ plugins_dir: FIXTURE_PLUGINS, browse_root: big });
    assert.ok(bigView.url, bigView.error);
    await page.goto(bigView.open);
    await page.locator('#browsePager .pager-label').waitFor();

    const total = FILES + 1;
    const pages = Math.ceil(total / PAGE);
    // Page 1: the folder that sorts last by name is there, ahead of the first 1999 files.
    const first = await sidebarNames();
    assert.equal(first.length, PAGE);
    assert.deepEqual(first.slice(0, 3), ['zz-results', fileName(1), fileName(2)]);
    assert.equal(first.at(-1), fileName(PAGE - 1));
    assert.equal(await label(), `Page 1 of ${pages}`);
    assert.equal(await more(), `${total - PAGE} more entries not shown`);
    assert.equal(await page.locator('#browsePager .pager-prev').isDisabled(), true);
    assert.equal(await page.locator('.file-item', { hasText: fileName(7) }).locator('.file-size').textContent(), '5 B');
    await screenshot(page, 'viewer-browse-large-first');

    const seen = new Set(first);
    for (let at = 2; at <= pages; at++) {
      await step('pager-next', at);
      const listed = await sidebarNames();
      const expected = Math.min(PAGE, total - (at - 1) * PAGE);
      assert.equal(listed.length, expected, `page ${at}`);
      assert.equal(await more(), `${total - expected} other entries not shown`, `page ${at}`);
      for (const n of listed) {
        assert.ok(!seen.has(n), `${n} listed twice`);
        seen.add(n);
      }
      if (at === 8) {
        // The list starts at the top of the new page.
        assert.equal(await page.locator('#fileList').evaluate((e) => e.scrollTop), 0);
        await screenshot(page, 'viewer-browse-large-middle');
      }
    }
    const expected = new Set(['zz-results', ...Array.from({ length: FILES }, (_, i) => fileName(i + 1))]);
    assert.equal(seen.size, expected.size);
    assert.deepEqual([...expected].filter((n) => !seen.has(n)), []);
    // The last page: one file, the pager's Next is off.
    assert.deepEqual(await sidebarNames(), [fileName(FILES)]);
    assert.equal(await label(), `Page ${pages} of ${pages}`);
    assert.equal(await page.locator('#browsePager .pager-next').isDisabled(), true);
    await screenshot(page, 'viewer-browse-large-last');

    // Back one page, and a refresh (the window regains focus) keeps the page on screen.
    await step('pager-prev', pages - 1);
    assert.equal((await sidebarNames()).at(-1), fileName(FILES - 1));
    const relisted = page.waitForResponse((r) => r.url().includes('/api/browse?dir=') && r.url().endsWith(`&page=${pages - 2}`));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await relisted;
    assert.equal(await label(), `Page ${pages - 1} of ${pages}`);
    const sized = page.locator('.file-item', { hasText: fileName(29999) });
    assert.equal(await sized.locator('.file-size').textContent(), '2.0 KB');
    // A file on a later page opens like any other.
    await sized.click();
    await page.locator('.file-item.active .file-name', { hasText: fileName(29999) }).waitFor();
    assert.equal(await page.locator('#toolbarTitle').textContent(), fileName(29999));
  });

  it('opens the large folder\'s sub-folder from its first page, where the pager goes away', async () => {
    await page.goto(bigView.open);
    await page.locator('#browsePager .pager-label', { hasText: 'Page 1 of ' }).waitFor();
    await page.locator('.file-item', { hasText: 'zz-results' }).click();
    await page.locator('.breadcrumb', { hasText: '/zz-results' }).waitFor();
    assert.deepEqual(await sidebarNames(), ['.. (parent folder)', 'summary.txt']);
    assert.equal(await page.locator('#browsePager').isHidden(), true);
    await screenshot(page, 'viewer-browse-large-subfolder');
    // The parent comes back at its first page.
    await page.locator('.file-item', { hasText: '.. (parent folder)' }).click();
    await page.locator('#browsePager .pager-label', { hasText: 'Page 1 of ' }).waitFor();
    assert.equal((await sidebarNames())[0], 'zz-results');
  });

  it('shows a pipeline dashboard in place of the file list', async () => {
    const shown = await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      pipeline_viewer: 'dash',
      files: [{ name: 'summary.txt', text: 'done' }, { name: 'counts.csv', text: 'a,1' }],
    });
    await page.goto(shown.open);
    await page.locator('.dash-files li').nth(1).waitFor();
    assert.equal(await page.locator('.dash-title').textContent(), 'Dashboard dash (/file/dash)');
    assert.deepEqual(await page.locator('.dash-files li').allTextContents(),
      ['counts.csv (3 bytes)', 'summary.txt (4 bytes)']);
    assert.equal(await page.locator('#sidebar').isVisible(), false);
    assert.equal(await page.locator('#toolbar').isVisible(), false);
    await screenshot(page, 'viewer-dashboard');
  });

  it('downloads a large remote file whole through the Download button, holding little of it', async () => {
    const MB12 = 12_000_000;
    const MIB256 = 256 * 1024 * 1024;
    const made = sshRun(host, `cd ${shellQuote(dir)} && head -c ${MB12} /dev/urandom > twelve.bin && ` +
      `head -c ${MIB256} /dev/urandom > big.bin && sha256sum twelve.bin big.bin`);
    assert.equal(made.code, 0, made.stderr);
    const remoteSum = Object.fromEntries(made.stdout.trim().split('\n').map((l) => l.split(/\s+/).reverse()));
    const shown = await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      remote: [
        { name: 'big.bin', remote_path: `${dir}/big.bin`, size: MIB256, mime: 'application/octet-stream' },
        { name: 'twelve.bin', remote_path: `${dir}/twelve.bin`, size: MB12, mime: 'application/octet-stream' },
      ],
    });
    await page.goto(shown.open);
    await page.waitForURL(`${shown.url}/`);
    const rssKiB = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${shown.pid}/status`, 'utf8'))[1]);
    const sha256 = (file) => new Promise((resolve, reject) => {
      const hash = createHash('sha256');
      createReadStream(file).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
    });
    async function download(name) {
      await page.locator('.file-item', { hasText: name }).click();
      await page.locator('.message-title', { hasText: name }).waitFor();
      const started = page.waitForEvent('download');
      await page.locator('.message-view a.btn').click();
      const file = await started;
      assert.equal(file.suggestedFilename(), name);
      const saved = await file.path();
      assert.equal(await file.failure(), null);
      return saved;
    }
    const twelve = await download('twelve.bin');
    assert.equal(readFileSync(twelve).length, MB12);
    assert.equal(await sha256(twelve), remoteSum['twelve.bin']);
    await screenshot(page, 'viewer-download');
    // The kernel's peak of the viewer's resident memory, reset to what it holds now.
    writeFileSync(`/proc/${shown.pid}/clear_refs`, '5');
    const before = rssKiB('VmRSS');
    const big = await download('big.bin');
    const grown = (rssKiB('VmHWM') - before) * 1024;
    assert.equal(await sha256(big), remoteSum['big.bin']);
    assert.ok(grown < 40_000_000, `the viewer grew by ${(grown / 1e6).toFixed(1)} MB for a 256 MiB download`);
  });

  it('runs a result file opened on its own in a sandbox without the viewer\'s cookie', async () => {
    // What a hostile report would try: read the file list, save the input sheet.
    const probe = `(async () => {
      const out = { origin: self.origin };
      try { const r = await fetch('/api/files', { credentials: 'include' }); out.files = r.status + ' ' + await r.text(); }
      catch (e) { out.files = 'refused'; }
      for (const [key, type] of [['save', 'text/plain'], ['saveJson', 'application/json']]) {
        try {
          const r = await fetch('/api/input/save', { method: 'POST', credentials: 'include', headers: { 'Content-Type': type }, body: '{}' });
          out[key] = r.status;
        } catch (e) { out[key] = 'refused'; }
      }
      try { out.cookie = document.cookie; } catch (e) { out.cookie = 'refused'; }
      window.__probe = out;
    })();`;
    const shown = await harness.show({
      plugins_dir: FIXTURE_PLUGINS,
      files: [
        { name: 'report.html', text: `<!doctype html><title>report</title><script>${probe}</script>`, mime: 'text/html' },
        { name: 'plot.svg', text: `<svg xmlns="http://www.w3.org/2000/svg"><script>${probe}</script></svg>`, mime: 'image/svg+xml' },
      ],
      remote: [{ name: 'alpha.txt', remote_path: `${dir}/alpha.txt`, size: ALPHA.length, mime: 'text/plain' }],
    });
    await page.goto(shown.open);
    await page.waitForURL(`${shown.url}/`);
    // The page's own plugin still reads the bytes with a Range request.
    await page.locator('.tv-info').waitFor();
    assert.equal(await page.locator('.tv-info').textContent(), `206 bytes 0-63/${ALPHA.length}`);
    // The browser holds the cookie: the same request from the page itself succeeds.
    assert.equal(await page.evaluate(async () => (await fetch('/api/files')).status), 200);
    for (const name of ['report.html', 'plot.svg']) {
      await page.goto(`${shown.url}/file/${name}`);
      await page.waitForFunction(() => window.__probe !== undefined);
      const probed = await page.evaluate(() => window.__probe);
      assert.deepEqual(probed, { origin: 'null', files: 'refused', save: 'refused', saveJson: 'refused', cookie: 'refused' }, name);
    }
  });

  // Plugins run in the page as classic scripts and may read its state and call its named functions.
  it('keeps the page state and its named functions as page globals that follow the page', async () => {
    const shown = await harness.show({
      files: [{ name: 'a.xyz', text: 'a' }, { name: 'b.xyz', text: 'bb' }, { name: 'a.xyz.bai', text: 'i' }],
    });
    await page.goto(`file://${shown.handoff}`);
    await page.locator('.message-title', { hasText: 'a.xyz' }).waitFor();
    const functions = ['selectFile', 'findPlugin', 'viewerExt', 'formatSize', 'loadFiles', 'renderPluginViewer',
      'renderNoPreview', 'showReferenceNeeded', 'renderPipelineDashboard'];
    const state = () => page.evaluate((names) => ({
      files: FILES.map((f) => f.name),
      currentFile,
      reference: REFERENCE,
      browse: BROWSE,
      indexExts,
      loadedPlugins,
      pluginInstances,
      plugins: PLUGINS,
      pipelineViewer: PIPELINE_VIEWER,
      notFunctions: names.filter((n) => typeof window[n] !== 'function'),
    }), functions);
    assert.deepEqual(await state(), {
      files: ['a.xyz', 'b.xyz'], currentFile: 'a.xyz', reference: null, browse: null,
      indexExts: ['bai', 'crai', 'fai', 'tbi', 'csi', 'idx'], loadedPlugins: {}, pluginInstances: {},
      plugins: [], pipelineViewer: null, notFunctions: [],
    });

    await page.evaluate(() => selectFile('b.xyz'));
    await page.locator('.message-title', { hasText: 'b.xyz' }).waitFor();
    assert.equal(await page.locator('.file-item.active .file-name').textContent(), 'b.xyz');
    assert.equal((await state()).currentFile, 'b.xyz');
  });
});
