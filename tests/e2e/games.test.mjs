// Game detection on the real client: real processes of this machine, named as games, are reported
// to the page as `kelmo-desktop-game` at once and then every 10 s. The namespace has no process
// namespace of its own, so the names used here are ones no real process of the machine has.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { clientSkip, e2eTest, startClient, waitFor } from './lib/index.mjs';

const skip = await clientSkip();

const GAME = 'kelmo-desktop-game';
const PERIOD = 10_000;
const NONE = '{"game":null,"app":null}';
const BUILTIN_CS2 = '{"game":{"name":"Counter-Strike 2","kind":"game"},"app":null}';

const detailText = (e) => JSON.stringify(e.detail);

// A copy of /bin/sleep under `name` in the session's folder: a process started from it is listed
// under that name, as its first argument is the copy's path.
function program(s, name) {
  const dir = path.join(s.dir, 'programs');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) fs.copyFileSync('/bin/sleep', file);
  fs.chmodSync(file, 0o755);
  return file;
}

// Follows the page's game events scan by scan: `next()` gives the event after the last one taken
// and checks that it came about one period later.
class Scans {
  constructor(page) {
    this.page = page;
    this.taken = 0;
    this.last = null;
  }

  async next(what) {
    const e = await this.page.waitForEvent(GAME, { since: this.taken, timeout: PERIOD + 8000 })
      .catch((error) => { throw new Error(`${what}: ${error.message}`); });
    this.taken = this.page.events.items.indexOf(e) + 1;
    if (this.last) {
      const gap = e.time - this.last.time;
      assert.ok(gap >= PERIOD - 1500 && gap <= PERIOD + 3500, `${what}: came ${gap} ms after the previous scan's event`);
    }
    this.last = e;
    return e;
  }

  async expect(expected, what) {
    const e = await this.next(what);
    assert.equal(detailText(e), expected, what);
    return e;
  }
}

e2eTest('built-in games: nothing, a running cs2, one exec\'d into by a launcher, then nothing, every 10 s',
  { skip, timeout: 100_000 }, async (s) => {
    const cs2 = program(s, 'cs2');
    const { page } = await startClient(s);
    const scans = new Scans(page);
    await scans.expect(NONE, 'with no known game running');

    // Right after a scan: a cs2, and a launcher (listed as "sh") that will exec into cs2 when told.
    const direct = s.spawn('cs2', cs2, ['60']);
    const launcher = s.spawn('launcher', '/bin/sh', ['-c', 'read go; exec "$0" 60', cs2],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    await scans.expect(BUILTIN_CS2, 'with cs2 running');

    // The launcher has been listed once under its own name; now only it will be cs2.
    await direct.stop();
    launcher.child.stdin.write('go\n');
    await waitFor(() => {
      try {
        return fs.readFileSync(`/proc/${launcher.pid}/cmdline`, 'utf8').split('\0')[0] === cs2;
      } catch {
        return false;
      }
    }, { timeout: 3000, what: 'the launcher to exec cs2' });
    await scans.expect(BUILTIN_CS2, 'with the launcher turned into cs2 (same process id)');

    await launcher.stop();
    await scans.expect(NONE, 'after cs2 ended');
  });

e2eTest('the page\'s list replaces the built-in one at the next scan, with its ids, Steam id and applications',
  { skip, timeout: 80_000 }, async (s) => {
    s.spawn('cs2', program(s, 'cs2'), ['60']);
    s.spawn('tool', program(s, 'kelmo-zq-tool'), ['60']);
    const { page } = await startClient(s);
    const scans = new Scans(page);
    await scans.expect(BUILTIN_CS2, 'before the page sets a list');

    // Just after a scan, so the next one is the first to see the list.
    const items = [
      { id: 'g-cs2', name: 'CS2', kind: 'game', exe: ['cs2'], steam: 730 },
      { id: 'a-zq', name: 'ZQ Tool', kind: 'app', exe: ['kelmo-zq-tool'] },
    ];
    assert.deepEqual(await page.invoke('detect_set_list', { items }), { ok: true, value: null });
    await scans.expect('{"game":{"id":"g-cs2","name":"CS2","kind":"game","steam":730},'
      + '"app":{"id":"a-zq","name":"ZQ Tool","kind":"app"}}', 'with the page\'s list');
  });

e2eTest('a huge file planted as a Steam manifest, with a process in that library: the window stays and events go on',
  { skip, timeout: 80_000 }, async (s) => {
    // What any local program can do: a 2 TiB sparse file under a manifest's name, and a process
    // whose first argument names a game folder of that "library".
    const library = path.join(s.dir, 'planted', 'steamapps');
    fs.mkdirSync(path.join(library, 'common', 'Game'), { recursive: true });
    const planted = path.join(library, 'appmanifest_1.acf');
    fs.writeFileSync(planted, '"AppState"\n{\n\t"appid"\t\t"1"\n\t"name"\t\t"Planted"\n\t"installdir"\t\t"Game"\n}\n');
    fs.truncateSync(planted, 2 * 2 ** 40);
    s.spawn('planted-game', 'bash', ['-c', `exec -a '${library}/common/Game/game' sleep 600`]);

    const { client, window, page } = await startClient(s);
    const scans = new Scans(page);
    const game = '{"game":{"name":"Game","kind":"game"},"app":null}';
    for (const n of [1, 2, 3]) await scans.expect(game, `scan ${n} with the planted library`);
    assert.ok(client.running, 'the client ended');
    assert.ok((await s.windows(client.pid)).includes(window), 'the window is gone');
    assert.doesNotMatch(client.stderr, /bad_alloc|game detection/, client.stderr);
  });
