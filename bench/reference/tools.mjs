// Fetches the tool records from a built brindlex binary (handshake, one tools/list) so the
// reference servers serve exactly the same names, descriptions and input schemas.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';



export async function fetchToolRecords(bin) {
  if (!bin) throw new Error('set BRINDLEX_BIN to the built brindlex binary');
  const home = mkdtempSync(join(tmpdir(), 'brindlex-ref-'));
  const child = spawn(bin, ['--mcp-server'], {
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  try {
    const lines = createInterface({ input: child.stdout });
    const pending = new Map();
    lines.on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      const waiter = pending.get(msg.id);
      if (waiter) { pending.delete(msg.id); waiter(msg); }
    });
    const call = (id, method, params) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${method} within 10 s`)), 10000);
      pending.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) }) + '\n');
    });
    await call(1, 'initialize', {
      protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench-reference', version: '1' },
    });
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    const listed = await call(2, 'tools/list');
    if (!listed.result || !Array.isArray(listed.result.tools)) throw new Error('tools/list gave no tools');
    return listed.result.tools;
  } finally {
    child.stdin.end();
    child.kill();
    rmSync(home, { recursive: true, force: true });
  }
}
