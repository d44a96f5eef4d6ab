// What the viewer's browser tests share: the test-only viewer harness (show_files in a process of
// its own, in a temporary HOME) and Debian's chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { serverEnv } from './harness.mjs';

export const SCREENSHOTS = join(process.env.BRINDLEX_BUILD_DIR ?? tmpdir(), 'screenshots');
export const FIXTURE_PLUGINS = join(process.env.BRINDLEX_SOURCE_DIR ?? '.', 'tests/e2e/fixtures/viewer_plugins');

// The harness in `home`; show(view) hands it one view and resolves to its answer
// ({url, open, handoff, pid} or {error}).
export function startViewerHarness(home) {
  const child = spawn(process.env.BRINDLEX_VIEWER_HARNESS, [], {
    env: serverEnv(home, { XDG_RUNTIME_DIR: home }),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  async function show(view) {
    child.stdin.write(`${JSON.stringify(view)}\n`);
    const { value, done } = await lines.next();
    assert.ok(!done, 'the viewer harness ended early');
    return JSON.parse(value);
  }
  async function stop() {
    child.stdin.end();
    if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('exit', resolve));
  }
  return { process: child, show, stop };
}

// A headless chromium with a fresh profile; close() removes the profile.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'brindlex-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}
