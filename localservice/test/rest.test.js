import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startService, PHONE, EMAIL, PASSWORD } from './helpers.js';

let svc;
before(async () => { svc = await startService(); });
after(() => svc.close());

const USER_KEYS = ['nickname', 'id', 'acc', 'mailAddr', 'headImgUrl', 'regType', 'state'];

async function signInToken(path, body) {
  const { json } = await svc.call('POST', path, { body: { ...body, app: 'quorix' } });
  assert.equal(json.code, 200, json.message);
  return json.data.token;
}

describe('configuration lookup', () => {
  test('answers the envelope with this service\'s own addresses', async () => {
    const { status, json, headers } = await svc.call('GET', '/api/v1/config/baseUrl');
    assert.equal(status, 200);
    assert.match(headers.get('content-type'), /^application\/json/);
    assert.deepEqual(Object.keys(json), ['code', 'data', 'message']);
    assert.equal(json.code, 200);
    const port = svc.service.port;
    assert.deepEqual(json.data, {
      apiUrl: `http://127.0.0.1:${port}/api/v1`,
      apiUrlV2: `http://127.0.0.1:${port}/api/v2`,
      socketUrl: `ws://127.0.0.1:${port}/api/v1`,
      ip: '127.0.0.1',
      countryCode: 'CN',
    });
  });

  test('the addresses it gives lead back to it', async () => {
    const { json } = await svc.call('GET', '/api/v1/config/baseUrl');
    const languages = await fetch(`${json.data.apiUrlV2}/translate/languages`).then((r) => r.json());
    assert.equal(languages.code, 200);
  });
});

describe('sign-in', () => {
  const cases = [
    { name: 'phone, right password', path: '/api/v1/auth/login', body: { phone: PHONE, password: PASSWORD }, code: 200 },
    { name: 'e-mail, right password', path: '/api/v1/auth/loginByEmail', body: { email: EMAIL, password: PASSWORD }, code: 200 },
    { name: 'e-mail in other case', path: '/api/v1/auth/loginByEmail', body: { email: 'Demo@Quorix.TEST', password: PASSWORD }, code: 200 },
    { name: 'phone, wrong password', path: '/api/v1/auth/login', body: { phone: PHONE, password: 'nope' }, code: 1008, message: '手机号或密码错误' },
    { name: 'phone, unknown account', path: '/api/v1/auth/login', body: { phone: '13700000000', password: PASSWORD }, code: 1006, message: '该手机号未注册' },
    { name: 'e-mail, wrong password', path: '/api/v1/auth/loginByEmail', body: { email: EMAIL, password: 'quorix1234' }, code: 1009, message: '邮箱或密码错误' },
    { name: 'e-mail, unknown account', path: '/api/v1/auth/loginByEmail', body: { email: 'nobody@quorix.test', password: PASSWORD }, code: 1007, message: '该邮箱未注册' },
    { name: 'e-mail account on the phone endpoint', path: '/api/v1/auth/login', body: { phone: EMAIL, password: PASSWORD }, code: 1006 },
    { name: 'password missing', path: '/api/v1/auth/login', body: { phone: PHONE }, code: 400 },
    { name: 'password not a text', path: '/api/v1/auth/loginByEmail', body: { email: EMAIL, password: 123 }, code: 400 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { status, json } = await svc.call('POST', c.path, { body: { ...c.body, app: 'quorix' } });
      assert.equal(status, 200, 'business failures travel in the envelope, not the HTTP status');
      assert.equal(json.code, c.code);
      if (c.message) assert.equal(json.message, c.message);
      if (c.code === 200) {
        assert.match(json.data.token, /^qx1\.[\w-]+\.[\w-]+$/);
        assert.deepEqual(Object.keys(json.data).sort(), ['token', ...USER_KEYS].sort());
        assert.equal(typeof json.data.id, 'number');
        assert.equal(typeof json.data.regType, 'number');
      } else {
        assert.equal(json.data, null);
        assert.equal(typeof json.message, 'string');
        assert.notEqual(json.message, '');
      }
    });
  }

  test('a body that is not JSON, or of another app, is a bad request', async () => {
    for (const raw of ['', 'phone=13800138000', '[1,2]', 'null']) {
      const { json } = await svc.call('POST', '/api/v1/auth/login', { raw });
      assert.equal(json.code, 400, `body ${JSON.stringify(raw)}`);
    }
    const { json } = await svc.call('POST', '/api/v1/auth/login', { body: { phone: PHONE, password: PASSWORD, app: 'other' } });
    assert.equal(json.code, 400);
  });

  test('reply texts follow Accept-Language, Chinese for "*"', async () => {
    const expected = [
      ['en-US', 'Incorrect phone number or password'],
      ['de-DE', 'Telefonnummer oder Passwort falsch'],
      ['fr-FR', 'Numéro de téléphone ou mot de passe incorrect'],
      ['zh-CN', '手机号或密码错误'],
      ['ko-KR', 'Incorrect phone number or password'],
      ['*', '手机号或密码错误'],
    ];
    for (const [language, message] of expected) {
      const headers = { 'accept-language': language };
      const { json } = await svc.call('POST', '/api/v1/auth/login', { headers, body: { phone: PHONE, password: 'x', app: 'quorix' } });
      assert.equal(json.message, message, `Accept-Language ${language}`);
    }
  });

  test('a body over the limit is refused with 413', async () => {
    const { status, json } = await svc.call('POST', '/api/v1/auth/login', { raw: 'x'.repeat(70 * 1024) });
    assert.equal(status, 413);
    assert.equal(json.code, 400);
  });
});

describe('current user', () => {
  test('a token from a phone sign-in gives that user', async () => {
    const token = await signInToken('/api/v1/auth/login', { phone: PHONE, password: PASSWORD });
    const { json } = await svc.call('POST', '/api/v1/auth/me', { headers: { authorization: `Bearer ${token}` } });
    assert.equal(json.code, 200);
    assert.deepEqual(Object.keys(json.data), USER_KEYS);
    assert.equal(json.data.acc, PHONE);
    assert.equal(json.data.id, 10001);
  });

  test('a token from an e-mail sign-in gives that user', async () => {
    const token = await signInToken('/api/v1/auth/loginByEmail', { email: EMAIL, password: PASSWORD });
    const { json } = await svc.call('POST', '/api/v1/auth/me', { headers: { authorization: `Bearer ${token}` } });
    assert.equal(json.code, 200);
    assert.equal(json.data.mailAddr, EMAIL);
  });

  test('no, malformed, tampered or foreign tokens answer 401', async () => {
    const token = await signInToken('/api/v1/auth/login', { phone: PHONE, password: PASSWORD });
    const [prefix, payload, mac] = token.split('.');
    const otherPayload = Buffer.from(JSON.stringify({ sub: 10002, iat: 1, n: 'x' })).toString('base64url');
    const headers = [
      {},
      { authorization: '' },
      { authorization: token },
      { authorization: `Basic ${token}` },
      { authorization: 'Bearer abc' },
      { authorization: `Bearer ${prefix}.${otherPayload}.${mac}` },
      { authorization: `Bearer ${prefix}.${payload}.${mac.slice(0, -2)}AA` },
      { authorization: `Bearer ${'a'.repeat(600)}` },
    ];
    for (const h of headers) {
      const { status, json } = await svc.call('POST', '/api/v1/auth/me', { headers: h });
      assert.equal(status, 200);
      assert.equal(json.code, 401, JSON.stringify(h).slice(0, 80));
      assert.notEqual(json.message, '');
    }
  });

  test('a token stays valid in a new instance of the service', async () => {
    const token = await signInToken('/api/v1/auth/login', { phone: PHONE, password: PASSWORD });
    const second = await startService();
    try {
      const { json } = await second.call('POST', '/api/v1/auth/me', { headers: { authorization: `Bearer ${token}` } });
      assert.equal(json.code, 200);
    } finally {
      await second.close();
    }
  });
});

describe('language list', () => {
  const LOCALES = ['zh-CN', 'en-US', 'de-DE', 'fr-FR'];

  test('source and target hold 20 or more well-formed languages', async () => {
    const { json } = await svc.call('GET', '/api/v2/translate/languages');
    assert.equal(json.code, 200);
    for (const list of [json.data.source, json.data.target]) {
      assert.ok(list.length >= 20, `${list.length} languages`);
      assert.equal(new Set(list.map((l) => l.key)).size, list.length, 'keys are unique');
      for (const l of list) {
        for (const member of ['key', 'name', 'nativeName']) assert.ok(typeof l[member] === 'string' && l[member] !== '', `${l.key}.${member}`);
        assert.ok(Array.isArray(l.model), `${l.key}.model`);
        assert.deepEqual(Object.keys(l.i18n.name).sort(), [...LOCALES].sort(), `${l.key} names`);
        for (const locale of LOCALES) assert.notEqual(l.i18n.name[locale], '');
      }
    }
  });

  test('Chinese and English are offered with "default"; some languages lack it', async () => {
    const { json } = await svc.call('GET', '/api/v2/translate/languages');
    const byKey = new Map(json.data.source.map((l) => [l.key, l]));
    for (const key of ['zh', 'en']) assert.ok(byKey.get(key).model.includes('default'), key);
    assert.equal(byKey.get('en').i18n.name['zh-CN'], '英语');
    const without = json.data.source.filter((l) => !l.model.includes('default'));
    assert.ok(without.length >= 2);
    assert.ok(json.data.source.filter((l) => l.model.includes('default')).length >= 20);
  });

  test('answers without sign-in, on the v2 base only', async () => {
    assert.equal((await svc.call('GET', '/api/v2/translate/languages')).json.code, 200);
    const v1 = await svc.call('GET', '/api/v1/translate/languages');
    assert.equal(v1.status, 404);
    assert.equal(v1.json.code, 404);
  });
});

describe('other requests', () => {
  test('unknown paths answer 404 and wrong methods 405, both in the envelope', async () => {
    const unknown = await svc.call('GET', '/api/v1/nothing');
    assert.equal(unknown.status, 404);
    assert.equal(unknown.json.code, 404);
    for (const [method, path] of [['GET', '/api/v1/auth/login'], ['GET', '/api/v1/auth/me'], ['POST', '/api/v2/translate/languages']]) {
      const wrong = await svc.call(method, path);
      assert.equal(wrong.status, 405, `${method} ${path}`);
      assert.equal(wrong.json.code, 400);
    }
  });

  test('the socket engine is attached at its default path', async () => {
    const { status, text } = await svc.call('GET', '/socket.io/?EIO=4&transport=polling');
    assert.equal(status, 200);
    assert.match(text, /^0\{"sid":/);
  });
});
