// The desktop window under Xvfb with a private session bus: the window itself, single instance,
// the page's commands, and the tray menu, driven as a user and a panel would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { offlineSettings } from './lib/harness.mjs';
import { fileURLToPath } from 'node:url';
import {
  reexecUnderXvfb, desktopHome, startApp, startTrayHost, mainWindow, waitFor, freePort, click, runAsync,
  screenshotDir, readJson, settledScreenshot, reportFailure,
} from './lib/desktop.mjs';

if (!(await reexecUnderXvfb(fileURLToPath(import.meta.url)))) {
  test('window, second launch, page commands and tray Quit', { timeout: 180_000 }, async () => {
    const port = await freePort();
    const { home, dir, env } = desktopHome(offlineSettings('http://127.0.0.1:9', { mcp_port: port }));
    const cfg = join(dir, 'config.json');

    const tray = await startTrayHost(home);
    const app = startApp(env);
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      assert.equal(win.width, 900);
      assert.equal(win.height, 700);
      assert.equal(win.netName, 'Brindlex');

      // The page asked for the daemon's status: the daemon is up and has written its port.
      await waitFor('the daemon', () => {
        try { return readJson(cfg).mcp_actual_port === port; } catch { return false; }
      });
      // The default plugins were tried in the background, in order (the registry here is closed).
      await waitFor('the default-plugin task', () => app.output().includes("failed to auto-install plugin 'text-viewer'"));
      assert.ok(app.output().indexOf("plugin 'vcf-viewer'") < app.output().indexOf("plugin 'bam-viewer'"));
      // Look at the page once it has drawn what it fetched.
      const shot = await settledScreenshot(join(screenshotDir(), 'desktop_window.png'));
      assert.equal(shot.width, 1280);

      // The tray icon registered with the panel, with its menu.
      await waitFor('the tray icon', () => tray.registered());
      const item = tray.show();
      assert.equal(item.id, 'brindlex-tray');
      assert.equal(item.title, 'Brindlex');
      assert.deepEqual(item.menu, ['Show Brindlex', 'Quit']);

      // "Move to tray" on the page hides the window through the command bridge.
      // The action bar's "Move to tray", fixed at the bottom of the window.
      const button = await waitFor('the move-to-tray button', () => mainWindow());
      const moveToTray = () => click(button.x + 579, button.y + button.height - 28);
      moveToTray();
      await waitFor('the window to hide', () => !mainWindow(), 10_000);

      // A second launch ends at once with status 0 and brings the first window back.
      const second = await runAsync(process.env.BRINDLEX_BIN, ['ignored-argument'], { env });
      assert.equal(second.status, 0, second.stderr);
      await waitFor('the window to come back', () => mainWindow(), 10_000);

      // Hide again; the tray's "Show Brindlex" shows it.
      moveToTray();
      await waitFor('the window to hide', () => !mainWindow(), 10_000);
      assert.equal(tray.click('Show Brindlex').status, 0);
      await waitFor('the window to show', () => mainWindow(), 10_000);

      // "Quit" ends the application with status 0.
      assert.equal(tray.click('Quit').status, 0);
      // An unref'd bound: the test process need not wait it out.
      const status = await Promise.race([app.exited, new Promise((r) => setTimeout(r, 30_000, 'still running').unref())]);
      assert.equal(status, 0, app.output());
    } catch (e) {
      reportFailure('desktop_window', app);
      throw e;
    } finally {
      app.child.kill('SIGKILL');
      tray.child.kill('SIGKILL');
    }
  });
}

if (process.env.BRINDLEX_UNDER_XVFB) {
  test('with no tray on the desktop, "Move to tray" says so and keeps the window', { timeout: 120_000 }, async () => {
    const port = await freePort();
    const { env } = desktopHome(offlineSettings('http://127.0.0.1:9', { mcp_port: port }));
    // No panel on the session bus, and Xvfb has no XEmbed tray either.
    const app = startApp(env);
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      const before = await settledScreenshot(join(screenshotDir(), 'desktop_no_tray_before.png'));
      click(win.x + 579, win.y + win.height - 28);
      // The page answers the command with its toast: the screen changes, then settles again.
      const shot = join(screenshotDir(), 'desktop_no_tray.png');
      await waitFor('the toast', async () => {
        const after = await settledScreenshot(shot);
        return !after.png.equals(before.png);
      }, 30_000);
      assert.ok(mainWindow(), 'the window stays');
    } catch (e) {
      reportFailure('desktop_no_tray', app);
      throw e;
    } finally {
      app.child.kill('SIGKILL');
      await app.exited;
    }
  });

  test('without a session bus the window still opens', { timeout: 60_000 }, async () => {
    const port = await freePort();
    const { env, dir } = desktopHome(offlineSettings('http://127.0.0.1:9', { mcp_port: port }));
    const app = startApp({ ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}`, NO_AT_BRIDGE: '1' });
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      assert.equal(win.width, 900);
      await waitFor('the daemon', () => {
        try { return readJson(join(dir, 'config.json')).mcp_actual_port === port; } catch { return false; }
      });
    } finally {
      app.child.kill('SIGKILL');
      await app.exited;
    }
  });
}
