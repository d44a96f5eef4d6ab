// The Advanced and Plugins dialogs of the setup page, in chromium with a stand-in bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveFrontend, launchBrowser, openPage, callsOf, shotPath } from './lib/setup_page.mjs';

const server = serveFrontend();
let chrome;
before(async () => {
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
});

const open = (handlers, opts) => openPage(chrome.browser, server, handlers, opts);
const toast = (page) => page.locator('.toast-text').innerText();

test('Advanced: status rows, port rules, rotation and the registry address', async () => {
  let status = { url: 'http://127.0.0.1:47823/mcp', token: 'tok-1', bound_port: 47823, configured_port: 47823 };
  const { page, calls, context } = await open({
    get_mcp_status: () => status,
    set_mcp_port: ({ port }) => { status = { ...status, configured_port: port, bound_port: port + 1, url: `http://127.0.0.1:${port + 1}/mcp` }; return null; },
    rotate_mcp_token: () => { status = { ...status, token: 'tok-2' }; return 'tok-2'; },
    get_registry_url: () => 'https://hub.brindlex.org',
    get_mcp_clients: () => [
      { name: 'Claude Desktop', config_path: '/home/u/.config/Claude/claude_desktop_config.json', found: true, registered: true },
      { name: 'Gemini CLI', config_path: '/home/u/.gemini/settings.json', found: false, registered: false },
      { name: 'Codex CLI', config_path: '/home/u/.codex/config.toml', found: false, registered: false },
      { name: 'Claude Code', config_path: '/home/u/.claude.json', found: true, registered: false },
      { name: 'Cursor', config_path: '/home/u/.cursor/mcp.json', found: true, registered: true },
    ],
    set_registry_url: ({ url }) => { if (url.startsWith('http://')) throw 'The registry address must start with https:// (http:// only for 127.0.0.1 or localhost).'; return null; },
  });
  try {
    await page.getByRole('button', { name: 'Advanced' }).click();
    const dialog = page.getByRole('dialog', { name: 'Advanced' });
    await dialog.locator('.scroll-box').first().waitFor();
    assert.deepEqual(callsOf(calls, 'get_mcp_status').length, 1);
    assert.equal(await dialog.locator('.scroll-box').first().innerText(), 'http://127.0.0.1:47823/mcp');
    assert.equal(await dialog.locator('.scroll-box').nth(1).innerText(), '●●●●●●●●●●●●');
    assert.equal(await dialog.getByRole('spinbutton').inputValue(), '47823');
    await page.waitForFunction(() => document.querySelectorAll('.row input')[1]?.value === 'https://hub.brindlex.org');
    // Every application with its state and its file, for adding Brindlex by hand.
    await dialog.locator('.client').nth(4).waitFor();
    assert.deepEqual(await dialog.locator('.client').allInnerTexts().then((t) => t.map((l) => l.split(/\s*\n\s*|\t/).filter(Boolean))), [
      ['Claude Desktop', 'registered', '/home/u/.config/Claude/claude_desktop_config.json'],
      ['Gemini CLI', 'not found', '/home/u/.gemini/settings.json'],
      ['Codex CLI', 'not found', '/home/u/.codex/config.toml'],
      ['Claude Code', 'found, not registered', '/home/u/.claude.json'],
      ['Cursor', 'registered', '/home/u/.cursor/mcp.json'],
    ]);
    assert.match(await dialog.locator('p.muted').first().innerText(), /Claude Desktop, Claude Code, Cursor, Codex CLI, and Gemini CLI/);
    await page.screenshot({ path: shotPath('setup_advanced.png') });

    for (const bad of ['', '80', '1023', '70000']) {
      await dialog.getByRole('spinbutton').fill(bad);
      await dialog.getByRole('button', { name: 'Apply' }).click();
      assert.equal(await toast(page), 'Port must be between 1024 and 65535.', bad);
    }
    assert.equal(callsOf(calls, 'set_mcp_port').length, 0);
    await dialog.getByRole('spinbutton').fill('1024');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('MCP server now'));
    assert.equal(await toast(page), 'MCP server now on port 1024. Restart your AI apps.');
    assert.deepEqual(callsOf(calls, 'set_mcp_port')[0].args, { port: 1024 });
    assert.equal(await dialog.locator('.scroll-box').first().innerText(), 'http://127.0.0.1:1025/mcp');

    // Rotate asks first; Cancel calls nothing.
    page.once('dialog', (d) => d.dismiss());
    await dialog.getByRole('button', { name: 'Rotate' }).click();
    assert.equal(callsOf(calls, 'rotate_mcp_token').length, 0);
    page.once('dialog', (d) => { assert.equal(d.message(), 'Rotate the MCP token? AI app registrations will be re-pushed.'); d.accept(); });
    await dialog.getByRole('button', { name: 'Rotate' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('Token rotated'));
    await dialog.getByRole('button', { name: 'Copy' }).nth(1).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'Token copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'tok-2');

    const url = dialog.getByPlaceholder('https://hub.brindlex.org');
    await url.fill('   ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    assert.equal(await toast(page), 'Registry URL cannot be empty.');
    await url.fill('  https://hub.example.org  ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'Registry URL saved.');
    assert.equal(callsOf(calls, 'set_registry_url')[0].args.url, 'https://hub.example.org');
    await url.fill('http://hub.example.org');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('Error: '));
    assert.equal(await toast(page), 'Error: The registry address must start with https:// (http:// only for 127.0.0.1 or localhost).');

    // Clicks inside keep it open; the backdrop and the close button close it.
    await dialog.locator('h3').first().click();
    assert.equal(await page.getByRole('dialog').count(), 1);
    await page.mouse.click(5, 400);
    assert.equal(await page.getByRole('dialog').count(), 0);
  } finally {
    await context.close();
  }

  // Opened while the daemon is binding: "starting" and no rows.
  const starting = await open({ get_mcp_status: () => null, get_registry_url: () => { throw 'x'; } });
  try {
    await starting.page.getByRole('button', { name: 'Advanced' }).click();
    await starting.page.getByText('MCP server is starting…').waitFor();
    assert.equal(await starting.page.getByRole('button', { name: 'Apply' }).count(), 0);
  } finally {
    await starting.context.close();
  }
});

test('version comparison and the merged plugin list', async () => {
  const { page, context } = await open();
  try {
    const results = await page.evaluate(async () => {
      const v = await import('/versions.js');
      const pairs = [['1.2', '1.10'], ['1.0', '1.0.0'], ['2.0', '1.9'], ['v1.0', '2.0'], ['1.x', '1.y'], ['1.0.0-beta', '1.0.0'],
        ['1.2.x', '1.3'], [' 1.5', '1.4'], ['1', '1.0.1']];
      const merged = v.mergePlugins(
        [{ name: 'vcf-viewer', version: '1.10', description: '' }, { name: 'bed-viewer', version: '', description: 'BED' },
          { name: 'vcf-viewer', version: '1.11', description: 'VCF tables' }],
        [{ name: 'vcf-viewer', version: '1.2', description: 'local', extensions: ['vcf', 'vcf.gz'] },
          { name: 'alpha-local', version: '0.1', description: '', extensions: ['txt'] }]);
      return {
        cmp: pairs.map(([a, b]) => v.compareVersions(a, b)),
        merged: merged.map((e) => [e.name, e.installed, e.latest, e.description, e.extensions.join(','), v.offersUpdate(e)]),
        search: v.filterPlugins(merged, '  VCF ').map((e) => e.name),
        blank: v.filterPlugins(merged, '   ').length,
        ext: v.filterPlugins(merged, 'txt').map((e) => e.name),
      };
    });
    assert.deepEqual(results.cmp, [-1, 0, 1, 0, 0, 0, -1, 1, -1]);
    assert.deepEqual(results.merged, [
      ['alpha-local', '0.1', null, '', 'txt', false],
      ['bed-viewer', null, null, 'BED', '', false],
      ['vcf-viewer', '1.2', '1.11', 'VCF tables', 'vcf,vcf.gz', true],
    ]);
    assert.deepEqual(results.search, ['vcf-viewer']);
    assert.equal(results.blank, 3);
    assert.deepEqual(results.ext, ['alpha-local']);
  } finally {
    await context.close();
  }
});

test('Plugins: cards, install, update, uninstall, search and an unreachable registry', async () => {
  let registryDown = false;
  const { page, calls, context } = await open({
    list_installed_plugins: () => [
      { name: 'vcf-viewer', version: '1.2', description: 'Variant tables', author: '', extensions: ['vcf', 'vcf.gz'] },
      { name: 'local-only', version: '0.3', description: 'Made here', author: '', extensions: ['xyz'] },
      { name: 'csv-viewer', version: '2.0', description: '', author: '', extensions: ['csv'] },
    ],
    list_registry_plugins: () => {
      if (registryDown) throw 'Registry returned HTTP 503 Service Unavailable';
      return [
        { name: 'vcf-viewer', version: '1.10', description: '', author: 'a', github_url: 'https://github.com/o/r' },
        { name: 'bam-viewer', version: '0.9', description: 'Alignments', author: 'a', github_url: 'https://github.com/o/r' },
        { name: 'csv-viewer', version: '2.0', description: 'Tables', author: 'a', github_url: 'https://github.com/o/r' },
      ];
    },
    install_plugin: ({ pluginName }) => ({ name: pluginName, version: '0.9', extensions: ['bam'], location: '/p' }),
    update_plugin: () => { throw 'Failed to download manifest.json: HTTP 404 Not Found'; },
    uninstall_plugin: () => null,
  });
  try {
    await page.getByRole('button', { name: 'Plugins' }).click();
    const dialog = page.getByRole('dialog', { name: 'Plugins' });
    await dialog.locator('.plugin-card').first().waitFor();
    const cards = dialog.locator('.plugin-card');
    assert.deepEqual(await cards.locator('.plugin-title strong').allInnerTexts(), ['bam-viewer', 'csv-viewer', 'local-only', 'vcf-viewer']);
    const buttonsOf = (i) => cards.nth(i).locator('button').allInnerTexts();
    assert.deepEqual(await buttonsOf(0), ['Install']);
    assert.deepEqual(await buttonsOf(1), ['Uninstall']);
    assert.deepEqual(await buttonsOf(2), ['Uninstall']);
    assert.deepEqual(await buttonsOf(3), ['Update', 'Uninstall']);
    assert.equal(await cards.nth(3).locator('.badge-update').innerText(), 'UPDATE 1.10');
    assert.equal(await cards.nth(3).locator('.plugin-ext').innerText(), '.vcf, .vcf.gz');
    assert.equal(await cards.nth(1).locator('.plugin-desc').innerText(), 'Tables');
    await page.screenshot({ path: shotPath('setup_plugins.png') });

    await cards.nth(0).getByRole('button', { name: 'Install' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('Installed'));
    assert.equal(await toast(page), 'Installed bam-viewer v0.9.');
    assert.deepEqual(await buttonsOf(0), ['Uninstall']);
    assert.equal(callsOf(calls, 'install_plugin')[0].args.pluginName, 'bam-viewer');

    await cards.nth(3).getByRole('button', { name: 'Update' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('Update failed'));
    assert.equal(await toast(page), 'Update failed: Failed to download manifest.json: HTTP 404 Not Found');

    // Uninstalling a registry plugin keeps its card; a local-only one disappears.
    await cards.nth(1).getByRole('button', { name: 'Uninstall' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'Uninstalled csv-viewer.');
    assert.deepEqual(await buttonsOf(1), ['Install']);
    await cards.nth(2).getByRole('button', { name: 'Uninstall' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'Uninstalled local-only.');
    assert.deepEqual(await cards.locator('.plugin-title strong').allInnerTexts(), ['bam-viewer', 'csv-viewer', 'vcf-viewer']);

    const search = dialog.getByPlaceholder('Search plugins…');
    await search.fill('GZ');
    assert.deepEqual(await cards.locator('.plugin-title strong').allInnerTexts(), ['vcf-viewer']);
    await search.fill('nothing-like-this');
    assert.equal(await dialog.locator('.plugin-list').innerText(), 'No plugins match your search.');
    await search.fill('');

    registryDown = true;
    await dialog.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith("Couldn't reach"));
    assert.equal(await toast(page), "Couldn't reach the plugin registry: Registry returned HTTP 503 Service Unavailable");
    assert.deepEqual(await cards.locator('.plugin-title strong').allInnerTexts(), ['csv-viewer', 'local-only', 'vcf-viewer']);
    assert.deepEqual(await buttonsOf(2), ['Uninstall']);

    // Neither the backdrop nor a key closes it; the close button does.
    await page.mouse.click(5, 400);
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0);
  } finally {
    await context.close();
  }

  const empty = await open({ list_installed_plugins: () => [], list_registry_plugins: () => [] });
  try {
    await empty.page.getByRole('button', { name: 'Plugins' }).click();
    await empty.page.getByText('No plugins available yet.').waitFor();
  } finally {
    await empty.context.close();
  }
});
