// The EC2 and STS requests of the cloud layer equal, body for body, what @aws-sdk/client-ec2
// and @aws-sdk/client-sts send to a recording stand-in for the same inputs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  EC2Client, DescribeImagesCommand, CreateKeyPairCommand, CreateSecurityGroupCommand, AuthorizeSecurityGroupIngressCommand,
  RunInstancesCommand, DescribeInstancesCommand, StartInstancesCommand, StopInstancesCommand, TerminateInstancesCommand,
  DeleteSecurityGroupCommand, DeleteKeyPairCommand,
} from '@aws-sdk/client-ec2';
import { STSClient, GetCallerIdentityCommand } from '@aws-sdk/client-sts';
import { startAwsStandin, runHarness } from '../support/aws_standin.mjs';

const KEY = 'AKIDSTANDIN';
const SECRET = 'secret';
const REGION = 'eu-north-1';
const credentials = { accessKeyId: KEY, secretAccessKey: SECRET };
const images = [{ imageId: 'ami-old', creationDate: '2024-01-01T00:00:00.000Z' }, { imageId: 'ami-new', creationDate: '2025-06-01T00:00:00.000Z' }];

const wire = (r) => ({ method: r.method, path: r.path, contentType: r.headers['content-type'], body: r.body });

test('provisioning, lifecycle and account check send the SDK clients\' bodies', async () => {
  const ours = await startAwsStandin({ images });
  const keyDir = mkdtempSync(join(tmpdir(), 'brindlex-keys-'));
  try {
    const vm = await runHarness(ours.url, { op: 'provision_vm', access_key: KEY, secret_key: SECRET, region: REGION, instance_type: 'm7i.large', key_dir: keyDir });
    assert.equal(vm.ok, true, vm.error);
    const id = vm.value.instance_id;
    for (const op of ['stop_vm', 'vm_state', 'start_vm']) {
      assert.equal((await runHarness(ours.url, { op, access_key: KEY, secret_key: SECRET, region: REGION, instance_id: id })).ok, true, op);
    }
    const td = await runHarness(ours.url, { op: 'terminate_vm', access_key: KEY, secret_key: SECRET, region: REGION, instance_id: id, sg_id: vm.value.sg_id, key_name: vm.value.key_name });
    assert.deepEqual(td, { ok: true, value: { terminated: true, error: '' } });
    assert.equal((await runHarness(ours.url, { op: 'verify_credentials', access_key: KEY, secret_key: SECRET, region: REGION })).ok, true);

    const sent = ours.requests.filter((r) => r.service !== 'echo');
    const form = (action) => sent.find((r) => r.action === action).form;

    // The same inputs through the SDK clients, to a stand-in of their own.
    const ref = await startAwsStandin({ images });
    try {
      const ec2 = new EC2Client({ region: REGION, endpoint: ref.url, credentials, maxAttempts: 1 });
      const sts = new STSClient({ region: REGION, endpoint: ref.url, credentials, maxAttempts: 1 });
      const run = form('RunInstances');
      const name = vm.value.key_name;
      let group;
      let instance;
      // Each of our requests again, built by the SDK from the operation's documented inputs.
      for (const x of sent) {
        switch (x.action) {
          case 'DescribeImages':
            await ec2.send(new DescribeImagesCommand({ Owners: ['099720109477'], Filters: [
              { Name: 'name', Values: ['ubuntu/images/hvm-ssd*/ubuntu-*-amd64-server-*'] }, { Name: 'state', Values: ['available'] },
              { Name: 'architecture', Values: ['x86_64'] }, { Name: 'root-device-type', Values: ['ebs'] }] }));
            break;
          case 'CreateKeyPair': await ec2.send(new CreateKeyPairCommand({ KeyName: name })); break;
          case 'CreateSecurityGroup':
            group = (await ec2.send(new CreateSecurityGroupCommand({ GroupName: name, Description: 'Brindlex managed SSH access' }))).GroupId;
            break;
          case 'AuthorizeSecurityGroupIngress':
            await ec2.send(new AuthorizeSecurityGroupIngressCommand({ GroupId: group, IpPermissions: [
              { IpProtocol: 'tcp', FromPort: 22, ToPort: 22, IpRanges: [{ CidrIp: '198.51.100.7/32', Description: 'Brindlex' }] }] }));
            break;
          case 'RunInstances':
            instance = (await ec2.send(new RunInstancesCommand({ ImageId: 'ami-new', InstanceType: 'm7i.large', MinCount: 1, MaxCount: 1,
              KeyName: name, SecurityGroupIds: [group], UserData: run.UserData, IamInstanceProfile: { Name: 'brindlex-vm-profile' },
              TagSpecifications: [{ ResourceType: 'instance', Tags: [{ Key: 'brindlex', Value: 'true' }, { Key: 'Name', Value: name }] }],
              ClientToken: run.ClientToken, MetadataOptions: { HttpTokens: 'required' } }))).Instances[0].InstanceId;
            break;
          case 'DescribeInstances': await ec2.send(new DescribeInstancesCommand({ InstanceIds: [instance] })); break;
          case 'StopInstances': await ec2.send(new StopInstancesCommand({ InstanceIds: [instance] })); break;
          case 'StartInstances': await ec2.send(new StartInstancesCommand({ InstanceIds: [instance] })); break;
          case 'TerminateInstances': await ec2.send(new TerminateInstancesCommand({ InstanceIds: [instance] })); break;
          case 'DeleteSecurityGroup': await ec2.send(new DeleteSecurityGroupCommand({ GroupId: group })); break;
          case 'DeleteKeyPair': await ec2.send(new DeleteKeyPairCommand({ KeyName: name })); break;
          case 'GetCallerIdentity': await sts.send(new GetCallerIdentityCommand({})); break;
          default: assert.fail(`unexpected ${x.action}`);
        }
      }
      assert.equal(instance, id, 'both stand-ins number alike, so the bodies can be compared whole');
      assert.equal(form('RunInstances').ImageId, 'ami-new', 'the newest image');
      // The order of the stand-in's actions must match for a whole comparison.
      assert.deepEqual(sent.map((x) => x.action), ref.requests.map((x) => x.action));
      for (const [i, x] of sent.entries()) {
        const y = ref.requests[i];
        assert.deepEqual(wire(x), { ...wire(y), contentType: 'application/x-www-form-urlencoded; charset=utf-8' }, x.action);
      }
    } finally {
      await ref.close();
    }
  } finally {
    rmSync(keyDir, { recursive: true, force: true });
    await ours.close();
  }
});
