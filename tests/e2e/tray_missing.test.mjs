// Without a tray indicator library the tray cannot be built, and the tray is the only way to
// quit: the client reports the setup failure and ends with a failure status instead of running
// without a way out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';

import { clientSkip, config, e2eTest } from './lib/index.mjs';

const skip = await clientSkip();

const LIB_DIRS = ['/usr/lib/x86_64-linux-gnu', '/lib/x86_64-linux-gnu', '/usr/lib', '/lib'];
const LIB_NAMES = [
  'libayatana-appindicator3.so.1', 'libappindicator3.so.1', 'libayatana-appindicator3.so', 'libappindicator3.so',
];

// A listener on 127.0.0.1:`port`.
function listen(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer().once('error', reject).listen(port, '127.0.0.1', () => resolve(server));
  });
}

e2eTest('without an indicator library the setup fails and the process ends with a failure status', { skip },
  async (s, t) => {
    // Hide every copy of the four libraries behind an empty file, in a mount namespace of the
    // client's own, so nothing else in the run loses them.
    // Every rich-presence port taken: a setup that went on past the tray would say so.
    const ports = await Promise.all(Array.from({ length: 10 }, (_, i) => listen(6473 + i)));
    t.after(() => ports.forEach((server) => server.close()));
    const present = LIB_DIRS.flatMap((dir) => LIB_NAMES.map((name) => `${dir}/${name}`)).filter((p) => fs.existsSync(p));
    const hides = present.map((p) => `mount --bind /dev/null '${p}'`).join(' && ');
    const script = `${hides || 'true'} && exec '${config.clientPath}'`;
    const proc = s.launch({ binary: 'unshare', args: ['-m', 'sh', '-c', script], name: 'client-no-tray' });
    const status = await proc.waitForExit({ timeout: 30_000 });
    assert.notEqual(status.code, 0, `exit status ${JSON.stringify(status)}`);
    const lines = proc.stderr.split('\n').filter((l) => l.startsWith('Failed to setup app: '));
    assert.equal(lines.length, 1, `stderr:\n${proc.stderr}`);
    for (const name of LIB_NAMES) assert.match(lines[0], new RegExp(name.replace(/\./g, '\\.')), lines[0]);
    // Nothing of the later steps ran: the rich-presence server did not look for a port, and the
    // start page never moved on to the service.
    assert.doesNotMatch(proc.stderr, /rich presence/);
    assert.deepEqual(s.service.pages.items.map((p) => p.href), []);
  });
