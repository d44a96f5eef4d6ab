// The setup page's authentication (password, key file, SSH agent) and its connection test, in
// chromium with the program's own window commands answering (the command harness, in a
// temporary HOME) against the real test host's sshd: each method saved and loaded back unchanged
// and passing the test; a wrong host, a closed port, a wrong key and a changed host key each
// shown with their cause, the settings saved all the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { serveFrontend, launchBrowser, openPage, callsOf, shotPath } from './lib/setup_page.mjs';
import { testHost, tempHome, removeHome, sshSettings, remoteDir, removeRemoteDir } from './lib/harness.mjs';

const site = serveFrontend();
let chrome, host, repo;
before(async () => {
  host = testHost();
  repo = remoteDir(host, 'setup-auth');
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  if (repo) removeRemoteDir(host, repo);
});

const NO_GITHUB = ' GitHub is not connected — you can run public pipelines but cannot upload your own.';
const PASSED = `Saved. The connection test passed.${NO_GITHUB} Restart your AI app, then click Move to tray to keep Brindlex running.`;

// The window's commands of the program in `home`, one call at a time.
function commandHarness(home) {
  const child = spawn(process.env.BRINDLEX_COMMAND_HARNESS, [], {
    env: { HOME: home, PATH: process.env.PATH, SSH_AUTH_SOCK: host.AGENT_SOCK },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let queue = Promise.resolve();
  const call = (cmd, args) => {
    const answer = queue.then(async () => {
      child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      const { value, done } = await lines.next();
      assert.ok(!done, 'the command harness ended early');
      return JSON.parse(value);
    });
    queue = answer.catch(() => {});
    return answer.then((a) => {
      if (!a.ok) throw a.error;
      return a.value;
    });
  };
  const stop = async () => {
    child.stdin.end();
    if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('exit', resolve));
  };
  return { call, stop };
}

// A page whose connection commands are the program's own; the file chooser answers `picked`.
async function openReal(home, { picked = null } = {}) {
  const commands = commandHarness(home);
  const real = (cmd) => (args) => commands.call(cmd, args);
  const opened = await openPage(chrome.browser, site, {
    get_ssh_config: real('get_ssh_config'),
    save_ssh_config: real('save_ssh_config'),
    test_ssh_connection: real('test_ssh_connection'),
    pick_key_file: () => picked,
  });
  return { ...opened, commands, async close() {
    await opened.context.close();
    await commands.stop();
  } };
}

const settingsOf = (home) => JSON.parse(readFileSync(join(home, '.config', 'brindlex-app', 'config.json'), 'utf8'));

async function saveAndWait(page) {
  await page.getByRole('button', { name: 'Save and Register' }).click();
  await page.waitForFunction(() => document.querySelector('.toast-text') && !document.querySelector('.action-bar .btn.primary').disabled);
  return page.locator('.toast-text').innerText();
}

// The Authentication part of the form in view, then the window.
async function shot(page, name) {
  await page.evaluate(() => document.querySelector('.auth-choice').scrollIntoView({ block: 'center' }));
  await page.screenshot({ path: shotPath(name) });
}

const methodOf = (page) => page.locator('input[name="auth_method"]:checked').getAttribute('value');

test('password, key file and agent: each loaded, kept through tab clicks, tested and saved back unchanged', async () => {
  const logins = [
    { type: 'password', password: host.PASSWORD },
    { type: 'key', key_path: host.KEY },
    { type: 'agent' },
  ];
  for (const login of logins) {
    const home = tempHome(sshSettings(host, repo, { ssh_auth: login }));
    const s = await openReal(home);
    try {
      const loaded = await s.commands.call('get_ssh_config', {});
      assert.equal(await methodOf(s.page), login.type);
      if (login.type === 'key') assert.equal(await s.page.getByLabel('Private key file').inputValue(), host.KEY);
      if (login.type === 'password') assert.equal(await s.page.locator('input[type=password]').inputValue(), '••••••••');
      if (login.type === 'agent') assert.match(await s.page.locator('.agent-hint').innerText(), /SSH agent/);
      await shot(s.page, `setup-auth-${login.type}.png`);
      await s.page.getByRole('tab', { name: 'AWS VM' }).click();
      await s.page.getByRole('tab', { name: 'SSH server' }).click();
      assert.equal(await methodOf(s.page), login.type);

      assert.equal(await saveAndWait(s.page), PASSED, login.type);
      assert.equal(callsOf(s.calls, 'test_ssh_connection').length, 1);
      // Tested before it was saved, and saved as loaded.
      const order = s.calls.map((c) => c.cmd).filter((c) => c === 'test_ssh_connection' || c === 'save_ssh_config');
      assert.deepEqual(order, ['test_ssh_connection', 'save_ssh_config']);
      assert.deepEqual(settingsOf(home).ssh_auth, login);
      // The AWS tab names its provider; nothing else of the record changed.
      assert.deepEqual(await s.commands.call('get_ssh_config', {}), { ...loaded, cloud_provider: 'aws' });
    } finally {
      await s.close();
      removeHome(home);
    }
  }
});

test('choosing the method: the usual key suggested, the file chooser, the agent', async () => {
  const home = tempHome(sshSettings(host, repo, { ssh_auth: { type: 'password', password: 'wrong' } }));
  const s = await openReal(home, { picked: host.KEY });
  try {
    assert.equal(await methodOf(s.page), 'password');
    await s.page.getByRole('radio', { name: 'Key file' }).check();
    assert.equal(await s.page.getByLabel('Private key file').inputValue(), '~/.ssh/id_ed25519');
    assert.equal(await s.page.locator('input[type=password]').count(), 0);
    await shot(s.page, 'setup-auth-key-suggested.png');
    // The suggested file does not exist in this HOME: the key login fails, and the path is saved in full.
    assert.match(await saveAndWait(s.page), /^Saved, but the connection test failed: the login was not accepted \(Key auth failed: .*\)\.$/);
    assert.deepEqual(settingsOf(home).ssh_auth, { type: 'key', key_path: join(home, '.ssh', 'id_ed25519') });

    await s.page.getByRole('button', { name: 'Choose…' }).click();
    await s.page.waitForFunction((k) => document.querySelector('input[aria-label="Private key file"]').value === k, host.KEY);
    assert.equal(callsOf(s.calls, 'pick_key_file').length, 1);
    assert.equal(await saveAndWait(s.page), PASSED);
    assert.deepEqual(settingsOf(home).ssh_auth, { type: 'key', key_path: host.KEY });

    await s.page.getByRole('radio', { name: 'SSH agent' }).check();
    assert.equal(await saveAndWait(s.page), PASSED);
    assert.deepEqual(settingsOf(home).ssh_auth, { type: 'agent' });
    await shot(s.page, 'setup-auth-agent.png');
  } finally {
    await s.close();
    removeHome(home);
  }
});

// A port of 127.0.0.1 that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('a wrong host, a closed port, a wrong key and a changed host key: each cause shown, the settings saved', async () => {
  const cases = [
    { name: 'wrong-host', host: 'no-such-host.invalid',
      toast: /^Saved, but the connection test failed: the machine cannot be reached \(DNS resolve failed: .+\)\.$/ },
    { name: 'closed-port', port: String(await closedPort()),
      toast: /^Saved, but the connection test failed: the machine refused the connection \(.*Connection refused.*\)\.$/ },
    { name: 'wrong-key', key: true,
      toast: /^Saved, but the connection test failed: the login was not accepted \(Key auth failed: .+\)\.$/ },
    { name: 'changed-host-key', knownHosts: true,
      toast: /^Saved, but the connection test failed: the host key does not match the one recorded \(Host key verification failed: the ssh-ed25519 host key of \[127\.0\.0\.1\]:\d+ differs from the one recorded in .+known_hosts line 1; .*ssh-keygen -R .+\)\.$/ },
  ];
  for (const c of cases) {
    const home = tempHome(sshSettings(host, repo));
    if (c.key || c.knownHosts) {
      mkdirSync(join(home, '.ssh'), { recursive: true });
      const made = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(home, '.ssh', 'other')], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
    }
    if (c.knownHosts) {
      // Another key recorded for the test host, as when its key changed.
      const other = readFileSync(join(home, '.ssh', 'other.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ');
      writeFileSync(join(home, '.ssh', 'known_hosts'), `[${host.HOST}]:${host.PORT} ${other}\n`);
    }
    const s = await openReal(home, { picked: join(home, '.ssh', 'other') });
    try {
      if (c.host) await s.page.getByLabel('Host').fill(c.host);
      if (c.port) await s.page.getByLabel('Port').fill(c.port);
      if (c.key) await s.page.getByRole('button', { name: 'Choose…' }).click();
      if (c.key) await s.page.waitForFunction(() => document.querySelector('input[aria-label="Private key file"]').value.endsWith('/other'));
      const toast = await saveAndWait(s.page);
      assert.match(toast, c.toast, c.name);
      assert.equal(await s.page.locator('.toast-err').count(), 1, c.name);
      await shot(s.page, `setup-auth-${c.name}.png`);
      // Saved either way, and registered.
      const saved = settingsOf(home);
      if (c.host) assert.equal(saved.ssh_host, c.host);
      if (c.port) assert.equal(saved.ssh_port, Number(c.port));
      if (c.key) assert.deepEqual(saved.ssh_auth, { type: 'key', key_path: join(home, '.ssh', 'other') });
      assert.equal(callsOf(s.calls, 'register_mcp').length, 1, c.name);
    } finally {
      await s.close();
      removeHome(home);
    }
  }
});
