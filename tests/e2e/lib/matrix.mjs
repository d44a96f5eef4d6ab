// The test host's matrix of servers and accounts (tests/support/testhost/matrix.sh): brought up
// once per build dir, its env file read as { KEY: value }.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export function matrixEnv() {
  const script = join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/matrix.sh');
  const r = spawnSync('bash', [script, 'up', process.env.BRINDLEX_BUILD_DIR], { encoding: 'utf8', timeout: 600_000 });
  assert.equal(r.status, 0, `matrix.sh up failed: ${r.stderr}`);
  const values = {};
  for (const line of readFileSync(r.stdout.trim().split('\n').pop(), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return values;
}

// OpenSSH's client as a matrix account (`m` is matrixEnv()), through its login shell, with the
// ed25519 key on the defaults server: { code, stdout, stderr }.
export function asAccount(m, account, command, input) {
  const r = spawnSync('ssh', ['-F', 'none', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
    '-o', 'LogLevel=ERROR', '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-i', m.KEY_ed25519, '-p', m.PORT_defaults,
    `${m[`USER_${account}`]}@${m.HOST}`, command], { encoding: 'utf8', input, timeout: 120_000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}
