// The real window against the AWS stand-in: typing the keys, Connect, and Provision VM, until the
// machine card shows "Running · {host}".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { offlineSettings } from './lib/harness.mjs';
import { startAwsStandin } from '../support/aws_standin.mjs';
import { reexecUnderXvfb, desktopHome, startApp, mainWindow, waitFor, freePort, click, run, screenshotDir, readJson, settledScreenshot, reportFailure } from './lib/desktop.mjs';

if (!(await reexecUnderXvfb(fileURLToPath(import.meta.url)))) {
  test('Connect and Provision from the window', { timeout: 180_000 }, async () => {
    const aws = await startAwsStandin({ images: [{ imageId: 'ami-1', creationDate: '2025-01-01T00:00:00.000Z' }] });
    const port = await freePort();
    const { dir, env } = desktopHome(offlineSettings('http://127.0.0.1:9', { mcp_port: port, connection_type: 'cloud', cloud_provider: 'aws' }));
    const cfg = join(dir, 'config.json');
    const app = startApp({ ...env, BRINDLEX_AWS_ENDPOINT: aws.url }, process.env.BRINDLEX_DESKTOP_HARNESS);
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      // Tall enough that the machine card's button is in view without scrolling.
      assert.equal(run('xdotool', ['windowsize', '--sync', win.id, '900', '900']).status, 0);
      await waitFor('the page', () => readJson(cfg).mcp_actual_port === port);
      // Click only once the page has drawn itself at its new size.
      await settledScreenshot(join(screenshotDir(), 'desktop_cloud_start.png'));
      const at = (x, y) => click(win.x + x, win.y + y);
      const type = (text) => assert.equal(run('xdotool', ['type', '--delay', '20', text]).status, 0);

      at(300, 422);
      type('AKIDSTANDIN');
      at(635, 422);
      type('secret');
      at(560, 567);
      await waitFor('the saved keys', () => readJson(cfg).aws_access_key === 'AKIDSTANDIN', 60_000);
      await settledScreenshot(join(screenshotDir(), 'desktop_cloud_connected.png'));

      at(735, 700);
      await waitFor('the provisioned machine', () => readJson(cfg).aws_instance_id, 60_000);
      const saved = readJson(cfg);
      assert.equal(saved.connection_type, 'cloud');
      assert.equal(saved.aws_vm_host, '203.0.113.11');
      await settledScreenshot(join(screenshotDir(), 'desktop_cloud_running.png'));
    } catch (e) {
      reportFailure('desktop_cloud', app);
      throw e;
    } finally {
      app.child.kill('SIGKILL');
      await aws.close();
    }
  });
}
