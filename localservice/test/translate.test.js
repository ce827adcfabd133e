import { test, before, after, beforeEach, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { startService, PHONE, PASSWORD } from './helpers.js';

let svc;
let token;
let clients = [];
before(async () => {
  svc = await startService();
  token = (await svc.call('POST', '/api/v1/auth/login', { body: { phone: PHONE, password: PASSWORD, app: 'quorix' } })).json.data.token;
});
after(() => svc.close());
beforeEach(async () => {
  await svc.call('POST', '/__control/reset');
  svc.lines.length = 0;
});
afterEach(() => {
  for (const c of clients) c.disconnect();
  clients = [];
});

const START = { modelId: 'default', serviceType: 'stt', languages: ['zh'], targetLangs: ['en'] };

function client({ channel = 'mic', authorization = `Bearer ${token}` } = {}) {
  const query = channel === null ? {} : { channel };
  const c = connect(`${svc.url}/api/v1/translate`, {
    query, auth: { authorization }, transports: ['websocket'], reconnection: false, forceNew: true,
  });
  c.events = [];
  c.onAny((event, payload) => c.events.push({ event, payload }));
  clients.push(c);
  return c;
}

// Resolves with "connect" or the connect error's message.
function outcome(c) {
  return new Promise((resolve) => {
    c.once('connect', () => resolve('connect'));
    c.once('connect_error', (e) => resolve(e.message));
  });
}

async function started(channel = 'mic', start = START) {
  const c = client({ channel });
  assert.equal(await outcome(c), 'connect');
  c.emit('start', start);
  await until(() => c.events.some((e) => e.event === 'sttJoin'), 'sttJoin');
  return c;
}

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const control = (method, path, body) => svc.call(method, `/__control${path}`, { body });
const stats = async () => (await control('GET', '/socket')).json.data;

// 16 kHz 16-bit PCM: tone bursts (seconds of 440 Hz at about -12 dBFS) and silences.
function signal(parts) {
  const samples = [];
  for (const [kind, seconds] of parts) {
    const n = Math.round(seconds * 16000);
    for (let i = 0; i < n; i++) samples.push(kind === 'tone' ? Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)) : 0);
  }
  const buf = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => buf.writeInt16LE(v, i * 2));
  return buf;
}

function sendPcm(c, pcm, chunkBytes = 3200) {
  for (let i = 0; i < pcm.length; i += chunkBytes) {
    c.emit('stt', { audioData: pcm.subarray(i, i + chunkBytes).toString('base64'), languages: ['zh'], modelId: 'default', targetLangs: ['en'] });
  }
}

const lines = (c) => c.events.filter((e) => e.event === 'stt').map((e) => e.payload);
const seconds = (text) => Number(/(\d+\.\d) (s|秒)/.exec(text)[1]);

describe('connect', () => {
  test('a token this service issued and a known channel connect; anything else is refused', async () => {
    const forged = `${token.slice(0, -3)}abc`;
    const cases = [
      [{ channel: 'mic' }, 'connect'],
      [{ channel: 'system' }, 'connect'],
      [{ channel: 'speaker' }, 'channel must be "mic" or "system"'],
      [{ channel: null }, 'channel must be "mic" or "system"'],
      [{ authorization: token }, 'unauthorized'],
      [{ authorization: `bearer ${token}` }, 'unauthorized'],
      [{ authorization: `Token ${token}` }, 'unauthorized'],
      [{ authorization: `Bearer ${forged}` }, 'unauthorized'],
      [{ authorization: 'Bearer ' }, 'unauthorized'],
      [{ authorization: 42 }, 'unauthorized'],
    ];
    for (const [options, expected] of cases) assert.equal(await outcome(client(options)), expected, JSON.stringify(options));
    assert.ok(svc.lines.every((l) => !l.includes(token.split('.')[2])), 'no token in the output');
    assert.deepEqual([(await stats()).mic.connections, (await stats()).system.connections], [1, 1]);
  });

  test('"start" answers success; a malformed one another status, and the connection stays', async () => {
    const c = client();
    assert.equal(await outcome(c), 'connect');
    const bad = [null, 'start', { ...START, languages: 'zh' }, { ...START, targetLangs: [] }, { ...START, modelId: 'turbo' },
      { ...START, languages: [7] }];
    for (const payload of bad) c.emit('start', payload);
    c.emit('start', START);
    await until(() => c.events.length === bad.length + 1, 'every answer');
    assert.deepEqual(c.events.at(-1), { event: 'sttJoin', payload: { status: 'success' } });
    for (const e of c.events.slice(0, -1)) {
      assert.equal(e.event, 'sttJoin');
      assert.notEqual(e.payload.status, 'success');
    }
    assert.equal(svc.lines.filter((l) => l.includes('start refused')).length, bad.length);
    assert.ok(c.connected);
  });
});

describe('utterances', () => {
  test('tone bursts and pauses give one utterance each, with their lengths', async () => {
    const c = await started('mic');
    const bursts = [1.0, 2.3, 0.6];
    const pcm = signal([['silence', 0.5], ['tone', 1.0], ['silence', 1.0], ['tone', 2.3], ['silence', 0.8], ['tone', 0.6], ['silence', 1.0]]);
    sendPcm(c, pcm);
    await until(() => lines(c).filter((l) => l.reason === 'recognized').length === 3, 'three utterances');
    const finals = lines(c).filter((l) => l.reason === 'recognized');
    assert.equal(new Set(finals.map((l) => l.id)).size, 3);
    finals.forEach((l, i) => {
      assert.ok(Math.abs(seconds(l.text) - bursts[i]) <= 0.1, `${l.text} against ${bursts[i]}`);
      assert.match(l.text, new RegExp(`^mic 第 ${i + 1} 句`));
      assert.equal(l.source, 'zh');
      assert.deepEqual(Object.keys(l.translations), ['en']);
      assert.match(l.translations.en, new RegExp(`^mic utterance ${i + 1}, ${seconds(l.text).toFixed(1)} s$`));
      assert.ok(Number.isInteger(l.createdAt) && Math.abs(l.createdAt - Date.now()) < 60000);
    });
    // Interim lines belong to the utterance they precede.
    for (const l of lines(c).filter((x) => x.reason === 'recognizing')) assert.ok(finals.some((f) => f.id === l.id));
    const s = await stats();
    assert.equal(s.mic.utterances, 3);
    assert.equal(s.mic.bytes, pcm.length);
    assert.ok(Math.abs(s.mic.seconds - pcm.length / 32000) < 1e-9);
    assert.equal(s.system.chunks, 0);
  });

  test('at the real rate an utterance gets "recognizing" lines at most every 300 ms, then one "recognized"', async () => {
    const c = await started('system', { ...START, languages: ['en'], targetLangs: ['zh'] });
    const pcm = signal([['tone', 1.6], ['silence', 0.7]]);
    for (let i = 0; i < pcm.length; i += 1600) {
      c.emit('stt', { audioData: pcm.subarray(i, i + 1600).toString('base64') });
      await new Promise((r) => setTimeout(r, 50));
    }
    await until(() => lines(c).some((l) => l.reason === 'recognized'), 'the final line');
    const all = lines(c);
    const interim = all.filter((l) => l.reason === 'recognizing');
    assert.ok(interim.length >= 2, `${interim.length} interim lines`);
    for (let i = 1; i < interim.length; i++) assert.ok(interim[i].createdAt - interim[i - 1].createdAt >= 300);
    assert.equal(all.at(-1).reason, 'recognized');
    assert.equal(new Set(all.map((l) => l.id)).size, 1);
    assert.match(all.at(-1).text, /^system utterance 1, 1\.[5-7] s$/);
    assert.deepEqual(Object.keys(all.at(-1).translations), ['zh']);
  });

  test('audio and "stop" sent right before the client disconnects still count', async () => {
    for (let round = 0; round < 5; round++) {
      const c = await started('mic');
      sendPcm(c, signal([['silence', 0.1]]));
      c.emit('stop');
      c.disconnect();
      await until(async () => (await stats()).mic.open === 0, 'the close');
      const s = await stats();
      assert.deepEqual([s.mic.chunks, s.mic.stops], [round + 1, round + 1]);
    }
  });

  test('"stop" ends the utterance in progress', async () => {
    const c = await started('mic');
    sendPcm(c, signal([['tone', 0.8]]));
    c.emit('stop');
    await until(() => lines(c).some((l) => l.reason === 'recognized'), 'the final line');
    assert.ok(Math.abs(seconds(lines(c).at(-1).text) - 0.8) <= 0.1);
  });
});

describe('control', () => {
  test('the received audio of the last connection of a channel comes back as a WAV file', async () => {
    const first = await started('mic');
    sendPcm(first, signal([['tone', 0.2]]));
    await until(async () => (await stats()).mic.bytes === 6400, 'the first audio');
    const c = await started('mic');
    const pcm = signal([['tone', 0.3], ['silence', 0.1]]);
    sendPcm(c, pcm, 1000);
    await until(async () => (await stats()).mic.bytes === 6400 + pcm.length, 'the second audio');
    const wav = Buffer.from(await (await fetch(`${svc.url}/__control/socket/audio?channel=mic`)).arrayBuffer());
    assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
    assert.equal(wav.readUInt32LE(24), 16000);
    assert.equal(wav.readUInt16LE(34), 16);
    assert.deepEqual(wav.subarray(44), pcm);
    const all = Buffer.from(await (await fetch(`${svc.url}/__control/socket/audio?channel=mic&scope=all`)).arrayBuffer());
    assert.equal(all.length, 44 + 6400 + pcm.length);
    assert.equal((await fetch(`${svc.url}/__control/socket/audio?channel=speaker`)).status, 400);
  });

  test('drop closes every transport as a lost network does', async () => {
    const a = await started('mic');
    const b = await started('system');
    const reasons = [];
    for (const c of [a, b]) c.on('disconnect', (r) => reasons.push(r));
    assert.equal((await control('POST', '/socket/drop')).json.data.dropped, 2);
    await until(() => reasons.length === 2, 'both disconnects');
    assert.deepEqual(reasons, ['transport close', 'transport close']);
    assert.equal((await stats()).mic.open, 0);
  });

  test('garble, disconnect and stall end a connection the way the client names them', async () => {
    const cases = [
      ['/socket/garble', {}, 'parse error'],
      ['/socket/disconnect', {}, 'io server disconnect'],
      // A short heartbeat, then the service stops answering: the client gives up on its own.
      ['/socket/stall', { seconds: 3 }, 'ping timeout'],
    ];
    assert.equal((await control('POST', '/socket/ping', { intervalMs: 300, timeoutMs: 300 })).status, 200);
    for (const [path, body, reason] of cases) {
      const c = await started('mic');
      const seen = new Promise((r) => c.once('disconnect', r));
      await control('POST', path, body);
      assert.equal(await seen, reason, path);
    }
    // A connect during the stall gets no answer; once it ends, connects go through again.
    const held = client();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(held.connected, false);
    await until(() => svc.lines.includes('localservice: socket stall ended'), 'the end of the stall');
    assert.equal(await outcome(client()), 'connect');
    for (const body of [{ intervalMs: 99, timeoutMs: 300 }, { intervalMs: 300 }]) {
      assert.equal((await control('POST', '/socket/ping', body)).status, 400, JSON.stringify(body));
    }
  });

  test('line sends one final line of the asked length to every connection', async () => {
    const c = await started('mic');
    assert.equal((await control('POST', '/socket/line', { chars: 2000000 })).json.data.sent, 1);
    await until(() => c.events.some((e) => e.event === 'stt'), 'the line');
    const line = c.events.find((e) => e.event === 'stt').payload;
    assert.equal(line.text.length, 2000000);
    assert.equal(line.translations.en.length, 2000000);
    assert.equal(line.reason, 'recognized');
    assert.equal((await control('POST', '/socket/line', { chars: 0 })).status, 400);
  });

  test('deep sends one final line with one member nested as deep as asked', async () => {
    const c = await started('mic');
    // Deeper than the service's own encoder could walk: the packet is written as text.
    assert.equal((await control('POST', '/socket/deep', { levels: 100000 })).json.data.sent, 1);
    assert.equal((await control('POST', '/socket/deep', { member: 'translations', levels: 3 })).json.data.sent, 1);
    await until(() => c.events.filter((e) => e.event === 'stt').length === 2, 'the two lines');
    const [deep, shallow] = c.events.filter((e) => e.event === 'stt').map((e) => e.payload);
    let levels = 0;
    for (let v = deep.createdAt; Array.isArray(v); v = v[0]) levels += 1;
    assert.equal(levels, 100000);
    assert.equal(deep.text, 'mic deep createdAt');
    assert.deepEqual(deep.translations, { en: 'mic deep createdAt' });
    assert.equal(deep.reason, 'recognized');
    assert.deepEqual(shallow.translations, [[[]]]);
    assert.equal(typeof shallow.createdAt, 'number');
    for (const body of [{ levels: 0 }, { levels: 1000001 }, { levels: 2, member: 'reason' }, {}]) {
      assert.equal((await control('POST', '/socket/deep', body)).status, 400, JSON.stringify(body));
    }
  });

  test('drop every N seconds keeps dropping until switched off', async () => {
    const c = await started('mic');
    await control('POST', '/socket/drop', { everySeconds: 0.2 });
    await until(() => !c.connected, 'the periodic drop');
    assert.equal((await stats()).switches.dropEverySeconds, 0.2);
    await control('POST', '/socket/drop', { everySeconds: null });
    const again = await started('mic');
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(again.connected);
  });

  test('refuse turns new connects away for N seconds; open ones stay', async () => {
    const open = await started('mic');
    await control('POST', '/socket/refuse', { seconds: 0.6 });
    assert.equal(await outcome(client()), 'service unavailable');
    assert.ok(open.connected);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await outcome(client()), 'connect');
  });

  test('credit sends "sttMeeting" 2007 once after N seconds of received audio', async () => {
    await control('POST', '/socket/credit', { seconds: 1 });
    const c = await started('mic');
    sendPcm(c, signal([['silence', 0.9]]));
    await until(async () => (await stats()).mic.seconds >= 0.9, 'the audio');
    const meeting = () => c.events.filter((e) => e.event === 'sttMeeting');
    assert.equal(meeting().length, 0);
    sendPcm(c, signal([['silence', 0.5]]));
    await until(() => meeting().length === 1, 'the credit code');
    assert.deepEqual(meeting()[0].payload, { code: 2007 });
    sendPcm(c, signal([['silence', 0.5]]));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(meeting().length, 1);
    assert.ok(c.connected);
  });

  test('code sends "sttMeeting" with that code now, or after every start', async () => {
    const c = await started('mic');
    assert.equal((await control('POST', '/socket/code', { code: 1234 })).json.data.sent, 1);
    await until(() => c.events.some((e) => e.event === 'sttMeeting'), 'the code');
    assert.deepEqual(c.events.find((e) => e.event === 'sttMeeting').payload, { code: 1234 });
    await control('POST', '/socket/code', { code: 5001, onStart: true });
    const d = await started('system');
    await until(() => d.events.some((e) => e.event === 'sttMeeting'), 'the code after start');
    assert.deepEqual(d.events.map((e) => e.event), ['sttJoin', 'sttMeeting']);
    assert.deepEqual(d.events[1].payload, { code: 5001 });
  });

  test('bad switch values are refused with 400; reset clears switches and statistics', async () => {
    for (const [path, body] of [['/socket/refuse', { seconds: -1 }], ['/socket/credit', { seconds: 'x' }], ['/socket/code', { code: 1.5 }],
      ['/socket/drop', { everySeconds: 0 }], ['/socket/refuse', [1]]]) {
      assert.equal((await control('POST', path, body)).status, 400, `${path} ${JSON.stringify(body)}`);
    }
    await control('POST', '/socket/credit', { seconds: 5 });
    const c = await started('mic');
    sendPcm(c, signal([['silence', 0.1]]));
    await until(async () => (await stats()).mic.chunks === 1, 'the chunk');
    await control('POST', '/reset');
    const s = await stats();
    assert.deepEqual({ ...s.mic, open: 0 }, { connections: 0, open: 0, starts: 0, stops: 0, chunks: 0, bytes: 0, seconds: 0, refused: 0, utterances: 0 });
    assert.equal(s.mic.open, 1);
    assert.deepEqual(s.switches, { refuseSeconds: 0, creditSeconds: null, code: null, dropEverySeconds: null });
  });
});

describe('hostile input', () => {
  test('bad chunks are refused and counted, one line each; the connection stays and answers', async () => {
    const c = await started('mic');
    const huge = Buffer.alloc(2 * 1024 * 1024).toString('base64');
    const bad = [{ audioData: 'not base64!' }, { audioData: 'AAA' }, { audioData: 'AA==' /* 1 byte */ }, { audioData: huge },
      { audioData: 12 }, { audioData: null }, {}, null, 'AAAA', [1, 2]];
    for (const p of bad) c.emit('stt', p);
    for (const event of ['stop', 'start']) c.emit(event, { nonsense: true }, 'extra', 3);
    c.emit('unknown', 1);
    sendPcm(c, signal([['silence', 0.1]]));
    await until(async () => (await stats()).mic.chunks === 1, 'the good chunk');
    const s = await stats();
    assert.equal(s.mic.refused, bad.length, svc.lines.join('\n'));
    assert.equal(s.mic.bytes, 3200);
    assert.equal(svc.lines.filter((l) => l.includes('chunk refused')).length, bad.length);
    assert.ok(svc.lines.every((l) => l.length < 300), 'no chunk content in the output');
    assert.ok(c.connected);
    assert.equal((await svc.call('GET', '/api/v1/config/baseUrl')).json.code, 200);
  });

  test('200 connections at once all connect, and the service still answers', async () => {
    const many = Array.from({ length: 200 }, (_, i) => client({ channel: i % 2 ? 'mic' : 'system' }));
    const results = await Promise.all(many.map(outcome));
    assert.equal(results.filter((r) => r === 'connect').length, 200);
    for (const c of many) c.emit('start', START);
    await until(() => many.every((c) => c.events.length === 1), 'every sttJoin', 20000);
    assert.equal((await svc.call('GET', '/api/v2/translate/languages')).json.code, 200);
    const s = await stats();
    assert.equal(s.mic.open + s.system.open, 200);
  });
});
