// A stand-in for AWS on 127.0.0.1: STS GetCallerIdentity, S3 ListBuckets and ListObjectsV2
// (delimiter, prefixes, continuation tokens), and a stateful EC2 (images, key pairs, security
// groups, instances moving pending -> running -> stopping -> stopped -> shutting-down ->
// terminated as they are polled). It records every request and answers errors in each
// service's own shape. Failures can be queued per action: {status, code, message}, or
// {drop: true} to close the connection after reading the request (an answer that never comes),
// {pass: true} to answer that one request normally. `hooks[action](form)` runs before an action
// is answered.
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';

const EC2_NS = 'http://ec2.amazonaws.com/doc/2016-11-15/';

function xmlEscape(s) {
  return String(s).replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

function parseForm(body) {
  const out = {};
  for (const part of body.split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const k = decodeURIComponent(part.slice(0, eq).replace(/\+/g, ' '));
    out[k] = decodeURIComponent(part.slice(eq + 1).replace(/\+/g, ' '));
  }
  return out;
}

// The private key CreateKeyPair hands out: RSA 2048 in PKCS#1 PEM without a final line feed, as
// EC2 answers for the default key type and format.
export function ec2KeyMaterial() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048, privateKeyEncoding: { type: 'pkcs1', format: 'pem' } });
  return privateKey.trimEnd();
}

let counter = 0;
const rid = () => `req-${(++counter).toString().padStart(6, '0')}`;

export async function startAwsStandin(options = {}) {
  const cfg = {
    accessKey: 'AKIDSTANDIN',
    account: '123456789012',
    arn: 'arn:aws:iam::123456789012:user/ops/pipeline-runner',
    buckets: {},          // name -> { key: size }
    bucketOrder: null,    // names in the order ListBuckets lists them
    pageSize: 2,
    images: [],           // [{ imageId, creationDate }]
    // polls of DescribeInstances an instance spends in each passing state
    pendingPolls: 1, stoppingPolls: 1, terminatingPolls: 1,
    publicIp: (n) => `203.0.113.${10 + n}`,
    ...options,
  };
  const requests = [];
  const failures = {};  // action -> queue
  const state = { keyPairs: new Map(), groups: new Map(), instances: new Map(), launches: 0 };

  function reply(res, status, body, headers = {}) {
    res.writeHead(status, { 'Content-Type': 'text/xml;charset=UTF-8', ...headers });
    res.end(body);
  }

  function serviceOf(req) {
    const m = /Credential=([^/]*)\/[0-9]{8}\/([^/]+)\/([^/]+)\/aws4_request/.exec(req.headers.authorization ?? '');
    return m ? { key: m[1], region: m[2], service: m[3] } : null;
  }

  function queryError(res, service, status, code, message) {
    if (service === 'ec2') {
      return reply(res, status, `<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error><Code>${xmlEscape(code)}</Code><Message>${xmlEscape(message)}</Message></Error></Errors><RequestID>${rid()}</RequestID></Response>`);
    }
    if (service === 'sts') {
      return reply(res, status, `<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">\n  <Error>\n    <Type>Sender</Type>\n    <Code>${xmlEscape(code)}</Code>\n    <Message>${xmlEscape(message)}</Message>\n  </Error>\n  <RequestId>${rid()}</RequestId>\n</ErrorResponse>\n`);
    }
    const id = rid();
    return reply(res, status, `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${xmlEscape(code)}</Code><Message>${xmlEscape(message)}</Message><RequestId>${id}</RequestId><HostId>host-${id}</HostId></Error>`,
      { 'x-amz-request-id': id, 'x-amz-id-2': `host-${id}` });
  }

  // ---- S3 ----
  function s3(req, res, url, action) {
    const parts = url.pathname.split('/').filter((p) => p !== '');
    if (parts.length === 0) {
      const names = cfg.bucketOrder ?? Object.keys(cfg.buckets);
      const items = names.map((n) => (n === null ? '<Bucket><CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket>'
        : `<Bucket><Name>${xmlEscape(n)}</Name><CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket>`)).join('');
      return reply(res, 200, `<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>owner</ID></Owner><Buckets>${items}</Buckets></ListAllMyBucketsResult>`);
    }
    const bucket = decodeURIComponent(parts[0]);
    const objects = cfg.buckets[bucket];
    if (!objects) return queryError(res, 's3', 404, 'NoSuchBucket', 'The specified bucket does not exist');
    const q = url.searchParams;
    const prefix = q.get('prefix') ?? '';
    const delimiter = q.get('delimiter') ?? '';
    const entries = [];
    const seen = new Set();
    for (const key of Object.keys(objects).sort()) {
      if (!key.startsWith(prefix)) continue;
      const rest = key.slice(prefix.length);
      const cut = delimiter ? rest.indexOf(delimiter) : -1;
      if (cut >= 0) {
        const p = prefix + rest.slice(0, cut + delimiter.length);
        if (!seen.has(p)) {
          seen.add(p);
          entries.push({ prefix: p, sortKey: p });
        }
      } else {
        entries.push({ key, size: objects[key], sortKey: key });
      }
    }
    const token = q.get('continuation-token');
    let start = 0;
    if (token) {
      const after = Buffer.from(token, 'base64url').toString();
      start = entries.findIndex((e) => e.sortKey > after);
      if (start < 0) start = entries.length;
    }
    const page = entries.slice(start, start + cfg.pageSize);
    const truncated = start + cfg.pageSize < entries.length;
    const next = truncated ? Buffer.from(page[page.length - 1].sortKey).toString('base64url') : null;
    const body = `<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${xmlEscape(bucket)}</Name><Prefix>${xmlEscape(prefix)}</Prefix>`
      + (token ? `<ContinuationToken>${xmlEscape(token)}</ContinuationToken>` : '')
      + (next ? `<NextContinuationToken>${next}</NextContinuationToken>` : '')
      + `<KeyCount>${page.length}</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>${xmlEscape(delimiter)}</Delimiter><IsTruncated>${truncated}</IsTruncated>`
      + page.map((e) => (e.prefix !== undefined ? `<CommonPrefixes><Prefix>${xmlEscape(e.prefix)}</Prefix></CommonPrefixes>`
        : `<Contents><Key>${xmlEscape(e.key)}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>"x"</ETag>`
          + (e.size === null ? '' : `<Size>${e.size}</Size>`) + '<StorageClass>STANDARD</StorageClass></Contents>')).join('')
      + '</ListBucketResult>';
    return reply(res, 200, body);
  }

  // ---- STS ----
  function sts(req, res, form) {
    if (form.Action !== 'GetCallerIdentity') return queryError(res, 'sts', 400, 'InvalidAction', 'Could not find operation');
    return reply(res, 200, `<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">\n  <GetCallerIdentityResult>\n    <Arn>${xmlEscape(cfg.arn)}</Arn>\n    <UserId>AIDAEXAMPLE</UserId>\n    <Account>${xmlEscape(cfg.account)}</Account>\n  </GetCallerIdentityResult>\n  <ResponseMetadata>\n    <RequestId>${rid()}</RequestId>\n  </ResponseMetadata>\n</GetCallerIdentityResponse>\n`);
  }

  // ---- EC2 ----
  function advance(inst) {
    // Each DescribeInstances moves a passing state one poll further.
    const next = { pending: ['running', cfg.pendingPolls], stopping: ['stopped', cfg.stoppingPolls], 'shutting-down': ['terminated', cfg.terminatingPolls] }[inst.state];
    if (!next) return;
    inst.polls += 1;
    if (inst.polls >= next[1]) {
      inst.state = next[0];
      inst.polls = 0;
      if (inst.state === 'running' && !inst.ip) inst.ip = cfg.publicIp(++state.launches);
      if (inst.state !== 'running') inst.ip = null;
    }
  }

  function ec2Ok(res, action, inner) {
    return reply(res, 200, `<?xml version="1.0" encoding="UTF-8"?>\n<${action}Response xmlns="${EC2_NS}"><requestId>${rid()}</requestId>${inner}</${action}Response>`);
  }

  function instanceXml(i) {
    return `<item><instanceId>${i.id}</instanceId><imageId>${i.imageId}</imageId><instanceState><code>0</code><name>${i.state}</name></instanceState>`
      + (i.ip ? `<ipAddress>${i.ip}</ipAddress><dnsName>ec2-${i.ip.replaceAll('.', '-')}.compute.amazonaws.com</dnsName>` : '')
      + `<instanceType>${xmlEscape(i.type)}</instanceType></item>`;
  }

  function ec2(req, res, form) {
    const a = form.Action;
    const err = (status, code, message) => queryError(res, 'ec2', status, code, message);
    const ids = Object.keys(form).filter((k) => /^InstanceId\.\d+$/.test(k)).map((k) => form[k]);
    // Instances are regional, as in EC2: another region does not know them.
    const region = serviceOf(req)?.region;
    const known = (id) => { const i = state.instances.get(id); return i && i.region === region ? i : undefined; };
    switch (a) {
      case 'DescribeImages': {
        const items = cfg.images.map((im) => `<item><imageId>${im.imageId ?? ''}</imageId>${im.creationDate ? `<creationDate>${im.creationDate}</creationDate>` : ''}<imageState>available</imageState></item>`
          .replace('<imageId></imageId>', '')).join('');
        return ec2Ok(res, a, `<imagesSet>${items}</imagesSet>`);
      }
      case 'CreateKeyPair': {
        const name = form.KeyName;
        if (state.keyPairs.has(name)) return err(400, 'InvalidKeyPair.Duplicate', `The keypair '${name}' already exists.`);
        const material = ec2KeyMaterial();
        state.keyPairs.set(name, material);
        return ec2Ok(res, a, `<keyName>${xmlEscape(name)}</keyName><keyFingerprint>aa:bb</keyFingerprint><keyMaterial>${xmlEscape(material)}</keyMaterial><keyPairId>key-0${state.keyPairs.size}</keyPairId>`);
      }
      case 'DeleteKeyPair':
        state.keyPairs.delete(form.KeyName);
        return ec2Ok(res, a, '<return>true</return>');
      case 'CreateSecurityGroup': {
        const name = form.GroupName;
        for (const g of state.groups.values()) if (g.name === name) return err(400, 'InvalidGroup.Duplicate', `The security group '${name}' already exists for VPC 'vpc-1'`);
        const id = `sg-0${(state.groups.size + 1).toString().padStart(16, '0')}`;
        state.groups.set(id, { id, name, description: form.GroupDescription, rules: [] });
        return ec2Ok(res, a, `<return>true</return><groupId>${id}</groupId>`);
      }
      case 'AuthorizeSecurityGroupIngress': {
        const g = state.groups.get(form.GroupId);
        if (!g) return err(400, 'InvalidGroup.NotFound', `The security group '${form.GroupId}' does not exist`);
        const cidr = form['IpPermissions.1.IpRanges.1.CidrIp'] ?? '';
        if (!/^\d+\.\d+\.\d+\.\d+\/32$/.test(cidr)) return err(400, 'InvalidParameterValue', `CIDR block ${cidr} is malformed`);
        g.rules.push({ cidr, from: form['IpPermissions.1.FromPort'], to: form['IpPermissions.1.ToPort'] });
        return ec2Ok(res, a, '<return>true</return>');
      }
      case 'DeleteSecurityGroup': {
        const g = state.groups.get(form.GroupId);
        if (!g) return err(400, 'InvalidGroup.NotFound', `The security group '${form.GroupId}' does not exist`);
        for (const i of state.instances.values()) {
          if (i.groups.includes(g.id) && i.state !== 'terminated') return err(400, 'DependencyViolation', `resource ${g.id} has a dependent object`);
        }
        state.groups.delete(g.id);
        return ec2Ok(res, a, '<return>true</return>');
      }
      case 'RunInstances': {
        const token = form.ClientToken;
        if (token) {
          for (const i of state.instances.values()) {
            if (i.clientToken === token) return ec2Ok(res, a, `<reservationId>r-1</reservationId><instancesSet>${instanceXml(i)}</instancesSet>`);
          }
        }
        const id = `i-0${(state.instances.size + 1).toString().padStart(16, '0')}`;
        const inst = { id, imageId: form.ImageId, type: form.InstanceType, keyName: form.KeyName, groups: [form['SecurityGroupId.1']],
          userData: form.UserData, clientToken: token, state: 'pending', polls: 0, ip: null, form, region };
        state.instances.set(id, inst);
        return ec2Ok(res, a, `<reservationId>r-1</reservationId><ownerId>${cfg.account}</ownerId><instancesSet>${instanceXml(inst)}</instancesSet>`);
      }
      case 'DescribeInstances': {
        const found = ids.map(known);
        if (found.some((i) => !i)) return err(400, 'InvalidInstanceID.NotFound', `The instance ID '${ids.find((id) => !known(id))}' does not exist`);
        found.forEach(advance);
        const rs = found.map((i) => `<item><reservationId>r-1</reservationId><instancesSet>${instanceXml(i)}</instancesSet></item>`).join('');
        return ec2Ok(res, a, `<reservationSet>${rs}</reservationSet>`);
      }
      case 'StartInstances': case 'StopInstances': case 'TerminateInstances': {
        const found = ids.map(known);
        if (found.length === 0 || found.some((i) => !i)) return err(400, 'InvalidInstanceID.NotFound', `The instance ID '${ids[0]}' does not exist`);
        const items = found.map((i) => {
          const prev = i.state;
          if (a === 'StartInstances') {
            if (i.state === 'stopped') { i.state = 'pending'; i.polls = 0; }
            else if (i.state !== 'running' && i.state !== 'pending') return null;
          } else if (a === 'StopInstances') {
            if (i.state === 'running' || i.state === 'pending') { i.state = 'stopping'; i.polls = 0; i.ip = null; }
          } else if (i.state !== 'terminated') {
            i.state = 'shutting-down'; i.polls = 0; i.ip = null;
          }
          return `<item><instanceId>${i.id}</instanceId><currentState><name>${i.state}</name></currentState><previousState><name>${prev}</name></previousState></item>`;
        });
        if (items.includes(null)) return err(400, 'IncorrectInstanceState', `The instance '${ids[0]}' is not in a state from which it can be started.`);
        return ec2Ok(res, a, `<instancesSet>${items.join('')}</instancesSet>`);
      }
      default:
        return err(400, 'InvalidAction', `The action ${a} is not valid for this web service.`);
    }
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/checkip') {
        requests.push({ method: req.method, url: req.url, path: url.pathname, query: [], headers: req.headers, body, service: 'echo', action: 'checkip', form: {} });
        const e = cfg.echo ?? { status: 200, body: '198.51.100.7\n' };
        res.writeHead(e.status, { 'Content-Type': 'text/plain' });
        return res.end(e.body);
      }
      const scope = serviceOf(req);
      const form = req.method === 'POST' ? parseForm(body) : {};
      const service = scope?.service ?? 's3';
      const action = service === 's3' ? (url.pathname === '/' ? 'ListBuckets' : 'ListObjectsV2') : form.Action;
      requests.push({ method: req.method, url: req.url, path: url.pathname, query: [...url.searchParams.entries()], headers: req.headers, body, service, action, form });
      const queue = failures[action];
      cfg.hooks?.[action]?.(form);
      const f = queue?.shift();
      if (f && !f.pass) {
        if (f.drop) {
          // With `effect` the request takes effect and only its answer is lost.
          if (f.effect && service === 'ec2') ec2(req, { writeHead() {}, end() {} }, form);
          req.socket.destroy();
          return;
        }
        return queryError(res, service, f.status ?? 500, f.code ?? 'InternalError', f.message ?? 'We encountered an internal error. Please try again.');
      }
      if (!scope || !req.headers['x-amz-date']) return queryError(res, service, 403, 'MissingAuthenticationToken', 'Request is missing Authentication Token');
      if (scope.key !== cfg.accessKey) {
        if (service === 'ec2') return queryError(res, service, 401, 'AuthFailure', 'AWS was not able to validate the provided access credentials');
        if (service === 'sts') return queryError(res, service, 403, 'InvalidClientTokenId', 'The security token included in the request is invalid.');
        return queryError(res, service, 403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
      }
      if (service === 's3') return s3(req, res, url, action);
      if (service === 'sts') return sts(req, res, form);
      return ec2(req, res, form);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    cfg,
    state,
    requests,
    fail(action, ...f) {
      (failures[action] ??= []).push(...f);
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Runs one operation of the cloud layer in the test executable against the stand-in at `url`
// (asynchronously, since the stand-in answers from this process). `env` adds to the
// environment (HOME for the window commands).
export function runHarness(url, call, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.BRINDLEX_CLOUD_HARNESS, ['call', url], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    let out = '';
    let err = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`cloud harness exited with ${code}: ${err}`));
      resolve(JSON.parse(out));
    });
    child.stdin.end(JSON.stringify(call));
  });
}
