// HTTPS server for the updater tests: node's own HTTP/1.1 server over TLS.
//   node updater_https_server.mjs CERT KEY ROOT LOG
// Prints "port N" once it listens on 127.0.0.1. Appends "METHOD PATH accept=ACCEPT" to LOG for
// each request. Routes (NAME is a file in ROOT):
//   /files/NAME     the file, with its Content-Length
//   /chunked/NAME   the file in chunked encoding, no length
//   /short/NAME     declares 1000 bytes more than the file has, sends the file and hangs up
//   /stall/NAME     declares the file's length, sends half of it and then nothing
//   /gate/NAME      the file, once ROOT/NAME.open exists (a download the test holds open)
//   /long/NAME      declares 100 bytes fewer than the file has and sends it all
//   /huge           declares 600 MiB and sends zeros for as long as the client reads
//   /status/CODE    that status
//   /redirect?to=U  302 to U
import { appendFileSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

const [cert, key, root, log] = process.argv.slice(2);

function file(name, res) {
  try {
    if (name.includes('/') || name.startsWith('.') || !statSync(join(root, name)).isFile()) throw 0;
    return readFileSync(join(root, name));
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
    return null;
  }
}

const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  appendFileSync(log, `${req.method} ${req.url} accept=${req.headers.accept ?? ''}\n`);
  const url = new URL(req.url, 'https://localhost');
  const [, route, name = ''] = url.pathname.split('/');
  if (route === 'files' || route === 'chunked') {
    const body = file(name, res);
    if (!body) return;
    if (route === 'files') res.writeHead(200, { 'Content-Length': body.length });
    else res.writeHead(200, { 'Transfer-Encoding': 'chunked' });
    res.end(body);
  } else if (route === 'gate') {
    const open = join(root, `${name}.open`);
    const timer = setInterval(() => {
      try {
        statSync(open);
      } catch {
        return;
      }
      clearInterval(timer);
      const body = file(name, res);
      if (body) res.writeHead(200, { 'Content-Length': body.length }).end(body);
    }, 20);
    res.on('close', () => clearInterval(timer));
  } else if (route === 'long') {
    const body = file(name, res);
    if (!body) return;
    res.writeHead(200, { 'Content-Length': body.length - 100 });
    res.flushHeaders();
    res.socket.write(body, () => res.socket.end());
  } else if (route === 'short' || route === 'stall') {
    const body = file(name, res);
    if (!body) return;
    const declared = route === 'short' ? body.length + 1000 : body.length;
    res.writeHead(200, { 'Content-Length': declared });
    res.flushHeaders();
    if (route === 'short') res.write(body, () => res.socket.destroy());
    else res.write(body.subarray(0, body.length >> 1));
  } else if (route === 'huge') {
    res.writeHead(200, { 'Content-Length': 600 * 1024 * 1024 });
    const chunk = Buffer.alloc(64 * 1024);
    const pump = () => {
      while (res.write(chunk));
      res.once('drain', pump);
    };
    res.on('close', () => res.removeAllListeners('drain'));
    pump();
  } else if (route === 'status') {
    res.writeHead(Number(name), { 'Content-Type': 'text/plain' }).end(`status ${name}\n`);
  } else if (route === 'redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') }).end();
  } else {
    res.writeHead(404).end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
