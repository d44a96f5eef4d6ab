// Helpers of the result view and input editor end-to-end tests: a recording browser opener put
// first on the server's PATH, local viewer plugins, and requests to the viewer with its cookie.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sshRun, shellQuote, markDefaultPluginsPresent } from './harness.mjs';

// A fake xdg-open: it keeps a copy of every file it is asked to open (the viewer rewrites its
// hand-off file on each opening) and fails with status 3 while `fail(true)` is in force.
export function recordingOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-opener-'));
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  const log = join(dir, 'opened');
  const failFlag = join(dir, 'fail');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh
[ -f '${failFlag}' ] && exit 3
n=$(cat '${log}' 2>/dev/null | wc -l)
cp -- "$1" '${log}'.$n 2>/dev/null
printf '%s\\n' "$1" >> '${log}'
exit 0
`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const opened = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  return {
    path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    opened,
    // The address with the one-time code that the n-th opened hand-off file forwarded to (the last one by default).
    target(n = opened().length - 1) {
      const page = readFileSync(`${log}.${n}`, 'utf8');
      const m = /url=([^"]+)"/.exec(page);
      assert.ok(m, `no address in the hand-off file: ${page}`);
      return m[1];
    },
    fail(on) {
      if (on) writeFileSync(failFlag, '');
      else rmSync(failFlag, { force: true });
    },
    remove() { rmSync(dir, { recursive: true, force: true }); },
  };
}

// A plugins directory with one folder per manifest (named after it) and an empty entry script;
// with `defaults`, the default plugins' names too (markDefaultPluginsPresent), so no result view
// installs them.
export function pluginsDir(manifests, { defaults = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-plugins-'));
  if (defaults) markDefaultPluginsPresent(dir);
  for (const m of manifests) {
    mkdirSync(join(dir, m.name));
    writeFileSync(join(dir, m.name, 'manifest.json'), JSON.stringify(m));
    writeFileSync(join(dir, m.name, 'index.js'), 'window.BrindlexPlugin = { render() {} };\n');
  }
  return dir;
}

// The viewer seen from a client that went through the hand-off (spending its code): `get(path)` sends the cookie.
export async function viewerSession(target) {
  const first = await fetch(target, { redirect: 'manual' });
  assert.equal(first.status, 200, `code exchange: ${first.status}`);
  const cookie = first.headers.get('set-cookie')?.split(';')[0];
  assert.ok(cookie, 'the code exchange sets a cookie');
  const origin = new URL(target).origin;
  return {
    origin,
    cookie,
    async get(path) {
      const r = await fetch(origin + path, { headers: { cookie } });
      return { status: r.status, type: r.headers.get('content-type'), body: Buffer.from(await r.arrayBuffer()) };
    },
    async json(path) {
      const r = await this.get(path);
      assert.equal(r.status, 200, `${path}: ${r.status} ${r.body}`);
      return JSON.parse(r.body.toString('utf8'));
    },
  };
}

// Writes `content` to `path` on the test host, making its directory.
export function putRemote(host, path, content) {
  const dir = path.slice(0, path.lastIndexOf('/'));
  const r = sshRun(host, `mkdir -p ${shellQuote(dir)} && cat > ${shellQuote(path)}`, { input: content });
  assert.equal(r.code, 0, r.stderr);
}
