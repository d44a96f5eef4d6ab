// The real window's GitHub sign-in against a registry and GitHub stand-in: the code shown, the
// poller's token saved, and the sign-in event reaching the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { offlineSettings, listenLocal, closeServer } from './lib/harness.mjs';
import { reexecUnderXvfb, desktopHome, startApp, mainWindow, waitFor, freePort, click, run, screenshotDir, readJson, settledScreenshot, reportFailure } from './lib/desktop.mjs';

if (!(await reexecUnderXvfb(fileURLToPath(import.meta.url)))) {
  test('Connect GitHub from the window', { timeout: 120_000 }, async () => {
    const seen = [];
    let polls = 0;
    const standin = createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        seen.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
        const json = (status, v) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(v)); };
        if (req.url === '/api/auth/device') return json(200, { device_code: 'dc', user_code: 'WDJB-MJHT', verification_uri: 'https://github.com/login/device', interval: 1 });
        if (req.url === '/api/auth/device/poll') return ++polls < 2 ? json(200, { error: 'authorization_pending' }) : json(200, { access_token: 'gho_window' });
        if (req.url === '/user') return json(200, { login: 'octo-window' });
        json(404, {});
      });
    });
    const base = `http://127.0.0.1:${await listenLocal(standin)}`;
    const port = await freePort();
    const { dir, env } = desktopHome(offlineSettings(base, { mcp_port: port }));
    const cfg = join(dir, 'config.json');
    // The verification page goes to a browser that does nothing.
    const app = startApp({ ...env, BROWSER: 'true', BRINDLEX_GITHUB_API: base }, process.env.BRINDLEX_DESKTOP_HARNESS);
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      assert.equal(run('xdotool', ['windowsize', '--sync', win.id, '900', '900']).status, 0);
      await waitFor('the page', () => readJson(cfg).mcp_actual_port === port);
      await settledScreenshot(join(screenshotDir(), 'desktop_github_before.png'));
      click(win.x + 204, win.y + 783);  // "Connect GitHub", below the login method's line
      await waitFor('the saved token', () => readJson(cfg).github_token === 'gho_window', 30_000);
      await waitFor('the login lookup', () => seen.some((r) => r.url === '/user' && r.auth === 'Bearer gho_window'));
      await settledScreenshot(join(screenshotDir(), 'desktop_github_connected.png'));
      const polled = seen.filter((r) => r.url === '/api/auth/device/poll');
      assert.ok(polled.length >= 2);
      assert.deepEqual(JSON.parse(polled[0].body), { device_code: 'dc' });
    } catch (e) {
      reportFailure('desktop_github', app);
      throw e;
    } finally {
      app.child.kill('SIGKILL');
      await closeServer(standin);
    }
  });
}
