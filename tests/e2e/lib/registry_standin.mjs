// A registry stand-in for the protocol tests: the plain pipeline listing answers slowly, a search
// at once, both with an empty list; every request is noted in `hits` as it arrives.
import { createServer } from 'node:http';

export const SLOW_MS = 1500;

export function slowRegistry() {
  const hits = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    hits.push({ path: url.pathname, q: url.searchParams.get('q'), at: Date.now() });
    const answer = () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('[]');
    };
    if (url.pathname === '/api/pipelines' && !url.searchParams.has('q')) setTimeout(answer, SLOW_MS);
    else answer();
  });
  return { server, hits };
}
