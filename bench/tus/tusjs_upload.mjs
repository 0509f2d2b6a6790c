// Uploads a file with tus-js-client (creation POST, then PATCH chunks);
// prints the seconds from start to success.
// Usage: node tusjs_upload.mjs <node_modules dir> <endpoint> <file> <chunk bytes>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, endpoint, file, chunk] = process.argv.slice(2);
const tus = await import(pathToFileURL(path.join(modules, 'tus-js-client', 'lib.esm', 'node', 'index.js')).href);
const start = process.hrtime.bigint();
const upload = new tus.Upload(fs.createReadStream(file), {
  endpoint,
  chunkSize: Number(chunk),
  retryDelays: null,
  storeFingerprintForResuming: false,
  onError: (err) => {
    console.error(`tus-js-client: ${err}`);
    process.exit(1);
  },
  onSuccess: () => {
    const s = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(s.toFixed(6));
  },
});
upload.start();
