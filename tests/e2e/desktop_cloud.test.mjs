// The real window against the AWS stand-in: typing the keys, Connect, and Provision VM, until the
// machine card shows "Running · {host}"; a provisioning that fails after the launch; and the SSH
// set-up command's scrollbar, which must not be drawn across the command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { offlineSettings } from './lib/harness.mjs';
import { screenshot } from './lib/xwd.mjs';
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
      const key = (...names) => assert.equal(run('xdotool', ['key', '--delay', '20', ...names]).status, 0);

      // One click to focus the first field, then only keys: the web view queues key presses apart
      // from clicks, so a click right after typing can overtake the last keys still on their way.
      at(300, 422);
      type('AKIDSTANDIN');
      key('Tab');
      type('secret');
      key('Tab', 'Tab', 'Return'); // past the region to Connect
      await waitFor('the saved keys', () => readJson(cfg).aws_access_key === 'AKIDSTANDIN', 60_000);
      await settledScreenshot(join(screenshotDir(), 'desktop_cloud_connected.png'));

      at(735, 700);
      // The instance is recorded as soon as it exists; its type only once it runs and is ready.
      await waitFor('the provisioned machine', () => readJson(cfg).aws_instance_type, 60_000);
      const saved = readJson(cfg);
      assert.equal(saved.connection_type, 'cloud');
      assert.match(saved.aws_instance_id, /^i-/);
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

  // The screen's pixels, from the PNG that screenshot() writes (8-bit RGB, no row filters).
  const grab = (name) => {
    const file = join(screenshotDir(), name);
    screenshot(file);
    const b = readFileSync(file);
    let width = 0;
    const idat = [];
    for (let o = 8; o < b.length;) {
      const len = b.readUInt32BE(o);
      const type = b.toString('ascii', o + 4, o + 8);
      if (type === 'IHDR') width = b.readUInt32BE(o + 8);
      if (type === 'IDAT') idat.push(b.subarray(o + 8, o + 8 + len));
      o += 12 + len;
    }
    const raw = inflateSync(Buffer.concat(idat));
    return (x, y) => { const i = y * (width * 3 + 1) + 1 + x * 3; return [raw[i], raw[i + 1], raw[i + 2]]; };
  };
  const off = (p, rgb) => Math.max(...p.map((v, i) => Math.abs(v - rgb[i])));
  // The longest run of rows from y0 to y1 whose pixel at x is within 8 of rgb: [first, last].
  const band = (px, x, y0, y1, rgb) => {
    let best = [0, -1];
    for (let y = y0, start = null; y < y1; y++) {
      if (off(px(x, y), rgb) < 8) {
        start ??= y;
        if (y - start > best[1] - best[0]) best = [start, y];
      } else start = null;
    }
    return best;
  };

  test('a provisioning that fails after the launch, and the set-up command, in the window', { timeout: 180_000 }, async () => {
    await waitFor('the first test\'s window to go', () => !mainWindow(), 20_000);
    const aws = await startAwsStandin({ images: [{ imageId: 'ami-1', creationDate: '2025-01-01T00:00:00.000Z' }] });
    // The launch succeeds, then reading the machine is not allowed: the poll and the card's own read fail.
    const denied = { status: 403, code: 'UnauthorizedOperation', message: 'You are not authorized to perform this operation.' };
    aws.fail('DescribeInstances', denied, denied);
    const port = await freePort();
    const { dir, env } = desktopHome(offlineSettings('http://127.0.0.1:9', { mcp_port: port, connection_type: 'cloud', cloud_provider: 'aws',
      aws_access_key: 'AKIDSTANDIN', aws_secret_key: 'secret' }));
    const cfg = join(dir, 'config.json');
    const app = startApp({ ...env, BRINDLEX_AWS_ENDPOINT: aws.url }, process.env.BRINDLEX_DESKTOP_HARNESS);
    const count = (a) => aws.requests.filter((r) => r.action === a).length;
    try {
      const win = await waitFor('the window', () => mainWindow(), 30_000);
      assert.equal(run('xdotool', ['windowsize', '--sync', win.id, '900', '900']).status, 0);
      const at = (x, y) => click(win.x + x, win.y + y);
      const accent = [0x1f, 0x7a, 0x7a];
      // Provision VM turns from faded to the accent colour once the saved keys are checked.
      await waitFor('Provision VM enabled', () => off(grab('desktop_cloud_left.png')(win.x + 665, win.y + 684), accent) < 8);
      at(735, 697);
      await waitFor('the recorded machine and the card read again', () => readJson(cfg).aws_instance_id && count('DescribeInstances') === 2, 60_000);
      // What was left stays in the card: the amber edge of its note under the card's hint.
      const amber = [0xf5, 0x9e, 0x0b];
      const note = await waitFor('the note of what was left', () => {
        const [top, bottom] = band(grab('desktop_cloud_left.png'), win.x + 143, win.y + 640, win.y + 740, amber);
        return bottom - top >= 20 && [top, bottom];
      });
      assert.ok(note);
      assert.equal(count('RunInstances'), 1);
      assert.equal(readJson(cfg).aws_instance_id, [...aws.state.instances.keys()][0]);

      // The SSH tab's set-up command: its scrollbar lies below the text, not across it.
      at(185, 305);
      await waitFor('the SSH tab', () => off(grab('desktop_setup_command.png')(win.x + 300, win.y + 366), [0xf4, 0xf6, 0xf7]) < 8);
      at(400, 366);
      const dark = [0x1c, 0x2a, 0x30];
      const row = await waitFor('the set-up command', () => {
        const px = grab('desktop_setup_command.png');
        const [top, bottom] = band(px, win.x + 131, win.y + 380, win.y + 600, dark);
        return bottom - top >= 20 && { px, top, bottom };
      });
      const bars = [];
      const glyphs = [];
      for (let y = row.top; y <= row.bottom; y++) {
        let run = 0;
        let longest = 0;
        let ink = 0;
        for (let x = win.x + 135; x < win.x + 700; x++) {
          if (off(row.px(x, y), dark) > 40) { ink++; longest = Math.max(longest, ++run); } else run = 0;
        }
        // Text never makes a run of 80 pixels; a scrollbar does.
        if (longest >= 80) bars.push(y);
        else if (ink) glyphs.push(y);
      }
      assert.ok(glyphs.length > 0 && bars.length > 0, `text rows ${glyphs}, scrollbar rows ${bars}`);
      assert.ok(Math.min(...bars) > Math.max(...glyphs), `scrollbar rows ${bars} cross the text rows ${glyphs[0]}..${glyphs.at(-1)}`);
    } finally {
      app.child.kill('SIGKILL');
      await aws.close();
    }
  });
}
