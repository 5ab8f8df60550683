// Headless Chromium (Debian's, found by run.sh) on a page that carries livekit-client, served
// from a local server of its own, so that the page's origin differs from the peer's.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function openPage() {
  const executablePath = process.env.KELMO_CHROMIUM;
  if (!executablePath || !fs.existsSync(executablePath)) {
    throw new Error(`chromium not found (KELMO_CHROMIUM=${executablePath ?? ''}); run through run.sh`);
  }
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmo-lk-page-'));
  await build({
    entryPoints: [path.join(here, 'browser-entry.mjs')],
    bundle: true,
    format: 'esm',
    outfile: path.join(out, 'page.js'),
    logLevel: 'warning',
  });
  const script = fs.readFileSync(path.join(out, 'page.js'));
  const html = '<!doctype html><html><body><script type="module" src="/page.js"></script></body></html>';
  const server = http.createServer((req, res) => {
    if (req.url === '/page.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(script);
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    return res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  // The peer cannot resolve mDNS names, so the browser must give its candidates' addresses.
  const args = ['--disable-features=WebRtcHideLocalIpsWithMdns'];
  if (process.getuid() === 0) args.push('--no-sandbox'); // Chromium refuses its sandbox as root
  const browser = await chromium.launch({ executablePath, headless: true, args });
  const page = await browser.newPage();
  const log = [];
  page.on('console', (m) => log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => log.push(`pageerror: ${e.message}`));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.kelmo !== undefined, null, { timeout: 15_000 });
  return {
    page,
    log,
    async close() {
      await browser.close();
      server.close();
      fs.rmSync(out, { recursive: true, force: true });
    },
  };
}
