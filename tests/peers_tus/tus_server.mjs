// A tus 1.0.0 server from @tus/server with a file store, for the peer test.
// Usage: node tus_server.mjs <node_modules dir> <store dir>
// Prints "PORT <n>" once it listens on 127.0.0.1.
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, dir] = process.argv.slice(2);
const load = (name) => import(pathToFileURL(path.join(modules, name, 'dist', 'index.js')).href);
const { Server } = await load('@tus/server');
const { FileStore } = await load('@tus/file-store');

const tus = new Server({ path: '/files', datastore: new FileStore({ directory: dir }) });
const srv = http.createServer((req, res) => tus.handle(req, res));
srv.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${srv.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));  // ends with its parent
process.stdin.resume();
