// Builds the client of the update tests: the build of BUILD_DIR with one setting changed, the
// updater's public key, which becomes that of a minisign key pair made for this run (the release
// key's secret half is nobody's to use here). Only the client target is built, in
// BUILD_DIR-e2e-updates, so later runs rebuild just what the key reaches.
//
//   node updates-build.mjs BUILD_DIR   → prints the path of a JSON file {client, secretKey}
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '../../..');

// The settings that make the shipped build what it is; everything else stays at the defaults.
const KEPT = ['KELMO_SERVICE_HOST', 'KELMO_ALLOWED_DOMAINS', 'KELMO_IDENTIFIER', 'CMAKE_BUILD_TYPE'];

function cacheEntries(buildDir) {
  const file = path.join(buildDir, 'CMakeCache.txt');
  if (!fs.existsSync(file)) throw new Error(`${file} does not exist: configure ${buildDir} first`);
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z_]+):[A-Z]+=(.*)$/.exec(line);
    if (m && KEPT.includes(m[1])) out[m[1]] = m[2];
  }
  return out;
}

// Its output goes to standard error: standard output carries only the answer.
function run(command, args) {
  execFileSync(command, args, { stdio: ['ignore', 2, 2] });
}

function main([buildDir]) {
  if (!buildDir) throw new Error('usage: updates-build.mjs BUILD_DIR');
  buildDir = path.resolve(buildDir);
  const outDir = `${buildDir}-e2e-updates`;
  const keyDir = path.join(outDir, 'e2e-key');
  fs.rmSync(keyDir, { recursive: true, force: true });
  fs.mkdirSync(keyDir, { recursive: true });
  const publicKey = path.join(keyDir, 'updates.pub');
  const secretKey = path.join(keyDir, 'updates.key');
  execFileSync('minisign', ['-G', '-W', '-p', publicKey, '-s', secretKey], { stdio: ['ignore', 'ignore', 'inherit'] });
  const pubkey = fs.readFileSync(publicKey).toString('base64');

  const settings = cacheEntries(buildDir);
  const defines = Object.entries(settings).map(([k, v]) => `-D${k}=${v}`);
  run('cmake', ['-S', sourceRoot, '-B', outDir, '-G', 'Ninja', '-DKELMO_BUILD_TESTS=OFF', '-DKELMO_BUILD_BENCH=OFF',
    ...defines, `-DKELMO_UPDATER_PUBKEY=${pubkey}`]);
  run('cmake', ['--build', outDir, '--target', 'kelmo-client', '-j', process.env.KELMO_E2E_BUILD_JOBS ?? '6']);

  const info = path.join(outDir, 'e2e-updates.json');
  fs.writeFileSync(info, JSON.stringify({ client: path.join(outDir, 'src/main/kelmo-client'), secretKey, pubkey }, null, 2));
  console.log(info);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
