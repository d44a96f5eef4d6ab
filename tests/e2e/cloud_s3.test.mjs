// S3 listings of the cloud layer against the AWS stand-in: the requests equal what
// @aws-sdk/client-s3 sends for the same inputs, pages are followed by continuation token,
// folders come from common prefixes, and failures read as the SDK's error texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { S3Client, ListObjectsV2Command, ListBucketsCommand } from '@aws-sdk/client-s3';
import { startAwsStandin, runHarness } from '../support/aws_standin.mjs';

let aws;
const KEY = 'AKIDSTANDIN';
const SECRET = 'secret/with+chars';

before(async () => {
  aws = await startAwsStandin({
    buckets: {
      'data-bucket': { 'reads/a b.fastq': 10, 'reads/': 0, 'reads/sub/x.txt': 3, 'reads/ün~ï.bam': 2048, 'reads/z/deep/k': 1, 'top.txt': 7, 'reads/nosize': null },
    },
    bucketOrder: ['zeta', null, 'Alpha', 'beta', 'alpha'],
  });
});
after(() => aws.close());

const harness = (call) => runHarness(aws.url, call);

function sdk(region) {
  return new S3Client({ region, endpoint: aws.url, forcePathStyle: true, credentials: { accessKeyId: KEY, secretAccessKey: SECRET }, maxAttempts: 1 });
}

// What identifies a request on the wire: method, path, query (sorted), body.
const shape = (r) => ({ method: r.method, path: r.path, query: [...r.query].sort((a, b) => (a[0] + a[1] < b[0] + b[1] ? -1 : 1)), body: r.body });

test('ListObjectsV2 pages equal the SDK\'s requests and gather folders and files', async () => {
  const prefix = 'reads/';
  aws.requests.length = 0;
  const client = sdk('eu-central-1');
  let token;
  do {
    const page = await client.send(new ListObjectsV2Command({ Bucket: 'data-bucket', Prefix: prefix, Delimiter: '/', ContinuationToken: token }));
    token = page.IsTruncated ? page.NextContinuationToken : undefined;
  } while (token);
  const reference = aws.requests.splice(0).map(shape);
  assert.ok(reference.length >= 3, 'the fixture spans several pages');

  const ours = await harness({ op: 'list_objects', access_key: ` ${KEY}\n`, secret_key: SECRET, region: ' eu-central-1 ', bucket: 'data-bucket', prefix });
  assert.deepEqual(aws.requests.map(shape), reference);
  for (const r of aws.requests) {
    assert.match(r.headers.authorization, /^AWS4-HMAC-SHA256 Credential=AKIDSTANDIN\/\d{8}\/eu-central-1\/s3\/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=[0-9a-f]{64}$/);
    assert.equal(r.headers['x-amz-content-sha256'], 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  }
  assert.deepEqual(ours, { ok: true, value: {
    prefixes: ['reads/sub/', 'reads/z/'],
    objects: [['reads/a b.fastq', 10], ['reads/nosize', 0], ['reads/ün~ï.bam', 2048]],
  } });
});

test('an empty prefix lists the top level', async () => {
  const ours = await harness({ op: 'list_objects', access_key: KEY, secret_key: SECRET, region: '', bucket: 'data-bucket', prefix: '' });
  assert.deepEqual(ours.value, { prefixes: ['reads/'], objects: [['top.txt', 7]] });
  const last = aws.requests.at(-1);
  assert.match(last.headers.authorization, /\/us-east-1\/s3\//);
  assert.deepEqual(last.query.find(([k]) => k === 'prefix'), ['prefix', '']);
});

test('listing failures read as the SDK error texts', async () => {
  const missing = await harness({ op: 'list_objects', access_key: KEY, secret_key: SECRET, region: 'eu-west-1', bucket: 'no-such', prefix: '' });
  assert.equal(missing.ok, false);
  assert.match(missing.error, /^service error: NoSuchBucket: The specified bucket does not exist: Error \{ code: "NoSuchBucket", message: "The specified bucket does not exist", aws_request_id: "(req-\d+)", s3_extended_request_id: "host-\1" \}$/);

  const badKey = await harness({ op: 'list_objects', access_key: 'AKIDWRONG', secret_key: SECRET, region: 'eu-west-1', bucket: 'data-bucket', prefix: '' });
  assert.match(badKey.error, /^service error: unhandled error \(InvalidAccessKeyId\): Error \{ code: "InvalidAccessKeyId", message: "The AWS Access Key Id you provided does not exist in our records\.", aws_request_id: "req-\d+", s3_extended_request_id: "host-req-\d+" \}$/);

  // A later page failing ends the listing with that page's error; nothing gathered is returned.
  aws.fail('ListObjectsV2', {}, {}, { pass: true }, { status: 403, code: 'AccessDenied', message: 'Access Denied' });
  const n = aws.requests.length;
  const denied = await harness({ op: 'list_objects', access_key: KEY, secret_key: SECRET, region: 'eu-west-1', bucket: 'data-bucket', prefix: 'reads/' });
  assert.match(denied.error, /^service error: unhandled error \(AccessDenied\): Error \{ code: "AccessDenied", message: "Access Denied"/);
  assert.equal(aws.requests.length - n, 4, 'the first page on its third attempt (500s retried), then the second page, denied and not retried');
});

test('a stand-in that is gone is a dispatch failure', async () => {
  const gone = await startAwsStandin();
  const url = gone.url;
  await gone.close();
  const out = await runHarness(url, { op: 'list_buckets', access_key: KEY, secret_key: SECRET, region: '' });
  assert.match(out.error, /^dispatch failure: io error: error sending request for url \(http:\/\/127\.0\.0\.1:\d+\/\?x-id=ListBuckets\): .*connect/i);
});

test('ListBuckets equals the SDK\'s request and answers the names sorted, nameless ones left out', async () => {
  aws.requests.length = 0;
  await sdk('us-east-1').send(new ListBucketsCommand({}));
  const reference = aws.requests.splice(0).map(shape);
  const ours = await harness({ op: 'list_buckets', access_key: KEY, secret_key: SECRET, region: '' });
  assert.deepEqual(aws.requests.map(shape), reference);
  assert.deepEqual(ours, { ok: true, value: ['Alpha', 'alpha', 'beta', 'zeta'] });
});
