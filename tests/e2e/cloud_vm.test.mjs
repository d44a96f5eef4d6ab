// The cloud machine's window commands against the stateful EC2 stand-in: account check,
// provisioning, state, stop, start and teardown on the settings of a temporary HOME, each row
// of what a failed provisioning leaves behind, the known_hosts entries of old addresses, and a
// recorded machine that a new provisioning or a change of region must not lose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { offlineSettings, tempHome, removeHome } from './lib/harness.mjs';
import { startAwsStandin, runHarness } from '../support/aws_standin.mjs';

const KEY = 'AKIDSTANDIN';
const images = [{ imageId: 'ami-1', creationDate: '2025-01-01T00:00:00.000Z' }];

async function world(standin = {}, settings = {}) {
  const aws = await startAwsStandin({ images, ...standin });
  const home = tempHome(offlineSettings('http://127.0.0.1:9', settings));
  const app = join(home, '.config', 'brindlex-app');
  const env = { HOME: home, XDG_CONFIG_HOME: join(home, '.config') };
  return {
    aws, home, app,
    cmd: (op, args = {}) => runHarness(aws.url, { op, ...args }, env),
    // The saved settings; a key the file does not hold reads as the empty text it stands for.
    settings: () => new Proxy(JSON.parse(readFileSync(join(app, 'config.json'), 'utf8')), { get: (t, k) => t[k] ?? '' }),
    raw: () => readFileSync(join(app, 'config.json'), 'utf8'),
    async close() {
      removeHome(home);
      await aws.close();
    },
  };
}

const connected = { aws_access_key: KEY, aws_secret_key: 'secret', aws_region: '' };

test('connect, provision, stop, start and tear down one machine', async () => {
  const w = await world({ buckets: { zz: {}, aa: {} } });
  try {
    assert.deepEqual((await w.cmd('aws_get_config')).value, { region: '', bucket: '', user_name: '', access_key: '', has_credentials: false });
    assert.deepEqual(await w.cmd('aws_reverify'), { ok: false, error: 'No saved AWS credentials.' });

    const bad = await w.cmd('aws_connect', { accessKey: 'AKIDWRONG', secretKey: 's', region: 'eu-west-1' });
    assert.match(bad.error, /^service error: unhandled error \(InvalidClientTokenId\): Error \{ code: "InvalidClientTokenId", message: "The security token included in the request is invalid\.", aws_request_id: "req-\d+" \}$/);
    assert.equal(w.settings().aws_access_key, '');

    assert.deepEqual(await w.cmd('aws_connect', { accessKey: `  ${KEY} `, secretKey: ' secret\t', region: '  ' }), { ok: true, value: '123456789012' });
    assert.deepEqual((await w.cmd('aws_get_config')).value, { region: 'us-east-1', bucket: '', user_name: 'pipeline-runner', access_key: KEY, has_credentials: true });
    assert.equal(w.settings().aws_secret_key, 'secret');
    // A blank secret keeps the saved one.
    assert.equal((await w.cmd('aws_connect', { accessKey: KEY, secretKey: ' ', region: 'eu-west-1' })).ok, true);
    assert.equal(w.settings().aws_secret_key, 'secret');
    assert.deepEqual(await w.cmd('aws_reverify'), { ok: true, value: '123456789012' });
    assert.deepEqual(await w.cmd('aws_vm_state'), { ok: true, value: 'none' });

    // An address EC2 hands out again must not meet the key of the machine that had it before.
    const known = join(w.app, 'known_hosts');
    writeFileSync(known, '203.0.113.11 ssh-ed25519 AAAAold\nother.example ssh-ed25519 AAAAkeep\n[203.0.113.11]:2222 ssh-ed25519 AAAAport\n', { mode: 0o600 });

    const vm = await w.cmd('aws_provision');
    assert.equal(vm.ok, true, vm.error);
    assert.deepEqual(Object.keys(vm.value), ['instance_id', 'public_ip']);
    assert.equal(vm.value.public_ip, '203.0.113.11');
    const s = w.settings();
    assert.equal(s.aws_instance_id, vm.value.instance_id);
    assert.equal(s.aws_vm_host, '203.0.113.11');
    assert.equal(s.connection_type, 'cloud');
    assert.equal(s.cloud_provider, 'aws');
    assert.equal(s.aws_instance_type, 't3.small');
    assert.match(s.aws_key_name, /^brindlex-[0-9a-f]{8}$/);
    assert.equal(s.aws_vm_key_path, join(w.app, 'keys', `${s.aws_key_name}.pem`));
    assert.equal(statSync(s.aws_vm_key_path).mode & 0o777, 0o600);
    assert.equal(statSync(join(w.app, 'keys')).mode & 0o777, 0o700);
    assert.equal(readFileSync(s.aws_vm_key_path, 'utf8'), w.aws.state.keyPairs.get(s.aws_key_name));
    assert.equal(readFileSync(known, 'utf8'), 'other.example ssh-ed25519 AAAAkeep\n[203.0.113.11]:2222 ssh-ed25519 AAAAport\n');

    const inst = w.aws.state.instances.get(s.aws_instance_id);
    assert.equal(inst.form['MetadataOptions.HttpTokens'], 'required');
    assert.match(inst.form.ClientToken, /^[0-9a-f-]{36}$/);
    assert.equal(inst.form.InstanceType, 't3.small');
    assert.equal(inst.form['IamInstanceProfile.Name'], 'brindlex-vm-profile');
    assert.equal(Buffer.from(inst.userData, 'base64').toString().split('\n')[0], '#!/bin/bash');
    const group = w.aws.state.groups.get(s.aws_sg_id);
    assert.deepEqual(group.rules, [{ cidr: '198.51.100.7/32', from: '22', to: '22' }]);
    assert.equal(group.name, s.aws_key_name);

    assert.deepEqual((await w.cmd('aws_vm_status')).value, { provisioned: true, instance_id: s.aws_instance_id, host: '203.0.113.11' });
    assert.deepEqual(await w.cmd('aws_vm_state'), { ok: true, value: 'running' });
    assert.deepEqual(await w.cmd('aws_stop_vm'), { ok: true, value: null });
    assert.deepEqual(await w.cmd('aws_vm_state'), { ok: true, value: 'stopped' });

    writeFileSync(known, '203.0.113.11 ssh-ed25519 AAAAfirst\n203.0.113.12 ssh-ed25519 AAAAstale\n', { mode: 0o600 });
    assert.deepEqual(await w.cmd('aws_start_vm'), { ok: true, value: '203.0.113.12' });
    assert.equal(w.settings().aws_vm_host, '203.0.113.12');
    assert.equal(readFileSync(known, 'utf8'), '', 'both the old and the new address forget their keys');

    // Teardown waits for "terminated" before deleting the group: the stand-in refuses while it runs.
    w.aws.cfg.terminatingPolls = 3;
    writeFileSync(known, '203.0.113.12 ssh-ed25519 AAAAsecond\n', { mode: 0o600 });
    assert.deepEqual(await w.cmd('aws_teardown'), { ok: true, value: null });
    const after = w.settings();
    for (const k of ['aws_instance_id', 'aws_sg_id', 'aws_key_name', 'aws_vm_host', 'aws_vm_key_path']) assert.equal(after[k], '', k);
    assert.equal(after.connection_type, 'cloud');
    assert.equal(inst.state, 'terminated');
    assert.equal(w.aws.state.groups.size, 0);
    assert.equal(w.aws.state.keyPairs.size, 0);
    assert.ok(existsSync(s.aws_vm_key_path), 'the key file stays');
    assert.equal(readFileSync(known, 'utf8'), '');

    const n = w.aws.requests.length;
    assert.deepEqual(await w.cmd('aws_start_vm'), { ok: false, error: 'No Brindlex-managed VM to start.' });
    assert.deepEqual(await w.cmd('aws_stop_vm'), { ok: false, error: 'No Brindlex-managed VM to stop.' });
    assert.deepEqual(await w.cmd('aws_teardown'), { ok: false, error: 'No Brindlex-managed VM to terminate.' });
    assert.equal(w.aws.requests.length, n, 'no request without a recorded machine');

    assert.deepEqual(await w.cmd('aws_list_buckets'), { ok: true, value: ['aa', 'zz'] });
    assert.deepEqual(await w.cmd('aws_set_bucket', { bucket: '  my-bucket\t' }), { ok: true, value: null });
    assert.equal(w.settings().aws_bucket, 'my-bucket');
  } finally {
    await w.close();
  }
});

// What a provisioning that fails leaves behind, row by row: the text, the account, the computer.
const rows = [
  { name: 'missing access key', settings: { aws_access_key: '' }, error: /^Connect your AWS account first\.$/, requests: 0, left: {} },
  { name: 'DescribeImages failure', fail: { DescribeImages: [{ status: 403, code: 'UnauthorizedOperation', message: 'You are not authorized to perform this operation.' }] },
    error: /^service error: unhandled error \(UnauthorizedOperation\): Error \{ code: "UnauthorizedOperation", message: "You are not authorized to perform this operation\.", aws_request_id: "req-\d+" \}$/, left: {} },
  { name: 'no image', standin: { images: [] }, error: /^No Ubuntu AMI found in this region\.$/, left: {} },
  { name: 'CreateKeyPair failure', fail: { CreateKeyPair: [{ status: 400, code: 'InvalidKeyPair.Duplicate', message: 'exists' }] }, error: /^service error: unhandled error \(InvalidKeyPair\.Duplicate\)/, left: {} },
  { name: 'CreateKeyPair answer lost: not sent again', fail: { CreateKeyPair: [{ drop: true, effect: true }] },
    error: /^dispatch failure: io error: .*: Empty reply from server\. Left in your AWS account \(region us-east-1\): possibly key pair brindlex-[0-9a-f]{8}\.$/, sent: { CreateKeyPair: 1 }, left: { keyPairs: 1 } },
  { name: 'key directory failure', keysFile: true, error: /^create key dir: File exists\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}\.$/, left: { keyPairs: 1 } },
  { name: 'echo answer not an address', standin: { echo: { status: 200, body: '<html>error</html>' } },
    error: /^could not detect your public IP: the address service's answer is not an IPv4 address\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}\.$/, left: { keyPairs: 1, keyFile: true } },
  { name: 'echo answer not 2xx', standin: { echo: { status: 503, body: '203.0.113.99' } }, error: /^could not detect your public IP: the address service answered HTTP 503\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}\.$/, left: { keyPairs: 1, keyFile: true } },
  { name: 'CreateSecurityGroup failure', fail: { CreateSecurityGroup: [{ status: 400, code: 'VPCIdNotSpecified', message: 'No default VPC for this user' }] },
    error: /^service error: unhandled error \(VPCIdNotSpecified\): .* \}\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}\.$/, left: { keyPairs: 1, keyFile: true } },
  { name: 'CreateSecurityGroup answer lost: not sent again', fail: { CreateSecurityGroup: [{ drop: true, effect: true }] },
    error: /: key pair brindlex-[0-9a-f]{8}, possibly security group brindlex-[0-9a-f]{8}\.$/, sent: { CreateSecurityGroup: 1 }, left: { keyPairs: 1, groups: 1, keyFile: true } },
  { name: 'AuthorizeSecurityGroupIngress failure', fail: { AuthorizeSecurityGroupIngress: [{ status: 400, code: 'InvalidParameterValue', message: 'bad' }] },
    error: /: key pair brindlex-[0-9a-f]{8}, security group sg-0+1\.$/, left: { keyPairs: 1, groups: 1, keyFile: true } },
  { name: 'RunInstances failure', fail: { RunInstances: [{ status: 400, code: 'InvalidParameterValue', message: 'Value (brindlex-vm-profile) for parameter iamInstanceProfile.name is invalid. Invalid IAM Instance Profile name' }] },
    error: /^service error: unhandled error \(InvalidParameterValue\): Error \{ code: "InvalidParameterValue", message: "Value \(brindlex-vm-profile\) for parameter iamInstanceProfile\.name is invalid\. Invalid IAM Instance Profile name", aws_request_id: "req-\d+" \}\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}, security group sg-0+1\.$/,
    left: { keyPairs: 1, groups: 1, keyFile: true } },
  { name: 'RunInstances answer lost: sent again with the same client token, one instance', fail: { RunInstances: [{ drop: true, effect: true }] },
    ok: true, sent: { RunInstances: 2 }, sameToken: true, left: { keyPairs: 1, groups: 1, instances: 1, keyFile: true, recorded: true } },
  { name: 'a failed poll', fail: { DescribeInstances: [{ status: 400, code: 'InvalidInstanceID.NotFound', message: 'gone' }] },
    error: /^service error: unhandled error \(InvalidInstanceID\.NotFound\): .* \}\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}, security group sg-0+1, instance i-0+1\.$/,
    left: { keyPairs: 1, groups: 1, instances: 1, keyFile: true, recorded: true } },
  { name: 'the wait running out', standin: { pendingPolls: 1000 },
    error: /^The VM was created but didn't become reachable in time\. Check the EC2 console\. Left in your AWS account \(region us-east-1\): key pair brindlex-[0-9a-f]{8}, security group sg-0+1, instance i-0+1\.$/,
    sent: { DescribeInstances: 30 }, left: { keyPairs: 1, groups: 1, instances: 1, keyFile: true, recorded: true } },
];

for (const row of rows) {
  test(`provisioning ends at: ${row.name}`, async () => {
    const w = await world(row.standin, { ...connected, ...row.settings });
    try {
      for (const [action, f] of Object.entries(row.fail ?? {})) w.aws.fail(action, ...f);
      if (row.keysFile) writeFileSync(join(w.app, 'keys'), 'not a directory');
      const r = await w.cmd('aws_provision');
      if (row.ok) assert.equal(r.ok, true, r.error);
      else {
        assert.equal(r.ok, false);
        assert.match(r.error, row.error);
      }
      const count = (a) => w.aws.requests.filter((x) => x.action === a).length;
      if (row.requests !== undefined) assert.equal(w.aws.requests.length, row.requests);
      for (const [a, n] of Object.entries(row.sent ?? {})) assert.equal(count(a), n, a);
      if (row.sameToken) {
        const tokens = w.aws.requests.filter((x) => x.action === 'RunInstances').map((x) => x.form.ClientToken);
        assert.equal(new Set(tokens).size, 1);
      }
      const left = { keyPairs: 0, groups: 0, instances: 0, keyFile: false, recorded: false, ...row.left };
      assert.equal(w.aws.state.keyPairs.size, left.keyPairs, 'key pairs');
      assert.equal(w.aws.state.groups.size, left.groups, 'groups');
      assert.equal(w.aws.state.instances.size, left.instances, 'instances');
      const keys = join(w.app, 'keys');
      const files = existsSync(keys) && statSync(keys).isDirectory() ? readdirSync(keys) : [];
      assert.equal(files.length, left.keyFile ? 1 : 0, `key files: ${files}`);
      const s = w.settings();
      if (left.recorded) {
        const [id] = [...w.aws.state.instances.keys()];
        assert.equal(s.aws_instance_id, id, 'the instance is recorded so that teardown can remove it');
        assert.deepEqual(await w.cmd('aws_teardown'), { ok: true, value: null });
        assert.equal(w.aws.state.groups.size + w.aws.state.keyPairs.size, 0);
      } else {
        assert.equal(s.aws_instance_id, '');
      }
      if (!row.ok) assert.equal(w.settings().connection_type, '');
    } finally {
      await w.close();
    }
  });
}

test('a settings save that fails after the launch names the running machine', async () => {
  const w = await world({}, connected);
  try {
    // The settings folder becomes a file once the recorded instance is first polled: the final save fails.
    let moved = false;
    w.aws.cfg.hooks = { DescribeInstances: () => {
      if (moved) return;
      moved = true;
      renameSync(w.app, `${w.app}.away`);
      writeFileSync(w.app, '');
    } };
    const r = await w.cmd('aws_provision');
    assert.equal(r.ok, false);
    const [id] = [...w.aws.state.instances.keys()];
    assert.match(r.error, new RegExp(`^The settings could not be saved: [^.]+[^.]\\. The machine ${id} \\(203\\.0\\.113\\.11\\) runs but is not recorded\\.$`));
    assert.equal(w.aws.state.instances.get(id).state, 'running');
    assert.ok(existsSync(join(`${w.app}.away`, 'keys', `${w.aws.state.instances.get(id).keyName}.pem`)), 'the key file stays');
    assert.equal(JSON.parse(readFileSync(join(`${w.app}.away`, 'config.json'), 'utf8')).aws_instance_id, id, 'recorded at the launch');
  } finally {
    rmSync(w.app, { force: true });
    await w.close();
  }
});

test('a recorded machine is never replaced by a new one', async () => {
  const w = await world({}, connected);
  const sent = (from, a) => w.aws.requests.slice(from).filter((x) => x.action === a).length;
  try {
    const first = await w.cmd('aws_provision');
    assert.equal(first.ok, true, first.error);
    const id = first.value.instance_id;

    // While it exists, in any state, provisioning refuses before creating anything.
    for (const [state, prepare] of [['running', null], ['stopped', async () => {
      await w.cmd('aws_stop_vm');
      assert.deepEqual(await w.cmd('aws_vm_state'), { ok: true, value: 'stopped' });
    }]]) {
      if (prepare) await prepare();
      const before = w.raw();
      const n = w.aws.requests.length;
      assert.deepEqual(await w.cmd('aws_provision'), { ok: false,
        error: `A Brindlex-managed VM is already recorded: ${id} (${state}). Start, stop or terminate it before provisioning another.` });
      assert.deepEqual(w.aws.requests.slice(n).map((x) => x.action), ['DescribeInstances'], state);
      assert.equal(w.raw(), before);
    }
    // Its state cannot be read: still no second machine.
    w.aws.fail('DescribeInstances', { status: 403, code: 'UnauthorizedOperation', message: 'You are not authorized to perform this operation.' });
    let n = w.aws.requests.length;
    const unread = await w.cmd('aws_provision');
    assert.match(unread.error, new RegExp(`^A Brindlex-managed VM is recorded \\(${id}\\) and its state could not be read: service error: unhandled error \\(UnauthorizedOperation\\): .*\\}\\. Start, stop or terminate it before provisioning another\\.$`));
    assert.equal(sent(n, 'CreateKeyPair'), 0);
    assert.equal(w.aws.state.instances.size, 1);

    // Terminated outside Brindlex, or unknown to EC2: it is gone, and a new one may be recorded.
    w.aws.state.instances.get(id).state = 'terminated';
    const second = await w.cmd('aws_provision');
    assert.equal(second.ok, true, second.error);
    assert.equal(w.settings().aws_instance_id, second.value.instance_id);
    w.aws.state.instances.delete(second.value.instance_id);
    const third = await w.cmd('aws_provision');
    assert.equal(third.ok, true, third.error);
    assert.equal(w.settings().aws_instance_id, third.value.instance_id);

    // Another provisioning records its machine while this one launches: this one is left, named, and not recorded.
    await w.cmd('aws_teardown');
    const cfg = join(w.app, 'config.json');
    w.aws.cfg.hooks = { RunInstances: () => {
      writeFileSync(cfg, JSON.stringify({ ...JSON.parse(readFileSync(cfg, 'utf8')), aws_instance_id: 'i-other' }));
    } };
    n = w.aws.requests.length;
    const raced = await w.cmd('aws_provision');
    assert.equal(sent(n, 'RunInstances'), 1);
    const launched = [...w.aws.state.instances.keys()].at(-1);
    assert.match(raced.error, new RegExp(`^The settings meanwhile record another VM \\(i-other\\)\\. Left in your AWS account \\(region us-east-1\\): key pair brindlex-[0-9a-f]{8}, security group sg-[0-9]+, instance ${launched}\\.$`));
    assert.equal(sent(n, 'DescribeInstances'), 0, 'no wait for a machine that cannot be recorded');
    assert.equal(w.settings().aws_instance_id, 'i-other');
    w.aws.cfg.hooks = {};

    // Two started together in the window's process: the second is refused at once.
    writeFileSync(cfg, JSON.stringify({ ...JSON.parse(readFileSync(cfg, 'utf8')), aws_instance_id: '' }));
    const count = w.aws.state.instances.size;
    const both = await w.cmd('aws_provision_together');
    const [a, b] = both.value;
    assert.equal(a.ok, true, a.error);
    assert.deepEqual(b, { ok: false, error: 'A VM is already being provisioned. Wait until it has finished.' });
    assert.equal(w.aws.state.instances.size, count + 1);
    assert.equal(w.settings().aws_instance_id, a.value.instance_id);
  } finally {
    await w.close();
  }
});

test('the region does not change under a recorded machine', async () => {
  // EC2 knows an instance only in its own region: from another one it would read as gone.
  const w = await world({}, connected);
  const connect = (region) => w.cmd('aws_connect', { accessKey: KEY, secretKey: '', region });
  try {
    const first = await w.cmd('aws_provision');
    assert.equal(first.ok, true, first.error);
    const id = first.value.instance_id;
    for (const [state, prepare] of [['running', null], ['stopped', () => w.cmd('aws_stop_vm')]]) {
      if (prepare) await prepare();
      const before = w.raw();
      assert.deepEqual(await connect('eu-west-1'), { ok: false,
        error: `A Brindlex-managed VM is recorded in us-east-1: ${id} (${state}). Terminate it before changing the region.` });
      assert.equal(w.raw(), before, state);
    }
    w.aws.fail('DescribeInstances', { status: 403, code: 'UnauthorizedOperation', message: 'You are not authorized to perform this operation.' });
    const unread = await connect('eu-west-1');
    assert.match(unread.error, new RegExp(`^A Brindlex-managed VM is recorded in us-east-1 \\(${id}\\) and its state could not be read: service error: unhandled error \\(UnauthorizedOperation\\): .*\\}\\. Terminate it before changing the region\\.$`));
    assert.equal(w.settings().aws_region, '');
    // The same region (blank is us-east-1) connects as before.
    assert.equal((await connect(' us-east-1 ')).ok, true);

    // Once it is gone the region may change, and the next machine is made there.
    w.aws.state.instances.get(id).state = 'terminated';
    assert.equal((await connect('eu-west-1')).ok, true);
    assert.equal(w.settings().aws_region, 'eu-west-1');
    const second = await w.cmd('aws_provision');
    assert.equal(second.ok, true, second.error);
    assert.equal(w.aws.state.instances.get(second.value.instance_id).region, 'eu-west-1');
  } finally {
    await w.close();
  }
});

test('teardown reports a group it could not delete, and a refused termination changes nothing', async () => {
  const w = await world({}, connected);
  try {
    assert.equal((await w.cmd('aws_provision')).ok, true);
    const s = w.settings();
    w.aws.fail('DeleteSecurityGroup', { status: 400, code: 'DependencyViolation', message: `resource ${s.aws_sg_id} has a dependent object` });
    const r = await w.cmd('aws_teardown');
    assert.equal(r.ok, false);
    assert.equal(r.error, `The VM was terminated, but could not delete security group ${s.aws_sg_id}: service error: unhandled error (DependencyViolation): Error { code: "DependencyViolation", message: "resource ${s.aws_sg_id} has a dependent object", aws_request_id: "${/aws_request_id: "([^"]+)"/.exec(r.error)[1]}" }. Delete it in the EC2 console.`);
    assert.equal(w.settings().aws_instance_id, '', 'the terminated machine is forgotten');
    assert.equal(w.aws.state.keyPairs.size, 0, 'the key pair still went');

    assert.equal((await w.cmd('aws_provision')).ok, true);
    const before = w.raw();
    w.aws.fail('TerminateInstances', { status: 400, code: 'UnauthorizedOperation', message: 'no' });
    const t = await w.cmd('aws_teardown');
    assert.match(t.error, /^service error: unhandled error \(UnauthorizedOperation\)/);
    assert.equal(w.raw(), before);
  } finally {
    await w.close();
  }
});
