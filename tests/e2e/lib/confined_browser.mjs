// Real browsers opened the way the product opens a page, under a simulated confinement: a
// stand-in xdg-open first on the server's PATH (lib/confined_open.mjs) starts Debian's chromium or
// firefox-esr on the file it is handed, through bubblewrap with the file-system view of a snap or a
// Flatpak. The test then reaches that browser over its debugging port.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';
import { SCREENSHOTS } from './viewer_browser.mjs';

const STAND_IN = join(dirname(fileURLToPath(import.meta.url)), 'confined_open.mjs');

// Polls `probe` until it gives a value; fails with `what` after `ms`.
async function until(probe, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out: ${what}`);
    await sleep(100);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The opener. use({browser, view}) chooses what the next openings start: browser 'chromium' or
// 'firefox', view 'snap', 'flatpak', 'none' (unconfined) or 'record' (no browser at all).
export function confinedOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-confined-'));
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nexec '${process.execPath}' '${STAND_IN}' '${dir}' "$@"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const log = join(dir, 'opened');
  const opened = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  const startedPids = () => readdirSync(dir).filter((f) => /^browser-\d+\.json$/.test(f))
    .map((f) => JSON.parse(readFileSync(join(dir, f), 'utf8')).pid).filter((p) => p && !ended.has(p));
  // Ended already: never signalled again, its number may belong to another process by now.
  const ended = new Set();
  const drivers = new Map();
  const runningFile = join(dir, 'running.json');
  const opener = {
    path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    opened,
    use(config) { writeFileSync(join(dir, 'config.json'), JSON.stringify(config)); },
    // The code the n-th hand-off page carried (the last one by default), from the opener's copy.
    code(n = opened().length - 1) {
      const m = /url=[^"]*[?&]code=([A-Za-z0-9_-]+)"/.exec(readFileSync(`${log}.${n}`, 'utf8'));
      assert.ok(m, `no code in hand-off page ${n}`);
      return m[1];
    },
    // Every code a hand-off page carried so far.
    codes() { return opened().map((_, n) => opener.code(n)); },
    // The browser the n-th opening started, once it listens for its driver.
    async connect(n = opened().length - 1) {
      const info = await until(() => existsSync(join(dir, `browser-${n}.json`))
        && JSON.parse(readFileSync(join(dir, `browser-${n}.json`), 'utf8')), 'the stand-in opener started no browser');
      if (info.reuse !== undefined) return drivers.get(info.reuse).openTab(info.target);
      const logText = () => (existsSync(join(dir, `browser-${n}.log`)) ? readFileSync(join(dir, `browser-${n}.log`), 'utf8') : '');
      const driver = await (info.browser === 'firefox' ? connectFirefox(info, logText) : connectChromium(info, logText));
      drivers.set(n, driver);
      const running = existsSync(runningFile) ? JSON.parse(readFileSync(runningFile, 'utf8')) : {};
      writeFileSync(runningFile, JSON.stringify({ ...running, [`${info.browser}/${info.view}`]: n }));
      return driver;
    },
    // Ends every browser the stand-in started, each by its process group (bubblewrap's pid
    // namespace takes the rest with it).
    stopBrowsers() {
      rmSync(runningFile, { force: true });
      for (const d of drivers.values()) d.close().catch(() => {});
      drivers.clear();
      for (const pid of startedPids()) {
        ended.add(pid);
        try {
          process.kill(-pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    },
    async remove() {
      const pids = startedPids();
      opener.stopBrowsers();
      // Gone once the kernel has taken the whole group.
      await until(() => pids.every((p) => !alive(p)), 'the browsers did not end', 10_000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return opener;
}

// The page the browser opened on, driven the same way in both browsers (puppeteer-core speaks
// CDP to chromium and WebDriver BiDi to firefox-esr).
async function connectChromium(info, logText) {
  const port = await until(() => {
    const f = join(info.profile, 'DevToolsActivePort');
    return existsSync(f) && readFileSync(f, 'utf8').split('\n')[0];
  }, `chromium listening\n${logText()}`);
  return driven('chromium', await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}` }), page0);
}

async function connectFirefox(info, logText) {
  const port = await until(() => {
    const f = join(info.profile, 'WebDriverBiDiServer.json');
    return existsSync(f) && JSON.parse(readFileSync(f, 'utf8')).ws_port;
  }, `firefox listening\n${logText()}`);
  return driven('firefox', await puppeteer.connect({ browserWSEndpoint: `ws://127.0.0.1:${port}/session`, protocol: 'webDriverBiDi' }));
}

const page0 = (browser) => (async () => (await browser.pages()).find((p) => !p.url().startsWith('chrome:')));

async function driven(name, browser, firstPage = page0) {
  const pick = firstPage(browser);
  const page = await until(pick, `a ${name} page`);
  return tab(name, browser, page);
}

async function tab(name, browser, page) {
  await page.setViewport({ width: 1280, height: 800 });
  return {
    name,
    url: () => page.url(),
    // Firefox draws its error pages in a shadow root.
    text: () => page.evaluate(() => (document.body?.innerText ?? '')
      + (document.querySelector('net-error-card')?.shadowRoot?.textContent ?? '')),
    documentUrl: () => page.evaluate(() => document.documentURI),
    cookies: () => browser.cookies(),
    // A real click on the first `selector` element whose text holds `text`.
    async clickText(selector, text) {
      for (const el of await page.$$(selector)) {
        if ((await el.evaluate((e) => e.textContent)).includes(text)) return el.click();
      }
      assert.fail(`no ${selector} holding ${text}`);
    },
    async screenshot(shot) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: join(SCREENSHOTS, `${shot}.png`) });
    },
    // The running browser opens another file in a new tab.
    async openTab(target) {
      const next = await browser.newPage();
      // A page the browser cannot read is an error page, not a failure here.
      await next.goto(`file://${target}`).catch(() => {});
      return tab(name, browser, next);
    },
    close: () => browser.disconnect(),
  };
}

// Waits until the page shows `address` with `text` in it (the browser may be there already).
export async function landed(page, address, text) {
  await until(async () => {
    try {
      return page.url() === address && (await page.text()).includes(text);
    } catch {
      return false;  // between two documents
    }
  }, `${page.name} at ${address} showing ${text} (at ${page.url()})`);
}

// Every process argument list of the machine that holds one of `secrets`.
export function argumentListsHolding(secrets) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    for (const s of secrets) if (cmdline.includes(s)) found.push(`${pid}: ${cmdline.replaceAll('\0', ' ')}`);
  }
  return found;
}

export { until };
