// scripts/install-deps picks its package names by the release /etc/os-release names; a release it
// has no list for stops it before apt is asked for anything, naming the releases it knows and
// what to install instead. (Debian 12 and 13's lists run for real in the package tests' roots.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const script = join(process.env.BRINDLEX_SOURCE_DIR, 'scripts/install-deps');

test('a release without a list stops with the releases it knows and the libraries it needs', () => {
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-os-release-'));
  // apt and sudo first on PATH, each noting that it was called.
  const bin = join(dir, 'bin');
  const called = join(dir, 'called');
  mkdirSync(bin);
  for (const tool of ['apt-get', 'sudo', 'dpkg-query']) writeFileSync(join(bin, tool), `#!/bin/sh\necho ${tool} >>${called}\n`, { mode: 0o755 });
  try {
    for (const [release, name] of [
      ['ID=fedora\nVERSION_ID=41\nPRETTY_NAME="Fedora Linux 41"\n', 'Fedora Linux 41'],
      ['ID=debian\nVERSION_ID=11\nPRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\n', 'Debian GNU/Linux 11 (bullseye)'],
      ['ID=ubuntu\nVERSION_ID="22.04"\nPRETTY_NAME="Ubuntu 22.04.5 LTS"\n', 'Ubuntu 22.04.5 LTS'],
    ]) {
      const file = join(dir, 'os-release');
      writeFileSync(file, release);
      const r = spawnSync('/bin/bash', [script, '--test'], { encoding: 'utf8', env: { PATH: `${bin}:/usr/bin:/bin`, BRINDLEX_OS_RELEASE: file } });
      assert.equal(r.status, 1, r.stderr);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, new RegExp(`^install-deps: ${name.replace(/[().]/g, '\\$&')} is not a release this script knows\\.\n`));
      assert.match(r.stderr, /It knows Debian 12 \(bookworm\), Debian 13 \(trixie\), Ubuntu 24\.04 and Ubuntu 26\.04\./);
      assert.match(r.stderr, /Boost 1\.81 or later with Boost\.URL, .*libssh2 1\.11\s+or later/s);
      assert.equal(existsSync(called), false, 'apt or sudo was called');
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
