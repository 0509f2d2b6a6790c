// An HTTP/2 (and HTTP/1.1) TLS server for the transport tests, on Node's own
// http2 module. Prints its port, ends when its standard input closes.
'use strict';
const http2 = require('http2');
const fs = require('fs');
const crypto = require('crypto');

const [cert, key] = process.argv.slice(2);
const server = http2.createSecureServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key), allowHTTP1: true },
  (req, res) => {
    // The connection a request came on, numbered in the order they were opened.
    if (req.url === '/session') return res.end(String(req.stream.session.kmsId));
    if (req.url === '/upload' || req.url === '/upload-session') {
      const hash = crypto.createHash('sha256');
      let n = 0;
      req.on('data', (d) => { n += d.length; hash.update(d); });
      const tail = req.url === '/upload-session' ? ` ${req.stream.session.kmsId}` : '';
      req.on('end', () => res.end(`${n} ${hash.digest('hex')}${tail}`));
      return;
    }
    res.setHeader('x-seen', req.headers['x-test'] || '');
    res.end(`v=${req.httpVersion}`);
  });
let sessions = 0;
server.on('session', (s) => { s.kmsId = ++sessions; });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
