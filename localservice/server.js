#!/usr/bin/env node
// Starts the stand-in service on loopback: node localservice/server.js [--port N] [--fault F]
// [--fault-path P] [--slow-ms N]. The first line on standard output names the address.
import { parseArgs } from 'node:util';
import { createService, DEFAULT_PORT } from './src/service.js';
import { FaultError } from './src/faults.js';

const USAGE = `usage: node localservice/server.js [--port N] [--fault 401|403|2008|slow|hang] [--fault-path /path] [--slow-ms N]
  --port N        port on 127.0.0.1 (default ${DEFAULT_PORT}, or PORT from the environment; 0 picks a free one)
  --fault F       answer every REST request (or those of --fault-path) with this fault from the start
  --fault-path P  limit the fault to paths equal to or ending with P, e.g. /auth/me
  --slow-ms N     delay of the "slow" fault in milliseconds`;

function fail(message) {
  process.stderr.write(`localservice: ${message}\n${USAGE}\n`);
  process.exit(2);
}

function wholeNumber(value, what, max) {
  if (!/^\d+$/.test(value) || Number(value) > max) fail(`${what} must be a whole number from 0 to ${max}, not "${value}"`);
  return Number(value);
}

let options;
try {
  options = parseArgs({
    options: {
      port: { type: 'string' },
      fault: { type: 'string' },
      'fault-path': { type: 'string' },
      'slow-ms': { type: 'string' },
      help: { type: 'boolean', short: 'h' },
    },
    strict: true,
    allowPositionals: false,
  }).values;
} catch (error) {
  fail(error.message);
}
if (options.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}

const portText = options.port ?? process.env.PORT;
const settings = {
  port: portText === undefined || portText === '' ? DEFAULT_PORT : wholeNumber(portText, 'port', 65535),
  fault: options.fault ?? null,
  faultPath: options['fault-path'] ?? null,
};
if (options['slow-ms'] !== undefined) settings.slowMs = wholeNumber(options['slow-ms'], '--slow-ms', 600000);

let service;
try {
  service = createService(settings);
} catch (error) {
  if (error instanceof FaultError) fail(error.message);
  throw error;
}

try {
  await service.listen();
} catch (error) {
  const reason = error.code === 'EADDRINUSE' ? `port ${settings.port} on 127.0.0.1 is already in use` : error.message;
  process.stderr.write(`localservice: cannot listen: ${reason}\n`);
  process.exit(1);
}
console.log(`listening on ${service.url}`);
if (settings.fault) console.log(`localservice: fault ${settings.fault}${settings.faultPath ? ` on ${settings.faultPath}` : ''}`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    service.close().then(() => process.exit(0));
  });
}
