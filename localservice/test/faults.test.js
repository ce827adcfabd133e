import { test, before, after, beforeEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startService, PHONE, PASSWORD } from './helpers.js';

let svc;
before(async () => { svc = await startService(); });
after(() => svc.close());
beforeEach(async () => { await svc.call('POST', '/__control/reset'); });

const setFault = (body) => svc.call('POST', '/__control/fault', { body });
const LOGIN = { phone: PHONE, password: PASSWORD, app: 'quorix' };
const ENDPOINTS = [
  ['GET', '/api/v1/config/baseUrl'],
  ['POST', '/api/v1/auth/login', LOGIN],
  ['POST', '/api/v1/auth/me'],
  ['GET', '/api/v2/translate/languages'],
];

describe('code faults', () => {
  const cases = [
    ['401', 401, 'Your session has expired. Please log in again.'],
    ['403', 403, 'Access denied'],
    ['2008', 2008, 'Your account has been signed in on another device'],
  ];
  for (const [fault, code, message] of cases) {
    test(`${fault} answers every REST endpoint with envelope code ${code}`, async () => {
      assert.equal((await setFault({ fault })).json.data.fault, fault);
      for (const [method, path, body] of ENDPOINTS) {
        const { status, json } = await svc.call(method, path, { body, headers: { 'accept-language': 'en-US' } });
        assert.equal(status, 200, path);
        assert.deepEqual(json, { code, data: null, message }, path);
      }
    });
  }

  test('a number works as well as a text, and null switches the fault off', async () => {
    await setFault({ fault: 2008 });
    assert.equal((await svc.call('GET', '/api/v2/translate/languages')).json.code, 2008);
    await setFault({ fault: null });
    assert.equal((await svc.call('GET', '/api/v2/translate/languages')).json.code, 200);
  });

  test('a path limits the fault to the paths equal to it or ending with it', async () => {
    const { json } = await setFault({ fault: '401', path: '/auth/me' });
    assert.deepEqual(json.data, { fault: '401', path: '/auth/me', delayMs: 3000 });
    const login = await svc.call('POST', '/api/v1/auth/login', { body: LOGIN });
    assert.equal(login.json.code, 200);
    const me = await svc.call('POST', '/api/v1/auth/me', { headers: { authorization: `Bearer ${login.json.data.token}` } });
    assert.equal(me.json.code, 401);
    await setFault({ fault: '403', path: '/api/v1/auth/login' });
    assert.equal((await svc.call('POST', '/api/v1/auth/login', { body: LOGIN })).json.code, 403);
    assert.equal((await svc.call('POST', '/api/v1/auth/loginByEmail', { body: { email: 'demo@quorix.test', password: PASSWORD, app: 'quorix' } })).json.code, 200);
  });

  test('the control endpoint itself is never faulted', async () => {
    await setFault({ fault: 'hang' });
    const { json } = await svc.call('GET', '/__control/fault');
    assert.equal(json.data.fault, 'hang');
  });
});

describe('timing faults', () => {
  test('slow answers normally after the delay', async () => {
    await setFault({ fault: 'slow', delayMs: 120 });
    const started = Date.now();
    const { json } = await svc.call('GET', '/api/v2/translate/languages');
    assert.ok(Date.now() - started >= 115, `${Date.now() - started} ms`);
    assert.equal(json.code, 200);
    assert.ok(json.data.source.length >= 20);
  });

  test('hang takes the request and never answers; closing the service ends it', { timeout: 5000 }, async () => {
    const own = await startService({ fault: 'hang' });
    const outcome = new Promise((resolve) => {
      const req = http.request(`${own.url}/api/v1/auth/me`, { method: 'POST' }, (res) => resolve(`answered ${res.statusCode}`));
      req.on('error', (error) => resolve(error.code));
      req.end();
    });
    // Wait until the service holds the request, then close it under the client.
    while (!own.lines.some((l) => l.includes('held without an answer'))) await new Promise((r) => setImmediate(r));
    await own.close();
    assert.equal(await outcome, 'ECONNRESET');
  });

  test('a fault given at start is active at once and is what reset clears', async () => {
    const own = await startService({ fault: '2008', faultPath: '/auth/me' });
    try {
      assert.equal((await own.call('POST', '/api/v1/auth/me')).json.code, 2008);
      assert.equal((await own.call('GET', '/api/v1/config/baseUrl')).json.code, 200);
      await own.call('POST', '/__control/reset');
      assert.equal((await own.call('POST', '/api/v1/auth/me')).json.code, 401);
    } finally {
      await own.close();
    }
  });
});

describe('control endpoint', () => {
  test('refuses settings it does not know and keeps the current one', async () => {
    await setFault({ fault: '403' });
    const bad = [{ fault: '500' }, { fault: 'slow', delayMs: -1 }, { fault: 'slow', delayMs: 1.5 }, { fault: '401', path: 'auth/me' }, [], 'x'];
    for (const body of bad) {
      const { status, json } = await setFault(body);
      assert.equal(status, 400, JSON.stringify(body));
      assert.equal(json.code, 400);
      assert.notEqual(json.message, '');
    }
    assert.equal((await svc.call('GET', '/__control/fault')).json.data.fault, '403');
    assert.equal((await svc.call('POST', '/__control/fault', { raw: 'not json' })).status, 400);
  });

  test('the request log keeps method, path and the pages\' headers but no token', async () => {
    const login = await svc.call('POST', '/api/v1/auth/login', { body: LOGIN });
    const token = login.json.data.token;
    await svc.call('POST', '/api/v1/auth/me', {
      headers: { authorization: `Bearer ${token}`, 'accept-language': 'en-US', 'device-id': '123456' },
    });
    await svc.call('GET', '/api/v2/translate/languages');
    const { json, text } = await svc.call('GET', '/__control/requests');
    assert.deepEqual(json.data.map((r) => `${r.method} ${r.path} ${r.authorization}`), [
      'POST /api/v1/auth/login null',
      'POST /api/v1/auth/me Bearer',
      'GET /api/v2/translate/languages null',
    ]);
    assert.deepEqual(json.data[1].headers, { 'x-os-type': 'pc', 'accept-language': 'en-US', 'device-id': '123456', 'content-type': null });
    assert.ok(!text.includes(token));
    assert.ok(!text.includes(PASSWORD));
  });

  test('unknown control paths answer 404', async () => {
    assert.equal((await svc.call('GET', '/__control/nothing')).status, 404);
    assert.equal((await svc.call('GET', '/__control')).status, 404);
  });
});
