import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';
import { io as connect } from 'socket.io-client';
import { PHONE, EMAIL, PASSWORD } from './helpers.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));
const START_TIMEOUT_MS = 5000;

// Runs server.js; resolves once its first line names the address.
function launch(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], {
    env: { ...process.env, PORT: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit').then(([code]) => code);
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line; stderr: ${stderr}`)), START_TIMEOUT_MS);
    const check = () => {
      const first = stdout.split('\n')[0];
      if (stdout.includes('\n')) {
        clearTimeout(timer);
        child.stdout.off('data', check);
        resolve(first);
      }
    };
    child.stdout.on('data', check);
    exited.then((code) => { clearTimeout(timer); reject(new Error(`exited ${code}: ${stderr}`)); });
  });
  return {
    child, ready, exited,
    output: () => stdout + stderr,
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

const postJson = (url, body, headers = {}) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) }).then((r) => r.json());

describe('command line', () => {
  test('--port 0 prints the chosen loopback port first and serves there; SIGTERM ends it cleanly', async () => {
    const run = launch(['--port', '0']);
    const first = await run.ready;
    const match = /^listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(first);
    assert.ok(match, first);
    const config = await fetch(`http://127.0.0.1:${match[1]}/api/v1/config/baseUrl`).then((r) => r.json());
    assert.equal(config.data.apiUrl, `http://127.0.0.1:${match[1]}/api/v1`);
    assert.equal(await run.stop(), 0);
  });

  test('PORT from the environment is used when --port is absent', async () => {
    const run = launch([], { PORT: '0' });
    assert.match(await run.ready, /^listening on http:\/\/127\.0\.0\.1:\d+$/);
    await run.stop();
  });

  test('--fault and --fault-path are active from the start', async () => {
    const run = launch(['--port', '0', '--fault', '403', '--fault-path', '/auth/loginByEmail']);
    const base = (await run.ready).replace('listening on ', '');
    assert.equal((await postJson(`${base}/api/v1/auth/loginByEmail`, { email: EMAIL, password: PASSWORD, app: 'quorix' })).code, 403);
    assert.equal((await postJson(`${base}/api/v1/auth/login`, { phone: PHONE, password: PASSWORD, app: 'quorix' })).code, 200);
    await run.stop();
  });

  test('bad arguments end with status 2 and a usage text', async () => {
    for (const args of [['--fault', 'boom'], ['--port', 'x'], ['--port', '70000'], ['--slow-ms', '-5'], ['--colour'],
      ['--refuse', 'x'], ['--credit', '-1'], ['--code', '1.5'], ['--drop-every', '0']]) {
      const run = launch(args);
      await assert.rejects(run.ready);
      assert.equal(await run.exited, 2, args.join(' '));
      assert.match(run.output(), /usage: node localservice\/server\.js/);
    }
  });

  test('the socket switches are start options: --refuse, --credit, --code, --drop-every', async () => {
    // The refusal outlasts any slow start, so the first connect always meets it; the control switch lifts it.
    const run = launch(['--port', '0', '--refuse', '60', '--credit', '0.1', '--code', '77', '--drop-every', '1']);
    const base = (await run.ready).replace('listening on ', '');
    const { token } = (await postJson(`${base}/api/v1/auth/login`, { phone: PHONE, password: PASSWORD, app: 'quorix' })).data;
    const open = () => {
      const c = connect(`${base}/api/v1/translate`, { query: { channel: 'mic' }, auth: { authorization: `Bearer ${token}` },
        transports: ['websocket'], reconnection: false, forceNew: true });
      return new Promise((resolve) => {
        c.once('connect', () => resolve(c));
        c.once('connect_error', (e) => { c.close(); resolve(e.message); });
      });
    };
    assert.equal(await open(), 'service unavailable');
    await postJson(`${base}/__control/socket/refuse`, { seconds: 0 });
    const c = await open();
    assert.notEqual(typeof c, 'string', 'the connect after the refusal was lifted');
    const opened = Date.now();
    const codes = [];
    c.on('sttMeeting', (p) => codes.push(p.code));
    const dropped = new Promise((resolve) => c.once('disconnect', resolve));
    c.emit('start', { modelId: 'default', serviceType: 'stt', languages: ['en'], targetLangs: ['zh'] });
    c.emit('stt', { audioData: Buffer.alloc(6400).toString('base64') });
    assert.equal(await dropped, 'transport close');
    assert.ok(Date.now() - opened < 5000);
    assert.deepEqual(codes, [77, 2007]);
    await run.stop();
  });

  test('a port in use ends with status 1 and says so', async () => {
    const blocker = createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    try {
      const run = launch(['--port', String(blocker.address().port)]);
      await assert.rejects(run.ready);
      assert.equal(await run.exited, 1);
      assert.match(run.output(), /already in use/);
    } finally {
      blocker.close();
    }
  });

  test('passwords and tokens never reach the output', async () => {
    const run = launch(['--port', '0']);
    const base = (await run.ready).replace('listening on ', '');
    const wrong = 'Wrong-Secret-42';
    await postJson(`${base}/api/v1/auth/login`, { phone: PHONE, password: wrong, app: 'quorix' });
    const signIn = await postJson(`${base}/api/v1/auth/loginByEmail`, { email: EMAIL, password: PASSWORD, app: 'quorix' });
    const token = signIn.data.token;
    await postJson(`${base}/api/v1/auth/me?token=${token}`, {}, { authorization: `Bearer ${token}` });
    await postJson(`${base}/api/v1/auth/me`, {}, { authorization: 'Bearer forged.token.value' });
    await run.stop();
    const output = run.output();
    assert.match(output, /POST \/api\/v1\/auth\/me -> 200 code 200/, 'requests are logged');
    for (const secret of [wrong, PASSWORD, token, token.split('.')[2], 'forged.token.value']) {
      assert.ok(!output.includes(secret), `output holds ${secret.slice(0, 12)}`);
    }
  });
});
