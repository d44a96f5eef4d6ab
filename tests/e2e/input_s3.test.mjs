// mount_s3_bucket through the SDK stdio client. There is no S3 or FUSE here: a private sshd of this
// test gives its sessions a PATH on which logging stand-ins for sudo, apt-get, fusermount3,
// mountpoint and rclone come first (tests/support/testhost/s3); the binary's settings point at it
// as the cloud machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { testHost, sshRun, shellQuote, sshSettings, startStdioClient, writeSettings } from './lib/harness.mjs';
import { startStandInSshd, leaseMountPoint, MOUNT_POINT, protocolErrors } from './lib/input_support.mjs';

const NO_VM = "No Brindlex AWS VM is active, so there is nothing to mount S3 on. In Brindlex, choose the 'Cloud VM' tab, " +
  "connect your AWS account, and click 'Provision VM'. That VM gets an IAM role for keyless S3 access and " +
  "Brindlex routes the connection to it automatically. (The 'SSH server' tab connects to your own server, which " +
  'has no S3 access.)';
const NO_BUCKET = 'No S3 bucket specified and none is selected in the Brindlex app.';
const CHECKLIST = '\nChecklist: (1) the VM was provisioned by Brindlex (has the instance role), (2) rclone + fuse3 are ' +
  'installed, (3) the bucket name and region are correct.';

let host;
let session;
let stdoutErrors = [];
let sshd;

// "cloud" without the aws provider: commands go to the configured SSH target as it is.
function cloud(extra) {
  return sshSettings(host, `${host.ACCOUNT_HOME}/unused`, {
    connection_type: 'cloud', cloud_provider: '', aws_vm_host: '127.0.0.1', aws_bucket: '', aws_region: '', ...extra,
  });
}

const mount = (settings, args) => {
  writeSettings(session.home, settings);
  return session.call('mount_s3_bucket', args);
};

// Every remote step in order, as the stand-ins log them.
function expectedCalls(remote) {
  const hasLine = existsSync('/etc/fuse.conf') && readFileSync('/etc/fuse.conf', 'utf8').split('\n').includes('user_allow_other');
  return 'sudo [apt-get] [install] [-y] [-qq] [fuse3]\napt-get [install] [-y] [-qq] [fuse3]\n' +
    (hasLine ? '' : 'sudo [tee] [-a] [/etc/fuse.conf]\n') +
    `fusermount3 [-u] [${MOUNT_POINT}]\n` +
    `rclone [mount] [${remote}] [${MOUNT_POINT}] [--read-only] [--allow-other] [--daemon] [--dir-cache-time] [10s] ` +
    `[--vfs-cache-mode] [minimal]\nmountpoint [-q] [${MOUNT_POINT}]\n`;
}

function mounted(remote) {
  return `Mounted s3://${remote} at ${MOUNT_POINT} on the VM (read-only, via the VM's IAM role — no keys).\n` +
    `Pass input_dir='${MOUNT_POINT}' to execute_pipeline to run on this data without downloading it.`;
}

before(async () => {
  host = testHost();
  sshd = await startStandInSshd(host);
  session = await startStdioClient({ settings: cloud({}) });
  stdoutErrors = protocolErrors(session);
});

after(async () => {
  await session?.close();
  await sshd?.stop();
  assert.deepEqual(stdoutErrors, [], 'the server wrote something unreadable to stdout');
});

test('refusals without a cloud machine or a bucket come before any remote command', async () => {
  // Nothing listens on port 1: a command sent anyway would answer with an SSH error instead.
  const cases = [
    [{ connection_type: '', aws_bucket: 'b' }, { bucket: 'b' }, NO_VM],
    [{ connection_type: 'ssh', aws_bucket: 'b' }, { bucket: 'b' }, NO_VM],
    [{ connection_type: 'Cloud', aws_bucket: 'b' }, { bucket: 'b' }, NO_VM],
    [{ aws_vm_host: '', aws_bucket: 'b' }, { bucket: 'b' }, NO_VM],
    [{ aws_vm_host: ' \t', aws_bucket: 'b' }, {}, NO_VM],
    [{ aws_bucket: '' }, {}, NO_BUCKET],
    [{ aws_bucket: '' }, { bucket: null, prefix: null }, NO_BUCKET],
    [{ aws_bucket: '  ' }, { bucket: '' }, NO_BUCKET],
    [{ aws_bucket: '' }, { bucket: ' \t ', prefix: 'x' }, NO_BUCKET],
  ];
  for (const [settings, args, answer] of cases) {
    const r = await mount(cloud({ ssh_port: 1, ...settings }), args);
    assert.deepEqual(r, { text: answer, isError: true }, JSON.stringify([settings, args]));
  }

  const unreachable = await mount(cloud({ ssh_port: 1 }), { bucket: 'data-bucket' });
  assert.equal(unreachable.isError, true);
  assert.match(unreachable.text, /^Cannot reach the analysis machine: .+\nCould not mount the S3 bucket: /);
});

test('mounts with the exact rclone command, then a second call replaces the first mount', async (t) => {
  const release = await leaseMountPoint(host);
  t.after(release);
  sshd.clearCalls();

  // Blanks around the bucket and slashes around the prefix go; an empty region means us-east-1.
  const first = await mount(cloud({ ssh_port: sshd.port }), { bucket: '  data-bucket ', prefix: ' /runs/2024/ ' });
  assert.deepEqual(first, { text: mounted('data-bucket/runs/2024'), isError: false });
  const firstRemote = ':s3,provider=AWS,env_auth=true,region=us-east-1:data-bucket/runs/2024';
  assert.equal(sshd.calls(), expectedCalls(firstRemote));
  assert.equal(readFileSync(`${MOUNT_POINT}/remote.txt`, 'utf8'), `${firstRemote}\n`);

  // The app's bucket (holding a quote) when none is given; a prefix of slashes and blanks mounts it whole.
  sshd.clearCalls();
  const second = await mount(cloud({ ssh_port: sshd.port, aws_bucket: " o'brien-data ", aws_region: 'eu-west-1' }),
    { prefix: ' // ' });
  assert.deepEqual(second, { text: mounted("o'brien-data"), isError: false });
  const secondRemote = ":s3,provider=AWS,env_auth=true,region=eu-west-1:o'brien-data";
  assert.equal(sshd.calls(), expectedCalls(secondRemote));
  // The first mount was taken down (its object gone) before the second came up.
  assert.deepEqual(readdirSync(MOUNT_POINT), ['remote.txt']);
  assert.equal(readFileSync(`${MOUNT_POINT}/remote.txt`, 'utf8'), `${secondRemote}\n`);
});

test('a failed mount answers with the mount log; a missing rclone is a failure too', async (t) => {
  const release = await leaseMountPoint(host);
  t.after(release);
  sshd.clearCalls();

  const failed = await mount(cloud({ ssh_port: sshd.port, aws_region: 'us-west-2' }), { bucket: 'missing-bucket', prefix: 'x' });
  assert.deepEqual(failed, {
    text: 'Failed to mount s3://missing-bucket/x: MOUNT_FAIL\nERROR : s3 bucket missing-bucket: couldn\'t list: ' +
      'NoSuchBucket: The specified bucket does not exist\nFatal error: failed to mount FUSE fs: daemon exited ' +
      `with error code 1${CHECKLIST}`,
    isError: true,
  });
  assert.equal(sshd.calls(), expectedCalls(':s3,provider=AWS,env_auth=true,region=us-west-2:missing-bucket/x'));

  // Without rclone the mount point is still made and lists fine: only the mount check tells.
  rmSync(`${sshd.bin}/rclone`);
  t.after(() => copyFileSync(join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/s3/rclone'), `${sshd.bin}/rclone`));
  assert.notEqual(sshRun(host, 'command -v rclone').code, 0, 'a real rclone is installed here');
  const noRclone = await mount(cloud({ ssh_port: sshd.port }), { bucket: 'data-bucket' });
  assert.equal(noRclone.isError, true, noRclone.text);
  assert.ok(noRclone.text.startsWith('Failed to mount s3://data-bucket: MOUNT_FAIL\n'), noRclone.text);
  assert.match(noRclone.text, /rclone: (command )?not found/);
  assert.ok(noRclone.text.endsWith(CHECKLIST), noRclone.text);
  assert.equal(sshRun(host, `ls -A ${shellQuote(MOUNT_POINT)}`).code, 0);
});
