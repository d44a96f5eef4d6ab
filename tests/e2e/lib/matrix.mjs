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
