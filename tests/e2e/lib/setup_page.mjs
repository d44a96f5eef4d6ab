// The setup page in Debian's chromium with a stand-in for the window's command bridge: the page
// files are answered as the window answers them (with its content security policy), and every
// command the page sends is answered by a function of the test and recorded.
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { join, extname, normalize, dirname } from 'node:path';
import { chromium } from 'playwright-core';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const CSP = "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'";

export function frontendDir() {
  return join(process.env.BRINDLEX_SOURCE_DIR, 'frontend');
}

// The files the build makes for the page (the set-up script's address and digest).
export function generatedFrontendDir() {
  return join(process.env.BRINDLEX_BUILD_DIR, 'generated', 'frontend');
}

// The files are answered inside the browser, as the window answers its own URI scheme: no socket
// is opened, so a request cannot fail with net::ERR_NETWORK_CHANGED when other tests add network
// interfaces (containers, namespaces) while a page loads.
export function serveFrontend() {
  const roots = [frontendDir(), generatedFrontendDir()];
  const url = 'http://setup.localhost';
  const answer = async (route) => {
    let path = decodeURIComponent(new URL(route.request().url()).pathname);
    if (path === '/' || path === '') path = '/index.html';
    const found = roots.map((root) => normalize(join(root, path))).find((file, i) => file.startsWith(roots[i]) && existsSync(file));
    const target = found ?? join(roots[0], 'index.html');
    await route.fulfill({ status: 200, body: readFileSync(target),
      headers: { 'Content-Type': TYPES[extname(target)] ?? 'text/html', 'Content-Security-Policy': CSP } });
  };
  return { url, serve: (context) => context.route(`${url}/**`, answer) };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

// Defaults for every command a page may send at load; a test overrides the ones it cares about.
export function defaultHandlers() {
  return {
    get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '',
      repo_path: '', connection_type: 'ssh', cloud_provider: '' }),
    aws_get_config: () => ({ access_key: '', region: '', bucket: '', user_name: '', has_credentials: false }),
    aws_vm_status: () => ({ provisioned: false, instance_id: '', host: '' }),
    get_github_username: () => null,
    get_github_repo: () => 'brindlex-hub',
    get_per_pipeline_repo: () => false,
    'plugin:event|listen': () => 1,
    'plugin:event|unlisten': () => null,
    'plugin:shell|open': () => null,
    save_ssh_config: () => null,
    test_ssh_connection: () => ({ ok: true }),
    pick_key_file: () => null,
    register_mcp: () => ['Claude Desktop'],
    move_to_tray: () => null,
  };
}

// A page of `site` (what serveFrontend gives) with the stand-in bridge. `handlers` maps command names to functions of the arguments
// that return the value, or throw (a text) for an error answer. Returns {page, calls, handlers}.
export async function openPage(browser, site, handlers = {}, { clock = true, viewport = { width: 900, height: 700 } } = {}) {
  const context = await browser.newContext({ viewport });
  await site.serve(context);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url });
  const page = await context.newPage();
  const all = { ...defaultHandlers(), ...handlers };
  const calls = [];
  page.on('pageerror', (e) => calls.push({ cmd: '<pageerror>', args: String(e) }));
  // A content security policy violation shows as a console error.
  page.on('console', (m) => { if (m.type() === 'error') calls.push({ cmd: '<console>', args: m.text() }); });
  await page.exposeFunction('__brindlexBridge', async (msg) => {
    calls.push(msg);
    const fn = all[msg.cmd];
    if (!fn) return { ok: false, error: `Command ${msg.cmd} not found` };
    try {
      const value = await fn(msg.args ?? {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { brindlex: { postMessage: (m) => window.__brindlexBridge(m) } } };
  });
  if (clock) {
    // Time stands still unless a test moves it, so a slow machine cannot fire a timer early.
    const start = new Date('2026-01-05T09:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(site.url);
  await page.waitForSelector('body[data-loaded="true"]');
  return { page, context, calls, handlers: all };
}

export function callsOf(calls, cmd) {
  return calls.filter((c) => c.cmd === cmd);
}

// Sends a window event as the shell does.
export function emitEvent(page, event, payload) {
  return page.evaluate(([event, payload]) => {
    window.dispatchEvent(new CustomEvent('brindlex:event', { detail: { event, payload } }));
  }, [event, payload]);
}

export function shotPath(name) {
  const dir = join(process.env.BRINDLEX_BUILD_DIR, 'screenshots');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}


export { dirname };
