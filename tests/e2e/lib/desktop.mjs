// Helpers for the desktop window tests: a private X display and session bus, the app itself,
// the stand-in tray host, window lookup and screenshots.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, readFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { screenshot } from './xwd.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const TRAY_HOST = join(here, 'tray_host.py');

// Starts a private Xvfb that picks a free display itself (-displayfd: no race with other tests
// choosing one) and reports it once it accepts connections; resolves with {display, stop}.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let number = '';
    let log = '';
    xvfb.stderr.on('data', (d) => { log += d; });
    xvfb.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve({ display: `:${number.trim()}`, stop: () => xvfb.kill('SIGTERM') });
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it was ready: ${log}`)));
  });
}

// Runs this test file again on a display and session bus of its own unless it already is;
// returns true in the outer process, which then only reports the inner run.
export async function reexecUnderXvfb(testFile, timeoutMs = 300_000) {
  if (process.env.BRINDLEX_UNDER_XVFB) return false;
  const { display, stop } = await startXvfb();
  const runtime = mkdtempSync(join(tmpdir(), 'brindlex-xdg-'));
  chmodSync(runtime, 0o700);
  const env = { ...process.env, BRINDLEX_UNDER_XVFB: '1', DISPLAY: display, XDG_RUNTIME_DIR: runtime };
  delete env.NODE_TEST_CONTEXT;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  try {
    const r = await runAsync('dbus-run-session', ['--', process.execPath, testFile], { env, timeout: timeoutMs });
    process.stdout.write(r.stdout);
    process.stderr.write(r.stderr);
    assert.equal(r.status, 0, `the window tests failed under Xvfb ${display} (status ${r.status})`);
  } finally {
    stop();
  }
  return true;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value or the time is up.
export async function waitFor(what, fn, timeoutMs = 60_000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// A throw-away HOME with the settings given.
export function desktopHome(settings = {}) {
  const home = mkdtempSync(join(tmpdir(), 'brindlex-desk-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  chmodSync(runtime, 0o700);
  const dir = join(home, '.config', 'brindlex-app');
  mkdirSync(dir, { recursive: true });
  if (Object.keys(settings).length) writeFileSync(join(dir, 'config.json'), JSON.stringify(settings, null, 2));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: runtime };
  delete env.BRINDLEX_UNDER_XVFB;
  return { home, dir, env };
}

// Starts the desktop application; `exited` resolves with its exit status.
export function startApp(env, program = process.env.BRINDLEX_BIN) {
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return { child, exited, output: () => output };
}

// Runs a program without blocking this process (which keeps reading the app's output).
export function runAsync(cmd, args, { env, timeout = 30_000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ status: code, stdout, stderr }); });
  });
}

export function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 20_000, ...opts });
  return { status: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
}

// The visible top-level windows titled exactly `title`, with their geometry.
export function windowsTitled(title) {
  const r = run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
  if (r.status !== 0) return [];
  return r.stdout.trim().split('\n').filter(Boolean).map((id) => {
    const info = run('xwininfo', ['-id', id]).stdout;
    const num = (k) => Number((info.match(new RegExp(`${k}:\\s+(-?\\d+)`)) ?? [])[1]);
    const name = run('xprop', ['-id', id, '_NET_WM_NAME']).stdout;
    return { id, width: num('Width'), height: num('Height'), x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'), netName: (name.match(/= "(.*)"/) ?? [])[1] };
  });
}

export function mainWindow() {
  return windowsTitled('Brindlex').find((w) => w.width >= 700 && w.height >= 500);
}

export function click(x, y) {
  // No --sync: it waits for ever when the pointer is already there.
  const r = run('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  assert.equal(r.status, 0, r.stderr);
}

// The stand-in panel: started before the app so the tray icon registers with it.
export async function startTrayHost(home) {
  const file = join(home, 'tray-item.json');
  const child = spawn('/usr/bin/python3', [TRAY_HOST, 'serve', file], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('tray host did not start')), 10_000);
    child.stdout.on('data', (d) => { if (String(d).includes('ready')) { clearTimeout(t); resolve(); } });
  });
  return {
    child,
    registered: () => existsSync(file),
    show: () => JSON.parse(run('/usr/bin/python3', [TRAY_HOST, 'show', file]).stdout),
    click: (label) => run('/usr/bin/python3', [TRAY_HOST, 'click', file, label]),
  };
}

// Waits until the window has drawn its page and stopped changing (two grabs in a row alike, with
// more than a blank window's worth of content), then saves that picture as `file`.
export async function settledScreenshot(file, windowId, timeoutMs = 60_000) {
  let last = null;
  return waitFor(`${file} to show a settled page`, () => {
    const shot = screenshot(file, windowId);
    const same = last && last.png.equals(shot.png);
    last = shot;
    return same && shot.bytes > 10_000 ? shot : null;
  }, timeoutMs, 250);
}

// What the display showed and what the app wrote when a window test failed, for the log.
export function reportFailure(name, app) {
  try { screenshot(join(screenshotDir(), `${name}_failure.png`)); } catch (e) { console.log(`no failure screenshot: ${e.message}`); }
  if (app) console.log(`${name}: the app wrote:\n${app.output()}`);
}

export function screenshotDir() {
  const dir = join(process.env.BRINDLEX_BUILD_DIR, 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function readJson(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}
