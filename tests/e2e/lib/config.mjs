// The run's configuration, written by prepare.mjs inside the run's namespaces.
import fs from 'node:fs';

function load() {
  const file = process.env.KELMO_E2E_CONFIG;
  if (!file) throw new Error('KELMO_E2E_CONFIG is not set: run the e2e tests through tests/e2e/run.sh');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

export const config = load();

// https:// + host, as the client builds its service origin.
export const serviceOrigin = `https://${config.names.serviceHost}`;
