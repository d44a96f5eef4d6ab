// The viewer page's built-in views in Debian's chromium, over files on the real test host: VCF,
// BED and GFF tables with their column names and header lines, a TSV table, a log and Markdown as
// text, each paged through "/data" with its row count; images and PDF in the browser's own
// viewer; a plugin that claims an extension still drawing it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { testHost, remoteDir, removeRemoteDir, tempHome, removeHome, sshSettings } from './lib/harness.mjs';
import { launchBrowser, screenshot, startViewerHarness } from './lib/viewer_browser.mjs';
import { putRemote } from './lib/viewer_support.mjs';

const VCF_ROWS = 250;
const vcf = ['##fileformat=VCFv4.2', '##source=brindlex-test',
  ['#CHROM', 'POS', 'ID', 'REF', 'ALT', 'QUAL', 'FILTER', 'INFO', 'FORMAT', 'S1'].join('\t'),
  ...Array.from({ length: VCF_ROWS }, (_, i) => ['chr1', String(1000 + i), `rs${i}`, 'A', 'G', '50', 'PASS', `DP=${i}`, 'GT', '0/1'].join('\t')),
].join('\n') + '\n';
const bed = 'track name=peaks\nbrowser position chr1:1-100\n' +
  Array.from({ length: 5 }, (_, i) => `chr2\t${i * 10}\t${i * 10 + 5}\tpeak${i}\t${i}\t+`).join('\n') + '\n';
const gff = '##gff-version 3\n' + [
  'chr1\tens\tgene\t100\t900\t.\t+\t.\tID=g1;Name=ABC1',
  'chr1\tens\tmRNA\t100\t900\t.\t+\t.\tID=t1;Parent=g1',
  'chr1\tens\texon\t100\t300\t.\t+\t.\tParent=t1',
].join('\n') + '\n';
const tsv = 'gene\tcount\tsample\nABC1\t12\tS1\nXYZ2\t7\tS1\nABC1\t30\tS2\n';
const LOG_LINES = 130;
const log = Array.from({ length: LOG_LINES }, (_, i) => (i === 2 ? 'rule <b>align</b>:\tinput a.fq' : `line ${i + 1}: 5 of 7 steps (71%) done`)).join('\n') + '\n';
const md = '# Summary\n\n- 3 samples\n- all passed\n';
// A 2×2 PNG, and an SVG whose script never runs in an image.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMAAAA0UAQGW9/7nAAAAAElFTkSuQmCC', 'base64');
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60"><rect width="120" height="60" fill="#1a7f8e"/>' +
  '<script>window.parent.__svgRan = 1</script></svg>';
const PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj ' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

describe('built-in views', () => {
  let host, dir, home, harness, browser, page, plugins;
  const errors = [];

  before(async () => {
    host = testHost();
    dir = remoteDir(host, 'viewer-builtin');
    const files = { 'calls.vcf': vcf, 'regions.bed': bed, 'genes.gff3': gff, 'counts.tsv': tsv, 'pipeline.log': log,
      'summary.md': md, 'report.pdf': PDF, 'dot.png': PNG, 'logo.svg': SVG };
    const MIME = { pdf: 'application/pdf', png: 'image/png', svg: 'image/svg+xml' };
    for (const [name, text] of Object.entries(files)) putRemote(host, `${dir}/${name}`, text);
    home = tempHome(sshSettings(host, dir));
    // No plugin at first; the last test installs one for .vcf (the viewer serves plugin files from
    // the folder it started with).
    plugins = mkdtempSync(join(tmpdir(), 'brindlex-noplugins-'));
    harness = startViewerHarness(home);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    // Chromium's PDF viewer asks for /favicon.ico on its own, at a time of its choosing, from a frame
    // the page has no hold on; that 404 is the browser's, not the page's.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(`${m.text()} (${m.location().url})`);
    });
    const shown = await harness.show({
      plugins_dir: plugins,
      remote: Object.entries(files).map(([name, text]) => ({ name, remote_path: `${dir}/${name}`, size: text.length,
        mime: MIME[name.split('.').pop()] ?? 'text/plain' })),
    });
    assert.ok(shown.url, shown.error);
    await page.goto(shown.open);
    await page.locator('.bv-view').waitFor();
  });

  after(async () => {
    await browser?.close();
    await harness?.stop();
    removeHome(home);
    if (plugins) rmSync(plugins, { recursive: true, force: true });
    if (dir) removeRemoteDir(host, dir);
  });

  const info = () => page.locator('.bv-count').innerText();
  const pageLabel = () => page.locator('.bv-page').innerText();
  const headers = () => page.locator('.bv-table thead th').allInnerTexts();
  const cells = (row) => page.locator('.bv-table tbody tr').nth(row).locator('td').allInnerTexts();

  const loaded = () => page.waitForFunction(() => {
    const c = document.querySelector('.bv-count');
    return c && c.textContent !== 'Loading…';
  });

  async function open(name) {
    await page.locator('.file-item', { hasText: name }).click();
    await page.locator('#toolbarTitle', { hasText: name }).waitFor();
    await loaded();
  }

  it('pages a VCF with its column names, header lines and row count', async () => {
    // The first file in name order is on screen at once.
    assert.equal(await page.locator('#toolbarTitle').innerText(), 'calls.vcf');
    await loaded();
    assert.equal(await info(), '250 rows · rows 1–100');
    assert.equal(await pageLabel(), 'Page 1 of 3');
    assert.deepEqual(await headers(), ['#', 'CHROM', 'POS', 'ID', 'REF', 'ALT', 'QUAL', 'FILTER', 'INFO', 'FORMAT', 'S1']);
    assert.deepEqual(await cells(0), ['1', 'chr1', '1000', 'rs0', 'A', 'G', '50', 'PASS', 'DP=0', 'GT', '0/1']);
    assert.equal(await page.locator('.bv-table tbody tr').count(), 100);
    assert.equal(await page.locator('.bv-meta summary').innerText(), 'Header (2 lines)');
    assert.equal(await page.locator('#toolbarActions a.btn').getAttribute('href'), '/file/calls.vcf');
    assert.equal(await page.locator('.bv-prev').isDisabled(), true);
    await screenshot(page, 'viewer-builtin-vcf');

    await page.locator('.bv-next').click();
    await page.locator('.bv-page', { hasText: 'Page 2 of 3' }).waitFor();
    assert.equal(await info(), '250 rows · rows 101–200');
    // Page 0's column names stay for the later pages.
    assert.equal((await headers())[1], 'CHROM');
    assert.deepEqual((await cells(0)).slice(0, 3), ['101', 'chr1', '1100']);
    await page.locator('.bv-next').click();
    await page.locator('.bv-page', { hasText: 'Page 3 of 3' }).waitFor();
    assert.equal(await info(), '250 rows · rows 201–250');
    assert.equal(await page.locator('.bv-table tbody tr').count(), 50);
    assert.equal(await page.locator('.bv-next').isDisabled(), true);
    await screenshot(page, 'viewer-builtin-vcf-last-page');
    await page.locator('.bv-prev').click();
    await page.locator('.bv-page', { hasText: 'Page 2 of 3' }).waitFor();
  });

  it('shows BED, GFF and TSV as tables', async () => {
    await open('regions.bed');
    assert.equal(await info(), '5 rows · rows 1–5');
    assert.equal(await pageLabel(), 'Page 1 of 1');
    // track and browser lines are not rows.
    assert.deepEqual(await headers(), ['#', 'chrom', 'chromStart', 'chromEnd', 'name', 'score', 'strand']);
    assert.deepEqual(await cells(4), ['5', 'chr2', '40', '45', 'peak4', '4', '+']);
    assert.equal(await page.locator('.bv-next').isDisabled(), true);
    await screenshot(page, 'viewer-builtin-bed');

    await open('genes.gff3');
    assert.equal(await info(), '3 rows · rows 1–3');
    assert.deepEqual(await headers(), ['#', 'seqid', 'source', 'type', 'start', 'end', 'score', 'strand', 'phase', 'attributes']);
    assert.deepEqual(await cells(0), ['1', 'chr1', 'ens', 'gene', '100', '900', '.', '+', '.', 'ID=g1;Name=ABC1']);
    await page.locator('.bv-meta summary').click();
    assert.equal(await page.locator('.bv-meta pre').innerText(), '##gff-version 3');
    await screenshot(page, 'viewer-builtin-gff');

    await open('counts.tsv');
    // The first line names the columns and is not counted.
    assert.equal(await info(), '3 rows · rows 1–3');
    assert.deepEqual(await headers(), ['#', 'gene', 'count', 'sample']);
    assert.deepEqual(await cells(2), ['3', 'ABC1', '30', 'S2']);
    await screenshot(page, 'viewer-builtin-tsv');
  });

  it('shows a log and Markdown as text lines, markup as text', async () => {
    await open('pipeline.log');
    assert.equal(await info(), '130 lines · lines 1–100');
    assert.equal(await pageLabel(), 'Page 1 of 2');
    const line = page.locator('.bv-text tr').nth(2).locator('td');
    assert.deepEqual(await line.allTextContents(), ['3', 'rule <b>align</b>:\tinput a.fq']);
    assert.equal(await page.locator('.bv-text b').count(), 0);
    await screenshot(page, 'viewer-builtin-log');
    await page.locator('.bv-next').click();
    await page.locator('.bv-page', { hasText: 'Page 2 of 2' }).waitFor();
    assert.equal(await info(), '130 lines · lines 101–130');
    assert.deepEqual(await page.locator('.bv-text tr').last().locator('td').allTextContents(),
      ['130', 'line 130: 5 of 7 steps (71%) done']);

    await open('summary.md');
    // Blank lines are not rows of the paging.
    assert.equal(await info(), '4 lines · lines 1–3');
    assert.deepEqual(await page.locator('.bv-text .bv-line').allTextContents(), ['# Summary', '- 3 samples', '- all passed']);
    await screenshot(page, 'viewer-builtin-markdown');
  });

  it('hands images and PDF to the browser', async () => {
    await page.locator('.file-item', { hasText: 'dot.png' }).click();
    const img = page.locator('.bv-image img');
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector('.bv-image img')?.complete);
    assert.equal(await img.evaluate((e) => e.naturalWidth), 2);
    assert.equal(await img.getAttribute('src'), '/file/dot.png');
    await page.locator('.file-item', { hasText: 'logo.svg' }).click();
    await page.waitForFunction(() => document.querySelector('.bv-image img[src="/file/logo.svg"]')?.complete);
    assert.equal(await page.locator('.bv-image img').evaluate((e) => e.naturalWidth), 120);
    assert.equal(await page.evaluate(() => window.__svgRan), undefined);
    await screenshot(page, 'viewer-builtin-svg');

    await page.locator('.file-item', { hasText: 'report.pdf' }).click();
    await page.locator('.bv-pdf iframe').waitFor();
    assert.equal(await page.locator('.bv-pdf iframe').getAttribute('src'), '/file/report.pdf');
    const link = page.locator('.bv-open');
    assert.equal(await link.getAttribute('href'), '/file/report.pdf');
    assert.equal(await link.getAttribute('target'), '_blank');
    // The browser gets the PDF itself, as a PDF, outside the sandbox its own viewer refuses to run in.
    const served = await page.evaluate(async () => {
      const r = await fetch('/file/report.pdf');
      return [r.headers.get('content-type'), r.headers.get('x-content-type-options'),
        r.headers.get('content-security-policy'), (await r.text()).slice(0, 8)];
    });
    assert.deepEqual(served, ['application/pdf', 'nosniff', null, '%PDF-1.4']);
    const svg = await page.evaluate(async () => (await fetch('/file/logo.svg')).headers.get('content-security-policy'));
    assert.equal(svg, 'sandbox allow-scripts');
    await screenshot(page, 'viewer-builtin-pdf');
    assert.deepEqual(errors, []);
  });

  it('a plugin that claims .vcf still draws it; the other files keep their built-in view', async () => {
    mkdirSync(join(plugins, 'vcfview'));
    writeFileSync(join(plugins, 'vcfview', 'manifest.json'),
      JSON.stringify({ name: 'vcfview', version: '1.0.0', extensions: ['vcf'], entry: 'index.js' }));
    writeFileSync(join(plugins, 'vcfview', 'index.js'), 'window.BrindlexPlugin = { render(c, url, name) {' +
      ' const p = document.createElement("p"); p.className = "vcf-plugin"; p.textContent = `plugin drew ${name}`;' +
      ' c.appendChild(p); } };\n');
    const shown = await harness.show({
      plugins_dir: plugins,
      remote: [
        { name: 'calls.vcf', remote_path: `${dir}/calls.vcf`, size: vcf.length, mime: 'text/plain' },
        { name: 'regions.bed', remote_path: `${dir}/regions.bed`, size: bed.length, mime: 'text/plain' },
      ],
    });
    assert.ok(shown.url, shown.error);
    await page.goto(shown.open);
    await page.locator('.vcf-plugin').waitFor();
    assert.equal(await page.locator('.vcf-plugin').innerText(), 'plugin drew calls.vcf');
    assert.equal(await page.locator('.bv-view').count(), 0);
    await screenshot(page, 'viewer-builtin-plugin-wins');
    await open('regions.bed');
    assert.equal(await info(), '5 rows · rows 1–5');
    assert.deepEqual(errors, []);
  });
});
