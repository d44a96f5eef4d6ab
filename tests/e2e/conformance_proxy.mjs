// A loopback proxy for clients that cannot send the daemon's bearer token: every request is
// forwarded as it came (method, path, Host, Origin and all other headers, body streamed) with
// `Authorization: Bearer <token>` set, and the answer is streamed back unbuffered so SSE flows.
import { createServer, request as httpRequest, Agent } from 'node:http';

// Starts the proxy on 127.0.0.1 (a free port). Resolves to { url, close() }; `url` keeps the
// target's path, so it can be handed to a client in place of the daemon's URL.
export async function startProxy({ target, token }) {
  const upstream = new URL(target);
  const agent = new Agent({ keepAlive: true });
  const server = createServer((req, res) => {
    const headers = { ...req.headers, authorization: `Bearer ${token}` };
    const out = httpRequest({
      host: upstream.hostname,
      port: upstream.port,
      method: req.method,
      path: req.url,
      headers,
      agent,
      setHost: false,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
      res.flushHeaders();
      answer.pipe(res);
      answer.on('error', () => res.destroy());
    });
    out.on('error', (err) => {
      if (!res.headersSent) {
        res.writeHead(502, { 'content-type': 'text/plain' });
        res.end(`proxy: ${err.message}`);
      } else {
        res.destroy();
      }
    });
    // A client that goes away (an SSE stream it closes) takes the upstream request with it.
    res.on('close', () => {
      if (!res.writableFinished) out.destroy();
    });
    req.pipe(out);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const url = new URL(upstream.pathname + upstream.search, `http://127.0.0.1:${server.address().port}`);
  return {
    url: url.href,
    close: async () => {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      agent.destroy();
    },
  };
}
