#!/usr/bin/env node
// Starts the stand-in service on loopback: node localservice/server.js [--port N] [--fault F]
// [--fault-path P] [--slow-ms N] [--refuse S] [--credit S] [--code N] [--drop-every S].
// The first line on standard output names the address.
import { parseArgs } from 'node:util';
import { createService, DEFAULT_PORT } from './src/service.js';
import { FaultError } from './src/faults.js';

const USAGE = `usage: node localservice/server.js [--port N] [--fault 401|403|2008|slow|hang] [--fault-path /path] [--slow-ms N]
  --port N        port on 127.0.0.1 (default ${DEFAULT_PORT}, or PORT from the environment; 0 picks a free one)
  --fault F       answer every REST request (or those of --fault-path) with this fault from the start
  --fault-path P  limit the fault to paths equal to or ending with P, e.g. /auth/me
  --slow-ms N     delay of the "slow" fault in milliseconds
  --refuse S      refuse translation socket connects for the first S seconds
  --credit S      send "sttMeeting" {code: 2007} after S seconds of audio on each socket connection
  --code N        send "sttMeeting" {code: N} after every accepted "start"
  --drop-every S  close the transports of every socket connection every S seconds`;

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
      refuse: { type: 'string' },
      credit: { type: 'string' },
      code: { type: 'string' },
      'drop-every': { type: 'string' },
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

function seconds(value, what, min = 0) {
  const n = Number(value);
  if (!/^\d+(\.\d+)?$/.test(value) || n < min || n > 3600) fail(`${what} must be a number of seconds from ${min} to 3600, not "${value}"`);
  return n;
}
const socketSwitches = {};
if (options.refuse !== undefined) socketSwitches.refuseUntil = Date.now() + seconds(options.refuse, '--refuse') * 1000;
if (options.credit !== undefined) socketSwitches.creditSeconds = seconds(options.credit, '--credit');
if (options.code !== undefined) {
  if (!/^-?\d+$/.test(options.code)) fail(`--code must be a whole number, not "${options.code}"`);
  socketSwitches.code = Number(options.code);
}
if (options['drop-every'] !== undefined) socketSwitches.dropEverySeconds = seconds(options['drop-every'], '--drop-every', 0.1);
settings.socketSwitches = socketSwitches;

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
