// HTTPS peer for tests of Halvix's HTTPS client and its callers.
//   node https_test_server.mjs <cert.pem> <key.pem> <files-dir>
// Listens on 127.0.0.1 on a free port and prints the port on one line. The
// first segment of the request path picks the answer:
//   /status-NNN/...   status NNN (a 3xx carries a Location header)
//   /bytes-N/...      200 with an N-byte body and a Content-Length
//   /chunked-N/...    200 with an N-byte body in chunks, no Content-Length
//   /silent/...       reads the request and never answers
//   /echo/...         200 with a JSON account of the request
//   /file-NAME/...    200 with the content of <files-dir>/NAME, read per request
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

const [certFile, keyFile, filesDir] = process.argv.slice(2);

const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => answer(req, res, Buffer.concat(chunks)));
});

function answer(req, res, body) {
  const first = req.url.split('/')[1] ?? '';
  const [kind, arg] = splitOnce(first, '-');
  switch (kind) {
    case 'status': {
      const status = Number(arg);
      if (status >= 300 && status < 400) res.setHeader('Location', '/echo/redirected');
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(`status ${status}`);
      return;
    }
    case 'bytes': {
      const n = Number(arg);
      res.writeHead(200, { 'Content-Length': n });
      res.end(Buffer.alloc(n, 0x61));
      return;
    }
    case 'chunked': {
      let left = Number(arg);
      res.writeHead(200);
      while (left > 0) {
        const n = Math.min(left, 1000);
        res.write(Buffer.alloc(n, 0x62));
        left -= n;
      }
      res.end();
      return;
    }
    case 'silent':
      return;
    case 'echo':
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        method: req.method,
        url: req.url,
        contentType: req.headers['content-type'] ?? null,
        body: body.toString('utf8'),
      }));
      return;
    case 'file':
      try {
        const content = readFileSync(join(filesDir, arg));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(content);
      } catch {
        res.writeHead(404);
        res.end();
      }
      return;
    default:
      res.writeHead(404);
      res.end();
  }
}

function splitOnce(text, separator) {
  const at = text.indexOf(separator);
  return at < 0 ? [text, ''] : [text.slice(0, at), text.slice(at + 1)];
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
