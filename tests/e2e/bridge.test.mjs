// Who may invoke the client's commands through window.__KELMO_IPC__.invoke: pages of the service
// origin in the main window, and nobody else — not other admitted pages, not a frame of another
// origin inside a service page — and only the client's own commands.
import assert from 'node:assert/strict';

import { clientSkip, config, e2eTest, serviceOrigin, startClient } from './lib/index.mjs';

const skip = await clientSkip();
const names = config.names;

const refusal = (command) => ({ ok: false, error: `Command ${command} not allowed by ACL`, errorType: 'string' });

function assertAdmitted(answer, what) {
  assert.notEqual(answer.absent, true, `${what}: no window.__KELMO_IPC__.invoke`);
  assert.ok(answer.ok || !/not allowed by ACL/.test(answer.error), `${what}: refused: ${answer.error}`);
}

e2eTest('the service origin may invoke the client\'s commands and nothing else', { skip }, async (s) => {
  let { page } = await startClient(s);
  assert.equal(page.atHead.ipc.invoke, 'function');
  assertAdmitted(await page.invoke('update_status', {}), '/me');
  for (const command of ['no_such_command', 'Update_status', 'update_status ', 'plugin:event|listen', 'plugin:opener|open_path']) {
    assert.deepEqual(await page.invoke(command, {}), refusal(command), command);
  }
  // Any path, query and fragment of the service origin.
  const url = `${serviceOrigin}/rooms/7?tab=voice#top`;
  const since = s.service.pages.length;
  await page.navigate(url);
  page = await s.service.waitForPage({ href: url, top: true }, { since });
  assertAdmitted(await page.invoke('update_status', {}), url);
});

e2eTest('other admitted pages and frames of other origins are refused', { skip, timeout: 90_000 }, async (s) => {
  let { page } = await startClient(s);
  const me = page;
  // Frames inside the service page: another origin, and the service host's own subdomain.
  for (const url of [`https://${names.subdomains[2]}/framed`, `https://sub.${names.serviceHost}/framed`]) {
    const frame = await me.iframe(url);
    assert.deepEqual(await frame.invoke('update_status', {}), refusal('update_status'), `frame ${url}`);
  }
  // The service page itself still may, next to those frames.
  assertAdmitted(await me.invoke('update_status', {}), '/me beside foreign frames');

  // Top-level pages that load inside the window but are not the service origin.
  const parent = names.allowedDomains[0];
  for (const url of [`http://${names.serviceHost}/plain`, `https://sub.${parent}/sub`, `https://${parent}/parent`,
    `https://${names.allowedDomains[3]}/other`]) {
    const since = s.service.pages.length;
    await page.navigate(url);
    page = await s.service.waitForPage({ href: url, top: true }, { since });
    for (const command of ['update_status', 'detect_set_list']) {
      assert.deepEqual(await page.invoke(command, { items: [] }), refusal(command), `${command} from ${url}`);
    }
  }
});
