// The plugin tools through the official SDK stdio client: the installed list and opening the
// plugins folder (with a stand-in xdg-open on PATH that records its arguments).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStdioClient, offlineSettings } from './lib/harness.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'brindlex-plugin-tools-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// An xdg-open that records its argument vector (one line per argument), prints noise on both
// outputs (which must not reach the protocol channel) and exits with `status`.
function fakeOpener(name, status) {
  const bin = join(scratch, name);
  mkdirSync(bin);
  const log = join(bin, 'calls.log');
  writeFileSync(join(bin, 'xdg-open'),
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\necho noise; echo noise >&2\nexit ${status}\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { env: { PATH: `${bin}:${process.env.PATH}` }, log };
}

function writePlugin(dir, folder, manifest) {
  mkdirSync(join(dir, folder), { recursive: true });
  writeFileSync(join(dir, folder, 'manifest.json'), manifest);
}

test('list_installed_plugins: exact texts for a missing, an empty-of-plugins and a filled folder', async () => {
  const dir = join(scratch, 'list', 'plugins');
  const c = await startStdioClient({ settings: offlineSettings('http://127.0.0.1:9', { plugins_dir: dir }) });
  try {
    const none = `No plugins installed.\nPlugins directory: ${dir}`;
    assert.deepEqual(await c.call('list_installed_plugins', {}), { text: none, isError: false });

    // Nothing that counts: a folder without manifest, a manifest that is not JSON, a plain file.
    mkdirSync(join(dir, 'empty'), { recursive: true });
    writePlugin(dir, 'broken', '{"name": ');
    writeFileSync(join(dir, 'loose.json'), '{"name":"loose","version":"1"}');
    assert.deepEqual(await c.call('list_installed_plugins', {}), { text: none, isError: false });

    writePlugin(dir, 'vcf', JSON.stringify({
      name: 'vcf-viewer', version: '1.2.0', description: 'Variant tables', extensions: ['vcf', 7, 'vcf.gz'],
    }));
    writePlugin(dir, 'anon', '{"extensions": "vcf"}');
    const vcf = '\n  vcf-viewer v1.2.0\n    Variant tables\n    Extensions: vcf, vcf.gz\n';
    const anon = '\n  unknown v?\n    \n    Extensions: \n';
    const r = await c.call('list_installed_plugins', {});
    assert.equal(r.isError, false);
    // The listing follows the directory's own order.
    const tail = `\nPlugins directory: ${dir}`;
    assert.ok([`Installed plugins (2):\n${vcf}${anon}${tail}`, `Installed plugins (2):\n${anon}${vcf}${tail}`].includes(r.text),
      r.text);
  } finally {
    await c.close();
  }
});

test('open_plugin_dir: creates the folder, opens it by argument vector, names the guide', async () => {
  const dir = join(scratch, 'open', "it's plugins");
  const opener = fakeOpener('ok-bin', 0);
  const c = await startStdioClient({
    settings: offlineSettings('http://127.0.0.1:9///', { plugins_dir: dir }),
    env: opener.env,
  });
  try {
    assert.deepEqual(await c.call('open_plugin_dir', {}), {
      text: `Opened plugins directory: ${dir}\n\nTo create a new plugin, see the guide:\nhttp://127.0.0.1:9/plugins/guide`,
      isError: false,
    });
    assert.ok(existsSync(dir));
    assert.equal(readFileSync(opener.log, 'utf8'), `${dir}\n`);
    // The opener's output went nowhere near the protocol: the session still answers.
    assert.equal((await c.call('list_installed_plugins', {})).isError, false);
    assert.ok(!c.stderrText().includes('noise'));
  } finally {
    await c.close();
  }
});

test('open_plugin_dir: its two failures and an empty registry address', async () => {
  const blocker = join(scratch, 'a-file');
  writeFileSync(blocker, 'x');
  const failing = fakeOpener('fail-bin', 3);
  const under = join(blocker, 'plugins');
  const c = await startStdioClient({ settings: offlineSettings('', { plugins_dir: under }), env: failing.env });
  try {
    assert.deepEqual(await c.call('open_plugin_dir', {}), {
      text: `Failed to create plugins directory '${under}': Not a directory`,
      isError: true,
    });
  } finally {
    await c.close();
  }

  const dir = join(scratch, 'fail', 'plugins');
  const d = await startStdioClient({ settings: offlineSettings('', { plugins_dir: dir }), env: failing.env });
  try {
    assert.deepEqual(await d.call('open_plugin_dir', {}), {
      text: `Failed to open directory '${dir}': xdg-open exited with status 3`,
      isError: true,
    });
    assert.ok(existsSync(dir), 'the folder stays');
  } finally {
    await d.close();
  }

  const ok = fakeOpener('ok2-bin', 0);
  const e = await startStdioClient({ settings: offlineSettings('', { plugins_dir: dir }), env: ok.env });
  try {
    const r = await e.call('open_plugin_dir', {});
    assert.equal(r.text, `Opened plugins directory: ${dir}\n\nTo create a new plugin, see the guide:\n/plugins/guide`);
  } finally {
    await e.close();
  }
});
