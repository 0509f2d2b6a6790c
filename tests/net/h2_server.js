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
    if (req.url === '/upload') {
      const hash = crypto.createHash('sha256');
      let n = 0;
      req.on('data', (d) => { n += d.length; hash.update(d); });
      req.on('end', () => res.end(`${n} ${hash.digest('hex')}`));
      return;
    }
    res.setHeader('x-seen', req.headers['x-test'] || '');
    res.end(`v=${req.httpVersion}`);
  });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
