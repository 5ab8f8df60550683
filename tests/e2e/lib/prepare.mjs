// Prepares one e2e run in RUN_DIR: reads the build's service host and allowed domains, makes a CA
// for the run with openssl and a server certificate for every mapped host, and writes the hosts
// file, the trust folder (bind-mounted over /etc/ssl/certs) and config.json for the tests.
//
//   node prepare.mjs BUILD_DIR RUN_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { certificateNames, hostNames, hostsFile } from './names.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '../../..');

// The build's cache says what the binary was configured with; the defaults file stands in
// before the first configure. KELMO_E2E_SERVICE_HOST / KELMO_E2E_ALLOWED_DOMAINS override both.
export function readSettings(buildDir) {
  const fromCache = readCache(path.join(buildDir, 'CMakeCache.txt'));
  const fromDefaults = readDefaults(path.join(sourceRoot, 'config/settings.cmake'));
  const pick = (name) => process.env[`KELMO_E2E_${name.slice('KELMO_'.length)}`] ?? fromCache[name] ?? fromDefaults[name];
  const serviceHost = pick('KELMO_SERVICE_HOST');
  const domains = pick('KELMO_ALLOWED_DOMAINS');
  if (!serviceHost || !domains) throw new Error('KELMO_SERVICE_HOST / KELMO_ALLOWED_DOMAINS not found');
  return { serviceHost, allowedDomains: domains.split(';').filter(Boolean) };
}

function readCache(file) {
  const out = {};
  if (!fs.existsSync(file)) return out;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^(KELMO_[A-Z_]+):[A-Z]+=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

function readDefaults(file) {
  const out = {};
  const text = fs.readFileSync(file, 'utf8');
  for (const m of text.matchAll(/set\(\s*(KELMO_[A-Z_]+)\s+"([^"]*)"/g)) out[m[1]] = m[2];
  return out;
}

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

// A throw-away CA and one server certificate for all names; keys are P-256.
function makeCertificates(dir, names) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2',
    '-subj', '/CN=Kelmo e2e run CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${names[0]}`], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')},IP:127.0.0.1`,
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
  ].join('\n') + '\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.crt', '-days', '2', '-extfile', 'server.ext'], dir);
  return { ca: path.join(dir, 'ca.crt'), caKey: path.join(dir, 'ca.key'),
    cert: path.join(dir, 'server.crt'), key: path.join(dir, 'server.key') };
}

// What goes over /etc/ssl/certs: the bundle GnuTLS (glib-networking, so WebKit), curl and
// OpenSSL's default file read, and the hashed link OpenSSL's default folder lookup reads.
function makeTrustFolder(dir, caFile) {
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(caFile, path.join(dir, 'ca-certificates.crt'));
  const hash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', caFile], { encoding: 'utf8' }).trim();
  fs.symlinkSync('ca-certificates.crt', path.join(dir, `${hash}.0`));
}

function main([buildDir, runDir]) {
  if (!buildDir || !runDir) throw new Error('usage: prepare.mjs BUILD_DIR RUN_DIR');
  buildDir = path.resolve(buildDir);
  const settings = readSettings(buildDir);
  const names = hostNames(settings.serviceHost, settings.allowedDomains);
  const tls = makeCertificates(path.join(runDir, 'tls'), certificateNames(names));
  makeTrustFolder(path.join(runDir, 'certs'), tls.ca);
  fs.writeFileSync(path.join(runDir, 'hosts'), hostsFile(names));
  const config = {
    runDir,
    buildDir,
    sourceRoot,
    artifactsDir: process.env.KELMO_E2E_ARTIFACTS ?? path.join(buildDir, 'e2e-artifacts'),
    clientPath: process.env.KELMO_E2E_CLIENT ?? path.join(buildDir, 'src/main/kelmo-client'),
    names,
    tls,
    trustBundle: path.join(runDir, 'certs/ca-certificates.crt'),
  };
  fs.writeFileSync(path.join(runDir, 'config.json'), JSON.stringify(config, null, 2));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
