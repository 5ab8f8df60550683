// The host names one e2e run maps to the private loopback, derived from the build's service host
// and allowed domains, so the hosts file, the certificate and the tests agree on one list.

// Labels put in front of an allowed domain to make names that must count as its subdomains.
const SUBDOMAIN_LABELS = ['www', 'sub'];

// Builds the name table. `allowedDomains` is in role order; its first entry is the service's
// parent domain.
export function hostNames(serviceHost, allowedDomains) {
  if (!serviceHost) throw new Error('no service host');
  if (allowedDomains.length === 0) throw new Error('no allowed domains');
  const [parent] = allowedDomains;
  const subdomains = [];
  for (const domain of allowedDomains) {
    for (const label of SUBDOMAIN_LABELS) subdomains.push(`${label}.${domain}`);
  }
  subdomains.push(`deep.sub.${parent}`, `sub.${serviceHost}`);
  // Hosts that end with an allowed domain's text but not at a dot, and one plainly foreign host.
  const lookAlikes = [`evil${parent}`, `not${allowedDomains.at(-1)}`];
  const foreign = ['elsewhere.test'];
  const all = unique([serviceHost, ...allowedDomains, ...subdomains, ...lookAlikes, ...foreign]);
  return { serviceHost, allowedDomains, subdomains, lookAlikes, foreign, all };
}

// Certificate names: every mapped host plus a wildcard under each allowed domain.
export function certificateNames(names) {
  return unique([...names.all, ...names.allowedDomains.map((d) => `*.${d}`)]);
}

export function hostsFile(names) {
  const lines = ['127.0.0.1 localhost', '::1 localhost ip6-localhost ip6-loopback'];
  for (const name of names.all) lines.push(`127.0.0.1 ${name}`);
  return lines.join('\n') + '\n';
}

function unique(list) {
  return [...new Set(list)];
}
