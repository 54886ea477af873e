// A stand-in for the vendor's server on loopback for the browser suite:
// plain HTTP, an answer per path set by the test (a fixed reply or a
// function of the request), every request recorded with its JSON body.
import http from 'node:http';

export async function startFakeVendor() {
  const answers = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://vendor');
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch (e) {
        body = raw;
      }
      requests.push({ method: req.method, path: url.pathname, query: url.search, body });
      const a = answers.get(url.pathname);
      const reply = typeof a === 'function' ? a(body, url) : a || { status: 404, body: { error: 'nicht gefunden' } };
      const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
      res.writeHead(reply.status || 200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    // path → { status, body } or (body, url) → { status, body }
    answer(path, reply) {
      answers.set(path, reply);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
