// The cloud layer's Signature V4 headers against the reference signer (@smithy/signature-v4),
// for a table of requests: query strings with spaces, "~", reserved characters and unicode
// keys, repeated names, S3 paths signed as sent, other paths normalised and escaped again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { SignatureV4 } from '@smithy/signature-v4';

class Sha256 {
  constructor(secret) {
    this.h = secret ? createHmac('sha256', Buffer.from(secret)) : createHash('sha256');
  }
  update(data) {
    this.h.update(data);
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

const creds = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' };
const time = 1767323045; // 2026-01-02T03:04:05Z

const s3Hash = (body) => createHash('sha256').update(body ?? '').digest('hex');

const cases = [
  {
    name: 'EC2 Query POST',
    service: 'ec2', region: 'eu-west-1', method: 'POST', path: '/',
    headers: [['host', 'ec2.eu-west-1.amazonaws.com'], ['content-type', 'application/x-www-form-urlencoded; charset=utf-8']],
    body: 'Action=DescribeImages&Version=2016-11-15&Owner.1=099720109477&Filter.1.Name=name&Filter.1.Value.1=ubuntu%2Fimages%2Fhvm-ssd%2A',
  },
  {
    name: 'STS with an empty region-less path and header white space',
    service: 'sts', region: 'us-east-1', method: 'POST', path: '/',
    headers: [['Host', 'sts.us-east-1.amazonaws.com'], ['Content-Type', '  application/x-www-form-urlencoded;   charset=utf-8 '], ['X-Custom', 'a\t\tb  c']],
    body: 'Action=GetCallerIdentity&Version=2011-06-15',
  },
  {
    name: 'S3 ListObjectsV2 with spaces, tilde and unicode in the prefix and token',
    service: 's3', region: 'eu-central-1', method: 'GET', path: '/', escape_path: false,
    query: [['list-type', '2'], ['delimiter', '/'], ['prefix', 'my data/ün~ï (1)/'], ['continuation-token', '1a+b/c=d']],
    headers: [['host', 'bucket-1.s3.eu-central-1.amazonaws.com'], ['x-amz-content-sha256', s3Hash('')]],
  },
  {
    name: 'S3 object path with unicode key signed as sent',
    service: 's3', region: 'us-west-2', method: 'GET', path: '/my.bucket/donn%C3%A9es/%E6%97%A5%E6%9C%AC%20x~y.txt', escape_path: false,
    query: [['x-id', 'GetObject']],
    headers: [['host', 's3.us-west-2.amazonaws.com'], ['x-amz-content-sha256', s3Hash('')]],
  },
  {
    name: 'unicode query names, empty values, repeated names and reserved characters',
    service: 'ec2', region: 'ap-south-1', method: 'GET', path: '/',
    query: [['Ünï', 'ä ö'], ['empty', ''], ['tag', 'z'], ['tag', 'a b'], ["!'()*", "!'()*~"], ['a=b&c', '%20+']],
    headers: [['host', 'ec2.ap-south-1.amazonaws.com']],
  },
  {
    name: 'path with dot segments, doubled slashes and an escaped blank, escaped again',
    service: 'sts', region: 'us-east-2', method: 'GET', path: '/a/./b//c/../d%20e/~f/',
    headers: [['host', 'sts.us-east-2.amazonaws.com']],
  },
];

function reference(c) {
  const signer = new SignatureV4({ credentials: creds, region: c.region, service: c.service, sha256: Sha256,
    applyChecksum: false, uriEscapePath: c.escape_path ?? true });
  const query = {};
  for (const [k, v] of c.query ?? []) {
    if (k in query) query[k] = [].concat(query[k], v);
    else query[k] = v;
  }
  const headers = Object.fromEntries(c.headers);
  return signer.sign({ method: c.method, protocol: 'https:', hostname: headers.host ?? headers.Host, path: c.path,
    query, headers, body: c.body }, { signingDate: new Date(time * 1000) });
}

test('signatures equal the reference signer for every request of the table', async () => {
  const input = cases.map((c) => JSON.stringify({ method: c.method, path: c.path, query: c.query ?? [], headers: c.headers,
    body: c.body ?? '', region: c.region, service: c.service, access_key: creds.accessKeyId,
    secret_key: creds.secretAccessKey, time, escape_path: c.escape_path ?? true })).join('\n') + '\n';
  const r = spawnSync(process.env.BRINDLEX_CLOUD_HARNESS, ['sign'], { input, encoding: 'utf8', timeout: 30_000 });
  assert.equal(r.status, 0, r.stderr);
  const ours = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(ours.length, cases.length);
  for (const [i, c] of cases.entries()) {
    const signed = await reference(c);
    assert.equal(ours[i]['x-amz-date'], signed.headers['x-amz-date'], c.name);
    assert.equal(ours[i].authorization, signed.headers.authorization, c.name);
  }
});
