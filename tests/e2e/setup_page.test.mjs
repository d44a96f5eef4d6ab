// The setup page's frame, Step 1 (SSH and AWS), Step 2 (GitHub) and Save and Register, in
// chromium with a stand-in bridge and fake timers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveFrontend, launchBrowser, openPage, callsOf, emitEvent, shotPath } from './lib/setup_page.mjs';

const server = serveFrontend();
let chrome;
before(async () => {
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
});

const open = (handlers, opts) => openPage(chrome.browser, server, handlers, opts);

const SHIPPED = readFileSync(join(process.env.BRINDLEX_SOURCE_DIR, 'dist/setup.sh'));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const ENDPOINT = /^BRINDLEX_SETUP_ENDPOINT:STRING=(.*)$/m.exec(readFileSync(join(process.env.BRINDLEX_BUILD_DIR, 'CMakeCache.txt'), 'utf8'))[1];

// Runs a copied command line with bash, a stand-in curl that serves `served` at the set-up script's
// address only, and a stand-in sudo that records what it was asked to run.
function runCopied(command, served) {
  const dir = mkdtempSync(join(tmpdir(), 'brindlex-copied-'));
  try {
    writeFileSync(join(dir, 'served'), served);
    writeFileSync(join(dir, 'curl'), `#!/bin/bash
[ "$*" = "--proto =https -fsSLo brindlex-setup.sh ${ENDPOINT}/setup.sh" ] || { echo "curl: (22) 404 for $*" >&2; exit 22; }
cp ${dir}/served brindlex-setup.sh
`, { mode: 0o755 });
    writeFileSync(join(dir, 'sudo'), `#!/bin/bash\necho "$*" >${dir}/sudo.log\n`, { mode: 0o755 });
    // No socket as standard input: bash would read ~/.bashrc for it.
    const r = spawnSync('bash', ['-c', command], { cwd: dir, encoding: 'utf8', env: { PATH: `${dir}:/usr/bin:/bin` },
      stdio: ['ignore', 'pipe', 'pipe'] });
    const sudo = existsSync(join(dir, 'sudo.log')) ? readFileSync(join(dir, 'sudo.log'), 'utf8').trim() : null;
    return { status: r.status, output: r.stdout + r.stderr, sudo, fetched: existsSync(join(dir, 'brindlex-setup.sh')) ? readFileSync(join(dir, 'brindlex-setup.sh')) : null };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('load sequence, SSH form and the verified set-up command', async () => {
  const { page, calls, context } = await open({
    get_ssh_config: () => ({ host: 'lab.example.org', port: 2222, user: 'ana', auth_method: 'password',
      password: '••••••••', key_path: '', repo_path: '/home/ana/brindlex', connection_type: 'ssh', cloud_provider: '' }),
  });
  try {
    assert.deepEqual(calls.filter((c) => !c.cmd.startsWith('get_github_repo') && c.cmd !== 'get_per_pipeline_repo').map((c) => c.cmd),
      ['get_ssh_config', 'aws_get_config', 'aws_vm_status', 'get_github_username', 'plugin:event|listen', 'plugin:event|listen']);
    assert.deepEqual(callsOf(calls, 'plugin:event|listen').map((c) => c.args.event), ['github-login-complete', 'github-login-error']);
    assert.equal(await page.getByLabel('Host').inputValue(), 'lab.example.org');
    assert.equal(await page.getByLabel('Port').inputValue(), '2222');
    assert.equal(await page.getByRole('tab', { name: 'SSH server' }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator('.hint').first().innerText(), 'Keep Brindlex in the tray to let your AI app use it.');

    const toggle = page.getByRole('button', { name: /To install everything Brindlex needs/ });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const command = await page.locator('.command').textContent();
    assert.match(command, /^curl --proto '=https' -fsSLo brindlex-setup\.sh https:\/\/[^ ]+\/setup\.sh && echo '[0-9a-f]{64} {2}brindlex-setup\.sh' \| sha256sum -c - && sudo bash brindlex-setup\.sh$/);
    // The shipped set-up script, at the build's address and under its own digest: the digest the
    // cloud machine's start-up script checks its carried copy against.
    const digest = sha256(SHIPPED);
    assert.ok(command.includes(` ${ENDPOINT}/setup.sh `), command);
    assert.ok(command.includes(`'${digest}  brindlex-setup.sh'`), command);
    const startup = readFileSync(join(process.env.BRINDLEX_BUILD_DIR, 'generated/cloud/startup.sh'), 'utf8');
    assert.equal(/^SETUP_SHA256="(.*)"$/m.exec(startup)[1], digest);
    // Pasted, it runs the shipped file through sudo; a file one byte off is fetched but never run.
    const good = runCopied(command, SHIPPED);
    assert.equal(good.status, 0, good.output);
    assert.equal(good.sudo, 'bash brindlex-setup.sh');
    assert.deepEqual(good.fetched, SHIPPED);
    const altered = Buffer.from(SHIPPED);
    altered[altered.length - 2] ^= 1;
    const bad = runCopied(command, altered);
    assert.notEqual(bad.status, 0);
    assert.match(bad.output, /brindlex-setup\.sh: FAILED/);
    assert.equal(bad.sudo, null, 'not run');
    await page.getByRole('button', { name: 'Copy' }).click();
    assert.equal(await page.locator('.toast-ok .toast-text').innerText(), 'Command copied.');
    assert.equal(await page.locator('.toast-ok .toast-icon').innerText(), '✓');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
    await page.screenshot({ path: shotPath('setup_ssh_tab.png') });
    assert.deepEqual(calls.filter((c) => c.cmd === '<pageerror>' || c.cmd === '<console>'), []);
  } finally {
    await context.close();
  }
});

test('Save and Register checks the SSH fields and sends the record', async () => {
  const cases = [
    { host: '', user: 'u', port: '22', toast: 'SSH host and user are required.' },
    { host: '   ', user: 'u', port: '22', toast: 'SSH host and user are required.' },
    { host: 'h', user: '', port: '22', toast: 'SSH host and user are required.' },
    { host: 'h', user: 'u', port: '', toast: 'SSH port must be a number between 1 and 65535.' },
    { host: 'h', user: 'u', port: 'abc', toast: 'SSH port must be a number between 1 and 65535.' },
    { host: 'h', user: 'u', port: '70000', toast: 'SSH port must be a number between 1 and 65535.' },
    { host: 'h', user: 'u', port: '22.5', toast: 'SSH port must be a number between 1 and 65535.' },
    { host: ' h ', user: 'u', port: ' 2222 ', sent: { host: ' h ', port: 2222 },
      toast: 'Saved. The connection test passed. GitHub is not connected — you can run public pipelines but cannot upload your own. Restart your AI app, then click Move to tray to keep Brindlex running.' },
  ];
  const { page, calls, context } = await open();
  try {
    for (const c of cases) {
      const before = callsOf(calls, 'save_ssh_config').length;
      await page.getByLabel('Host').fill(c.host);
      await page.getByLabel('User').fill(c.user);
      await page.getByLabel('Port').fill(c.port);
      await page.getByRole('button', { name: 'Save and Register' }).click();
      await page.waitForFunction(() => !document.querySelector('.action-bar .btn.primary').disabled);
      assert.equal((await page.locator('.toast-text').innerText()), c.toast, JSON.stringify(c));
      const saves = callsOf(calls, 'save_ssh_config');
      if (c.sent) {
        assert.equal(saves.length, before + 1);
        const sent = saves.at(-1).args.config;
        assert.equal(sent.host, c.sent.host);
        assert.equal(sent.port, c.sent.port);
        assert.deepEqual(Object.keys(sent), ['host', 'port', 'user', 'auth_method', 'password', 'key_path', 'repo_path', 'connection_type', 'cloud_provider']);
        assert.equal(callsOf(calls, 'register_mcp').length, 1);
      } else {
        assert.equal(saves.length, before, 'nothing sent');
      }
    }
  } finally {
    await context.close();
  }
});

test('tabs keep key authentication; the AWS tab saves "cloud" with port 22; register failure', async () => {
  const { page, calls, context } = await open({
    get_ssh_config: () => ({ host: 'h', port: 22, user: 'u', auth_method: 'key', password: '', key_path: '/k/id',
      repo_path: '/r', connection_type: 'ssh', cloud_provider: '' }),
    get_github_username: () => 'octo',
    register_mcp: () => { throw 'MCP server not started yet'; },
  });
  try {
    await page.getByLabel('Port').fill('nonsense');
    await page.getByRole('tab', { name: 'AWS VM' }).click();
    assert.equal(await page.getByRole('tab', { name: 'AWS VM' }).getAttribute('aria-selected'), 'true');
    await page.getByRole('button', { name: 'Save and Register' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text'));
    assert.equal(await page.locator('.toast-text').innerText(), 'Failed: MCP server not started yet');
    const sent = callsOf(calls, 'save_ssh_config').at(-1).args.config;
    assert.deepEqual({ ...sent }, { host: 'h', port: 22, user: 'u', auth_method: 'key', password: '', key_path: '/k/id',
      repo_path: '/r', connection_type: 'cloud', cloud_provider: 'aws' });

    // Back on the SSH tab: the loaded key authentication is still what goes out.
    await page.getByRole('tab', { name: 'SSH server' }).click();
    await page.getByLabel('Port').fill('22');
    await page.getByRole('button', { name: 'Save and Register' }).click();
    await page.waitForFunction(() => !document.querySelector('.action-bar .btn.primary').disabled);
    const again = callsOf(calls, 'save_ssh_config').at(-1).args.config;
    assert.equal(again.connection_type, 'ssh');
    assert.equal(again.auth_method, 'key');
    assert.equal(again.key_path, '/k/id');
  } finally {
    await context.close();
  }
});

test('toast timing: replaced at once, gone 6 s after the call that showed its text', async () => {
  const { page, context } = await open();
  try {
    const save = () => page.getByRole('button', { name: 'Save and Register' }).click();
    const shown = async () => (await page.locator('.toast-text').count()) ? page.locator('.toast-text').innerText() : null;
    await save();
    assert.equal(await shown(), 'SSH host and user are required.');
    await page.clock.runFor(3000);
    await save();  // the same text again: it still goes 6 s after the first
    await page.clock.runFor(3100);
    assert.equal(await shown(), null);
    assert.equal(await page.locator('.hint').first().innerText(), 'Keep Brindlex in the tray to let your AI app use it.');

    await save();
    await page.clock.runFor(3000);
    await page.getByLabel('Host').fill('h');
    await page.getByLabel('User').fill('u');
    await page.getByLabel('Port').fill('x');
    await save();  // another text: it replaces the first at once and stays its full 6 s
    assert.equal(await shown(), 'SSH port must be a number between 1 and 65535.');
    await page.clock.runFor(5000);
    assert.equal(await shown(), 'SSH port must be a number between 1 and 65535.');
    await page.clock.runFor(1100);
    assert.equal(await shown(), null);
    assert.equal(await page.locator('.toast-err').count(), 0);
  } finally {
    await context.close();
  }
});

test('AWS account: Connect rules, badges and bucket list', async () => {
  let connected = false;
  const { page, calls, context } = await open({
    get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
      connection_type: 'cloud', cloud_provider: 'aws' }),
    aws_get_config: () => ({ access_key: 'AKIAEXAMPLE', region: 'eu-west-1', bucket: 'saved-bucket',
      user_name: connected ? 'brindlex-user' : '', has_credentials: true }),
    aws_reverify: () => { throw 'InvalidClientTokenId: The security token included in the request is invalid.'; },
    aws_connect: (args) => { connected = true; return args.accessKey === 'AKIAEXAMPLE' ? '123456789012' : 'other'; },
    aws_list_buckets: () => ['alpha', 'beta'],
    aws_set_bucket: ({ bucket }) => { if (bucket === 'beta') throw 'AccessDenied: no'; return null; },
  });
  try {
    const account = page.locator('.subcard').nth(0);
    assert.equal(await account.locator('.badge').innerText(), 'Saved, click Connect to verify');
    assert.equal(await page.getByLabel('Secret Access Key').inputValue(), '••••••••••••');
    assert.equal(await page.getByLabel('Region').inputValue(), 'eu-west-1');
    assert.equal(await page.getByLabel('Bucket', { exact: true }).isDisabled(), true);
    assert.equal(await page.getByLabel('Bucket', { exact: true }).locator('option').innerText(), 'saved-bucket');
    assert.equal(await page.getByRole('button', { name: 'Provision VM' }).isEnabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Set up AWS access' }).isDisabled(), true);

    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.subcard .badge-ok'));
    const sent = callsOf(calls, 'aws_connect')[0].args;
    assert.deepEqual(sent, { accessKey: 'AKIAEXAMPLE', secretKey: '', region: 'eu-west-1' });
    assert.equal(await account.locator('.badge').innerText(), 'Connected · 123456789012');
    await page.waitForFunction(() => document.querySelectorAll('#machine select')[1]?.options.length === 3);
    assert.deepEqual(await page.getByLabel('Bucket', { exact: true }).locator('option').allInnerTexts(), ['select', 'alpha', 'beta']);
    assert.equal(await page.getByRole('button', { name: 'Set up AWS access' }).isEnabled(), true);

    await page.getByLabel('Bucket', { exact: true }).selectOption('beta');
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'AccessDenied: no');
    await page.getByLabel('Bucket', { exact: true }).selectOption('');
    assert.equal(callsOf(calls, 'aws_set_bucket').at(-1).args.bucket, '');
  } finally {
    await context.close();
  }

  // Nothing saved: both fields are required.
  const second = await open({
    get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
      connection_type: 'cloud', cloud_provider: 'aws' }),
  });
  try {
    const p = second.page;
    const toast = () => p.locator('.toast-text').innerText();
    await p.getByRole('button', { name: 'Connect', exact: true }).click();
    assert.equal(await toast(), 'Enter your AWS access key.');
    await p.getByLabel('Access Key ID').fill('AKIAX');
    await p.getByLabel('Secret Access Key').fill('   ');
    await p.getByRole('button', { name: 'Connect', exact: true }).click();
    assert.equal(await toast(), 'Enter your AWS secret access key.');
    assert.equal(await p.getByLabel('Bucket', { exact: true }).locator('option').innerText(), '(connect first to list buckets)');
    assert.equal(await p.getByRole('button', { name: 'Provision VM' }).isDisabled(), true);
    assert.equal(callsOf(second.calls, 'aws_connect').length, 0);
  } finally {
    await second.context.close();
  }
});

test('AWS VM: provisioning, the permission branch and the running badge', async () => {
  let provisionError = 'UnauthorizedOperation: You are not authorized to perform this operation.';
  const handlers = {
    get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
      connection_type: 'cloud', cloud_provider: 'aws' }),
    aws_get_config: () => ({ access_key: 'AKIAEXAMPLE', region: 'us-east-2', bucket: '', user_name: "o'brien", has_credentials: true }),
    aws_reverify: () => '123456789012',
    aws_provision: () => { if (provisionError) throw provisionError; return { instance_id: 'i-0abc', public_ip: '203.0.113.7' }; },
  };
  const { page, calls, context } = await open(handlers);
  try {
    await page.getByRole('button', { name: 'Provision VM' }).click();
    const dialog = page.getByRole('dialog', { name: 'Grant AWS access' });
    await dialog.waitFor();
    const command = await dialog.locator('.command-box').textContent();
    assert.match(command, /^curl --proto '=https' -fsSLo brindlex-aws-setup\.sh https:\/\/[^ ]+\/brindlex-aws-setup\.sh && echo '[0-9a-f]{64} {2}brindlex-aws-setup\.sh' \| sha256sum -c - && bash brindlex-aws-setup\.sh 'o'\\''brien'$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
    assert.equal(await page.locator('.toast-text').innerText(),
      'Missing AWS permissions. Copied a setup command and opened CloudShell; paste it there, press Enter, then click Provision VM again.');
    await page.screenshot({ path: shotPath('setup_aws_access_dialog.png') });
    await dialog.getByRole('button', { name: 'Copy' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    await page.clock.runFor(2100);
    assert.equal(await dialog.getByRole('button', { name: 'Copy' }).count(), 1);
    await dialog.getByRole('button', { name: 'Open CloudShell' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0);
    const opened = callsOf(calls, 'plugin:shell|open').at(-1).args.path;
    assert.match(opened, /\/cloudshell\/home\?region=us-east-2$/);

    provisionError = 'InvalidParameterValue: bad';
    await page.getByRole('button', { name: 'Provision VM' }).click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent.startsWith('Provision failed'));
    assert.equal(await page.locator('.toast-text').innerText(), 'Provision failed: InvalidParameterValue: bad');

    provisionError = null;
    await page.getByRole('button', { name: 'Provision VM' }).click();
    await page.waitForFunction(() => document.querySelector('.subcard .badge-ok + *') || document.querySelectorAll('.badge-ok').length === 2);
    assert.equal(await page.locator('.subcard').nth(1).locator('.badge').innerText(), 'Running · 203.0.113.7');
    assert.equal(await page.locator('.toast-text').innerText(), 'VM ready: i-0abc (203.0.113.7). Click Save and Register to use it.');
    await page.evaluate(() => {
      document.querySelector('.subcard').scrollIntoView({ block: 'start' });
      window.scrollBy(0, -76);  // below the sticky top bar
    });
    await page.screenshot({ path: shotPath('setup_aws_running.png') });

    // Stop asks first; Cancel runs nothing.
    await page.getByRole('button', { name: 'Stop VM' }).click();
    const confirm = page.getByRole('dialog', { name: 'Stop the VM?' });
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(callsOf(calls, 'aws_stop_vm').length, 0);
  } finally {
    await context.close();
  }
});

test('a failed provisioning: what it left stays in view, and a machine it recorded takes over the card', async () => {
  const denied = 'service error: unhandled error (UnauthorizedOperation): Error { code: "UnauthorizedOperation", message: "You are not authorized to perform this operation.", aws_request_id: "req-7" }';
  const cases = [
    // The launch happened and recorded the instance: no "click Provision VM again", no dialog.
    { name: 'after the launch', left: 'Left in your AWS account (region us-east-1): key pair brindlex-1a2b3c4d, security group sg-01, instance i-01.',
      recorded: true, toast: 'err', buttons: ['Stop VM', 'Terminate VM'], badge: 'Provisioned' },
    // Only a key pair was left and nothing is recorded: the permission help as before, the key pair still named.
    { name: 'before the launch', left: 'Left in your AWS account (region us-east-1): key pair brindlex-1a2b3c4d.',
      recorded: false, toast: 'info', dialog: true, buttons: ['Provision VM'], badge: null },
  ];
  for (const c of cases) {
    let recorded = false;
    const error = `${denied}. ${c.left}`;
    const { page, calls, context } = await open({
      get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
        connection_type: 'cloud', cloud_provider: 'aws' }),
      aws_get_config: () => ({ access_key: 'AKIAEXAMPLE', region: 'us-east-1', bucket: '', user_name: 'ana', has_credentials: true }),
      aws_reverify: () => '123456789012',
      aws_provision: () => { recorded = c.recorded; throw error; },
      aws_vm_status: () => (recorded ? { provisioned: true, instance_id: 'i-01', host: '' } : { provisioned: false, instance_id: '', host: '' }),
      aws_vm_state: () => { throw denied; },
    });
    try {
      const vm = page.locator('.subcard').nth(1);
      await vm.getByRole('button', { name: 'Provision VM' }).click();
      await page.waitForFunction(() => document.querySelector('.toast-text') && !document.querySelector('.subcard:nth-child(2) button:disabled'));
      assert.equal(await vm.getByRole('note').innerText(), c.left, c.name);
      assert.equal(callsOf(calls, 'aws_vm_status').length, 2, 'the card is read again');
      assert.equal(await page.locator(`.toast-${c.toast}`).count(), 1, c.name);
      if (c.toast === 'err') assert.equal(await page.locator('.toast-text').innerText(), `Provision failed: ${error}`);
      assert.equal(await page.getByRole('dialog', { name: 'Grant AWS access' }).count(), c.dialog ? 1 : 0, c.name);
      if (c.dialog) await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      assert.deepEqual(await vm.locator('.buttons button').allInnerTexts(), c.buttons, c.name);
      if (c.badge) assert.equal(await vm.locator('.badge').innerText(), c.badge);
      else assert.equal(await vm.locator('.badge').count(), 0);
      await vm.screenshot({ path: shotPath(`setup_provision_left_${c.recorded ? 'recorded' : 'unrecorded'}.png`) });
      if (!c.recorded) {
        // A second failure naming the same leftovers does not repeat them.
        await vm.getByRole('button', { name: 'Provision VM' }).click();
        await page.waitForFunction(() => document.querySelectorAll('[role=dialog]').length === 1);
        assert.equal(await vm.getByRole('note').count(), 1, 'the same text is not shown twice');
      }
    } finally {
      await context.close();
    }
  }
});

test('the bucket list shows its whole text when there are no buckets', async () => {
  const { page, context } = await open({
    get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
      connection_type: 'cloud', cloud_provider: 'aws' }),
    aws_get_config: () => ({ access_key: 'AKIAEXAMPLE', region: 'us-east-1', bucket: '', user_name: 'ana', has_credentials: true }),
    aws_reverify: () => '123456789012',
  });
  try {
    const list = page.getByLabel('Bucket', { exact: true });
    assert.equal(await list.locator('option').innerText(), '(no buckets, create one in S3 then refresh)');
    // The text's width in the list's font against the room left of the list's arrow.
    const [text, room] = await list.evaluate((el) => {
      const style = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      return [ctx.measureText(el.options[0].text).width,
        el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 24];
    });
    assert.ok(text <= room, `the text needs ${text} px, the list has ${room}`);
    await page.locator('.subcard').nth(2).screenshot({ path: shotPath('setup_bucket_empty.png') });
  } finally {
    await context.close();
  }
});

test('machine badges by state', async () => {
  const states = [['running', 'ok', 'Running · 198.51.100.2'], ['stopped', 'warn', 'Stopped'], ['pending', 'warn', 'pending…'],
    ['stopping', 'warn', 'stopping…'], ['shutting-down', 'plain', 'Provisioned'], [null, 'plain', 'Provisioned']];
  for (const [s, kind, text] of states) {
    const { page, context } = await open({
      get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
        connection_type: 'cloud', cloud_provider: 'aws' }),
      aws_vm_status: () => ({ provisioned: true, instance_id: 'i-1', host: '198.51.100.2' }),
      aws_vm_state: () => { if (s === null) throw 'boom'; return s; },
    });
    try {
      const badge = page.locator('.subcard').nth(1).locator('.badge');
      assert.equal(await badge.innerText(), text, String(s));
      assert.equal(await badge.getAttribute('class'), `badge badge-${kind}`);
      const names = await page.locator('.subcard').nth(1).locator('button').allInnerTexts();
      assert.deepEqual(names, s === 'stopped' ? ['Start VM', 'Terminate VM'] : ['Stop VM', 'Terminate VM']);
    } finally {
      await context.close();
    }
  }
});

test('GitHub: device code, polling every 3 s, events and disconnect', async () => {
  let polls = 0;
  let user = null;
  const { page, calls, context } = await open({
    start_github_login: () => ({ user_code: 'WDJB-MJHT', verification_uri: 'https://github.com/login/device' }),
    get_github_username: () => { polls++; return user; },
    clear_github_token: () => null,
    set_per_pipeline_repo: ({ value }) => { if (value) throw 'disk full'; return null; },
  });
  try {
    const section = page.locator('#github');
    await page.getByRole('button', { name: 'Connect GitHub' }).click();
    await section.locator('.user-code').waitFor();
    assert.equal(await section.locator('.user-code').innerText(), 'WDJB-MJHT');
    assert.equal(await section.locator('.waiting').innerText(), 'Waiting for you to authorize…');
    assert.equal(callsOf(calls, 'plugin:shell|open').at(-1).args.path, 'https://github.com/login/device');
    const start = polls;
    await page.clock.runFor(2900);
    assert.equal(polls, start);
    await page.clock.runFor(200);
    // The poll's answer travels through the stand-in bridge asynchronously.
    for (let i = 0; i < 100 && polls === start; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(polls, start + 1);

    await emitEvent(page, 'github-login-complete', null);  // nothing changes
    assert.equal(await section.locator('.user-code').count(), 1);
    await emitEvent(page, 'github-login-error', 'Device code expired. Please try again.');
    assert.equal(await page.locator('.toast-text').innerText(), 'GitHub login failed: Device code expired. Please try again.');
    assert.equal(await section.locator('.user-code').count(), 1);

    user = 'octo';
    await page.clock.runFor(3000);
    await section.getByText('Connected as').waitFor();
    assert.equal(await page.locator('.toast-text').innerText(), 'GitHub connected as octo');
    const after = polls;
    await page.clock.runFor(9000);
    assert.equal(polls, after, 'polling stopped');
    assert.equal(await section.locator('.repo-row .muted').innerText(), 'github.com/octo/');

    // A failed change of the checkbox leaves it as it was (a click: check() would keep
    // clicking a box that the page turns back).
    await section.getByRole('checkbox').click();
    await page.waitForFunction(() => document.querySelector('.toast-text')?.textContent === 'disk full');
    assert.equal(await section.getByRole('checkbox').isChecked(), false);

    await section.getByRole('button', { name: 'Disconnect' }).click();
    await section.getByRole('button', { name: 'Connect GitHub' }).waitFor();
    assert.equal(await page.locator('.toast-text').innerText(), 'Disconnected from GitHub.');
  } finally {
    await context.close();
  }
});

test('machine actions: every outcome and its message', async () => {
  const cases = [
    { state: 'stopped', button: 'Start VM', cmd: 'aws_start_vm', value: '198.51.100.9',
      ok: 'VM started (198.51.100.9). Its IP changed and Brindlex updated it automatically.', badge: 'Running · 198.51.100.9' },
    { state: 'stopped', button: 'Start VM', cmd: 'aws_start_vm', error: 'IncorrectInstanceState: no', err: 'Start failed: IncorrectInstanceState: no', badge: 'Stopped' },
    { state: 'running', button: 'Stop VM', confirm: 'Stop the VM?', ok: 'VM stopped. Compute billing paused; disk is kept. Start it anytime.', cmd: 'aws_stop_vm', badge: 'Stopped' },
    { state: 'running', button: 'Stop VM', confirm: 'Stop the VM?', cmd: 'aws_stop_vm', error: 'x', err: 'Stop failed: x', badge: 'Running · 198.51.100.2' },
    { state: 'running', button: 'Terminate VM', confirm: 'Terminate the VM?', cmd: 'aws_teardown', ok: 'VM terminated and cleaned up.', badge: null },
    { state: 'stopped', button: 'Terminate VM', confirm: 'Terminate the VM?', cmd: 'aws_teardown', error: 'y', err: 'Terminate failed: y', badge: 'Stopped' },
  ];
  for (const c of cases) {
    const { page, calls, context } = await open({
      get_ssh_config: () => ({ host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
        connection_type: 'cloud', cloud_provider: 'aws' }),
      aws_vm_status: () => ({ provisioned: true, instance_id: 'i-1', host: '198.51.100.2' }),
      aws_vm_state: () => c.state,
      [c.cmd]: () => { if (c.error) throw c.error; return c.value ?? null; },
    });
    try {
      const vm = page.locator('.subcard').nth(1);
      await vm.getByRole('button', { name: c.button }).click();
      if (c.confirm) {
        const dialog = page.getByRole('dialog', { name: c.confirm });
        assert.equal(await dialog.locator('li').count(), 3);
        await dialog.getByRole('button', { name: c.button }).click();
      }
      const expected = c.ok ?? c.err;
      await page.waitForFunction((t) => document.querySelector('.toast-text')?.textContent === t, expected);
      assert.equal(callsOf(calls, c.cmd).length, 1, c.cmd);
      if (c.badge) assert.equal(await vm.locator('.badge').innerText(), c.badge, JSON.stringify(c));
      else {
        assert.equal(await vm.locator('.badge').count(), 0);
        assert.equal(await vm.getByRole('button', { name: 'Provision VM' }).count(), 1);
      }
    } finally {
      await context.close();
    }
  }
});

test('GitHub repository options and the tray button report every outcome', async () => {
  let fail = false;
  const { page, calls, context } = await open({
    get_github_username: () => 'octo',
    get_github_repo: () => 'brindlex-hub',
    set_github_repo: () => { if (fail) throw 'Repository name cannot be empty.'; return null; },
    set_per_pipeline_repo: () => { if (fail) throw 'disk full'; return null; },
    clear_github_token: () => { throw 'read-only file system'; },
    move_to_tray: () => { throw 'window main does not exist'; },
  });
  try {
    const section = page.locator('#github');
    const waitToast = (t) => page.waitForFunction((x) => document.querySelector('.toast-text')?.textContent === x, t);
    await section.getByRole('textbox').fill('  my-pipes ');
    await section.getByRole('button', { name: 'Save' }).click();
    await waitToast('Repository name saved.');
    assert.equal(callsOf(calls, 'set_github_repo')[0].args.repo, '  my-pipes ');
    fail = true;
    await section.getByRole('button', { name: 'Save' }).click();
    await waitToast('Repository name cannot be empty.');
    fail = false;
    await section.getByRole('checkbox').check();
    await waitToast('Switched to per-pipeline repository mode.');
    assert.equal(await section.locator('.hint').innerText(), 'The AI will ask you for a repository name each time you upload a pipeline.');
    await section.getByRole('checkbox').uncheck();
    await waitToast('Switched to single repository mode.');
    await section.getByRole('button', { name: 'Disconnect' }).click();
    await waitToast('Failed: read-only file system');
    assert.equal(await section.getByText('Connected as').count(), 1);
    await page.getByRole('button', { name: 'Move to tray' }).click();
    await waitToast('Failed: window main does not exist');
    // Signed in: the success toast has no GitHub note.
    await page.getByLabel('Host').fill('h');
    await page.getByLabel('User').fill('u');
    await page.getByRole('button', { name: 'Save and Register' }).click();
    await waitToast('Saved. The connection test passed. Restart your AI app, then click Move to tray to keep Brindlex running.');
  } finally {
    await context.close();
  }
});
