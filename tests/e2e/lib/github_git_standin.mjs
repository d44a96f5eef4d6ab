// A stand-in for GitHub's REST API and raw-file endpoint on 127.0.0.1, kept in real bare git
// repositories on this machine: /user, repositories and their creation, the git data API (trees
// on a base tree, commits, blobs, refs with the fast-forward check, matching-refs, tags),
// recursive tree listings, contents of main and raw files (byte ranges too). Shas are git's own, so what the API reports can
// be cloned with git. Every request is recorded.
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const IDENTITY = { GIT_AUTHOR_NAME: 'stand-in', GIT_AUTHOR_EMAIL: 's@x', GIT_COMMITTER_NAME: 'stand-in', GIT_COMMITTER_EMAIL: 's@x' };

// `root` holds one directory per owner with <repo>.git inside; `users` maps tokens to logins.
// New repositories are given to the account `chownTo` (when set), so that git on its side
// (upload-pack refuses repositories of other owners) can clone them.
export async function startGithubStandin({ root, users, chownTo }) {
  const requests = [];
  const gitDir = (owner, repo) => join(root, owner, `${repo}.git`);
  const git = (dir, args, { input, env } = {}) => execFileSync('git', ['-c', 'safe.directory=*', `--git-dir=${dir}`, ...args],
    { input, env: { ...process.env, ...IDENTITY, ...env }, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] }).trim();
  const tryGit = (dir, args, opts) => { try { return git(dir, args, opts); } catch { return undefined; } };
  // A file's bytes at `spec` ("<ref>:<path>"), undefined when there is none.
  const blob = (dir, spec) => {
    try {
      return execFileSync('git', ['-c', 'safe.directory=*', `--git-dir=${dir}`, 'cat-file', 'blob', spec], { stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return undefined;
    }
  };

  function initRepo(owner, repo, files) {
    const dir = gitDir(owner, repo);
    mkdirSync(dir, { recursive: true });
    git(dir, ['init', '-q', '--bare']);
    if (files) {
      const tree = writeTree(dir, undefined, Object.entries(files).map(([path, content]) => ({ path, content })));
      git(dir, ['update-ref', 'refs/heads/main', git(dir, ['commit-tree', tree, '-m', 'Initial commit'])]);
    }
    git(dir, ['symbolic-ref', 'HEAD', 'refs/heads/main']);
    if (chownTo) execFileSync('chown', [chownTo, dir]);
  }

  function writeTree(dir, base, entries) {
    const scratch = mkdtempSync(join(tmpdir(), 'gh-index-'));
    const env = { GIT_INDEX_FILE: join(scratch, 'index') };
    try {
      git(dir, base ? ['read-tree', base] : ['read-tree', '--empty'], { env });
      for (const e of entries) {
        const blob = git(dir, ['hash-object', '-w', '--stdin'], { input: e.content });
        git(dir, ['update-index', '--add', '--cacheinfo', `100644,${blob},${e.path}`], { env });
      }
      return git(dir, ['write-tree'], { env });
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  }

  function answer(req, body, send) {
    const url = new URL(req.url, 'http://x');
    const parts = url.pathname.split('/').map(decodeURIComponent);
    const login = users[(req.headers.authorization ?? '').replace(/^Bearer /, '')];
    const json = (status, value) => send(status, 'application/json', value === undefined ? '' : JSON.stringify(value));
    const notFound = () => json(404, { message: 'Not Found' });

    if (parts[1] === 'raw') {  // /raw/{owner}/{repo}/{ref...}/{path...}
      const dir = gitDir(parts[2], parts[3]);
      const rest = parts.slice(4);
      for (let n = rest.length - 1; n >= 1; n--) {
        const bytes = blob(dir, `${rest.slice(0, n).join('/')}:${rest.slice(n).join('/')}`);
        if (bytes === undefined) continue;
        // "Range: bytes=a-b" as GitHub's raw host answers it.
        const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
        if (!range) return send(200, 'text/plain', bytes);
        const [first, last] = [Number(range[1]), Math.min(Number(range[2]), bytes.length - 1)];
        if (first > last) return send(416, 'text/plain', '');
        return send(206, 'text/plain', bytes.subarray(first, last + 1), { 'content-range': `bytes ${first}-${last}/${bytes.length}` });
      }
      return send(404, 'text/plain', '404: Not Found');
    }
    if (!login) return json(401, { message: 'Bad credentials' });
    if (req.method === 'GET' && url.pathname === '/user') return json(200, { login });
    if (req.method === 'POST' && url.pathname === '/user/repos') {
      if (existsSync(gitDir(login, body.name))) return json(422, { message: 'name already exists on this account' });
      initRepo(login, body.name, body.auto_init ? { 'README.md': `# ${body.name}\n` } : undefined);
      return json(201, { full_name: `${login}/${body.name}` });
    }
    if (parts[1] !== 'repos' || parts.length < 4) return notFound();
    const dir = gitDir(parts[2], parts[3]);
    if (!existsSync(dir)) return notFound();
    const rest = parts.slice(4);
    if (req.method === 'GET' && rest.length === 0) return json(200, { full_name: `${parts[2]}/${parts[3]}` });
    if (req.method === 'GET' && rest[0] === 'contents') {
      const bytes = blob(dir, `refs/heads/main:${rest.slice(1).join('/')}`);
      return bytes === undefined ? notFound() : send(200, 'text/plain', bytes);
    }
    if (rest[0] !== 'git') return notFound();
    const kind = rest[1];
    const refName = rest.slice(2).join('/');
    if (req.method === 'GET' && kind === 'ref') {
      const sha = tryGit(dir, ['rev-parse', '--verify', '-q', `refs/${refName}`]);
      return sha ? json(200, { ref: `refs/${refName}`, object: { sha, type: 'commit' } }) : notFound();
    }
    if (req.method === 'GET' && kind === 'blobs') {
      const bytes = blob(dir, rest[2]);
      return bytes === undefined ? notFound()
        : json(200, { sha: rest[2], size: bytes.length, content: bytes.toString('base64').replace(/.{60}/g, '$&\n'), encoding: 'base64' });
    }
    if (req.method === 'GET' && kind === 'commits') {
      const tree = tryGit(dir, ['rev-parse', '--verify', '-q', `${rest[2]}^{tree}`]);
      return tree ? json(200, { sha: rest[2], tree: { sha: tree } }) : notFound();
    }
    if (req.method === 'POST' && kind === 'trees') {
      if (body.base_tree && !tryGit(dir, ['rev-parse', '--verify', '-q', `${body.base_tree}^{tree}`])) return json(422, { message: 'Invalid tree info' });
      return json(201, { sha: writeTree(dir, body.base_tree || undefined, body.tree) });
    }
    if (req.method === 'POST' && kind === 'commits') {
      const args = ['commit-tree', body.tree, '-m', body.message];
      for (const p of body.parents ?? []) args.push('-p', p);
      const sha = tryGit(dir, args);
      return sha ? json(201, { sha }) : json(422, { message: 'Tree SHA does not exist' });
    }
    if (req.method === 'PATCH' && kind === 'refs') {
      const current = tryGit(dir, ['rev-parse', '--verify', '-q', `refs/${refName}`]);
      if (!current) return json(422, { message: 'Reference does not exist' });
      if (tryGit(dir, ['merge-base', '--is-ancestor', current, body.sha]) === undefined) return json(422, { message: 'Update is not a fast forward' });
      git(dir, ['update-ref', `refs/${refName}`, body.sha]);
      return json(200, { ref: `refs/${refName}`, object: { sha: body.sha } });
    }
    if (req.method === 'POST' && kind === 'refs') {
      if (tryGit(dir, ['rev-parse', '--verify', '-q', body.ref])) return json(422, { message: 'Reference already exists' });
      git(dir, ['update-ref', body.ref, body.sha]);
      return json(201, { ref: body.ref, object: { sha: body.sha } });
    }
    if (req.method === 'DELETE' && kind === 'refs') {
      if (!tryGit(dir, ['rev-parse', '--verify', '-q', `refs/${refName}`])) return json(422, { message: 'Reference does not exist' });
      git(dir, ['update-ref', '-d', `refs/${refName}`]);
      return send(204, 'application/json', '');
    }
    if (req.method === 'GET' && kind === 'matching-refs') {
      const all = (tryGit(dir, ['for-each-ref', '--format=%(refname) %(objectname)']) ?? '').split('\n').filter(Boolean);
      return json(200, all.map((l) => l.split(' ')).filter(([r]) => r.startsWith(`refs/${refName}`))
        .map(([ref, sha]) => ({ ref, object: { sha } })));
    }
    if (req.method === 'GET' && kind === 'trees') {
      const tree = tryGit(dir, ['rev-parse', '--verify', '-q', `${refName}^{tree}`]);
      if (!tree) return notFound();
      // NUL-separated, so that names holding a line feed come back whole.
      const entries = git(dir, ['ls-tree', '-r', '-t', '-l', '-z', '--full-tree', refName]).split('\0').filter(Boolean).map((line) => {
        const tab = line.indexOf('\t');
        const [mode, type, sha, size] = line.slice(0, tab).split(/ +/);
        return { path: line.slice(tab + 1), mode, type, sha, ...(type === 'blob' ? { size: Number(size) } : {}) };
      });
      return json(200, { sha: tree, tree: entries, truncated: false });
    }
    return notFound();
  }

  const server = createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const entry = { method: req.method, url: req.url, headers: req.headers, body: raw };
      requests.push(entry);
      const send = (status, type, payload, headers = {}) => {
        res.writeHead(status, { ...(type && status !== 204 ? { 'content-type': type } : {}), ...headers });
        res.end(status === 204 ? undefined : payload);
      };
      try {
        answer(req, raw ? JSON.parse(raw) : {}, send);
      } catch (e) {
        send(500, 'application/json', JSON.stringify({ message: String(e) }));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    git: (owner, repo, args) => git(gitDir(owner, repo), args),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
