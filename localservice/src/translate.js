// The real-time side: the translation namespace on the shared Socket.IO engine. It understands no
// words: it finds speech by energy and answers each utterance with lines that state the channel, the
// utterance's number and its length, so that what a client sees can be checked against what it played.
import { randomUUID } from 'node:crypto';
import * as accounts from './accounts.js';
import { verifyToken } from './tokens.js';

export const NAMESPACE = '/api/v1/translate';
export const CHANNELS = ['mic', 'system'];
export const MODELS = ['default', 'professional'];
export const OUT_OF_CREDIT_CODE = 2007;

export const SAMPLE_RATE = 16000;
export const BYTES_PER_SECOND = SAMPLE_RATE * 2;
export const FRAME_BYTES = 640; // 20 ms
const FRAME_SECONDS = 0.02;
// Voice-activity rule: a frame is voiced when its RMS (16-bit units) exceeds this, about -36 dBFS.
export const VOICE_RMS = 500;
// An utterance ends after this many unvoiced frames in a row (0.5 s).
export const HANGOVER_FRAMES = 25;
// Shorter bursts (clicks, knocks) are not utterances.
export const MIN_UTTERANCE_FRAMES = 5;
// A voice that never pauses is cut into utterances of this length (30 s).
export const MAX_UTTERANCE_FRAMES = 1500;
export const INTERIM_INTERVAL_MS = 300;
export const MAX_CHUNK_BYTES = 1024 * 1024;
// Audio kept per channel for the control endpoint: ten minutes each.
export const MAX_RECORDED_BYTES = 600 * BYTES_PER_SECOND;
// The engine's heartbeat, as Socket.IO's own defaults; the `ping` switch shortens it for new connections.
export const PING_INTERVAL_MS = 25000;
export const PING_TIMEOUT_MS = 20000;
// The longest line the `line` switch writes (characters of its text).
export const MAX_LINE_CHARS = 16 * 1024 * 1024;
// The `deep` switch: the members it can nest, and how deep at most.
export const DEEP_MEMBERS = ['createdAt', 'source', 'text', 'translations', 'id'];
export const MAX_DEEP_LEVELS = 1000000;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// The facts of one line, written for a language key.
const PHRASES = {
  en: (ch, n, s) => `${ch} utterance ${n}, ${s} s`,
  zh: (ch, n, s) => `${ch} 第 ${n} 句，${s} 秒`,
  de: (ch, n, s) => `${ch} Äußerung ${n}, ${s} s`,
  fr: (ch, n, s) => `${ch} énoncé ${n}, ${s} s`,
  ja: (ch, n, s) => `${ch} 発話 ${n}、${s} 秒`,
};
export function phrase(key, channel, number, seconds) {
  const s = seconds.toFixed(1);
  return PHRASES[key] ? PHRASES[key](channel, number, s) : `[${key}] ${channel} utterance ${number}, ${s} s`;
}

function emptyStats() {
  return { connections: 0, open: 0, starts: 0, stops: 0, chunks: 0, bytes: 0, seconds: 0, refused: 0, utterances: 0 };
}

// Audio kept up to a cap; what comes after the cap is counted but not kept.
class Recording {
  constructor() { this.parts = []; this.bytes = 0; }
  add(buf) {
    if (this.bytes >= MAX_RECORDED_BYTES) return;
    const part = buf.length + this.bytes > MAX_RECORDED_BYTES ? buf.subarray(0, MAX_RECORDED_BYTES - this.bytes) : buf;
    this.parts.push(part);
    this.bytes += part.length;
  }
  wav() {
    const header = Buffer.alloc(44);
    header.write('RIFF', 0, 'ascii');
    header.writeUInt32LE(36 + this.bytes, 4);
    header.write('WAVEfmt ', 8, 'ascii');
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20); // PCM
    header.writeUInt16LE(1, 22); // mono
    header.writeUInt32LE(SAMPLE_RATE, 24);
    header.writeUInt32LE(BYTES_PER_SECOND, 28);
    header.writeUInt16LE(2, 32);
    header.writeUInt16LE(16, 34);
    header.write('data', 36, 'ascii');
    header.writeUInt32LE(this.bytes, 40);
    return Buffer.concat([header, ...this.parts]);
  }
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isKeyList = (v) => Array.isArray(v) && v.length > 0 && v.every((k) => typeof k === 'string' && k !== '');

// Why a "start" payload cannot open a stream, or null when it can.
export function startProblem(payload) {
  if (!isRecord(payload)) return 'payload is not an object';
  if (!isKeyList(payload.languages)) return 'languages must be a non-empty list of language keys';
  if (!isKeyList(payload.targetLangs)) return 'targetLangs must be a non-empty list of language keys';
  if (!MODELS.includes(payload.modelId)) return 'unknown model';
  return null;
}

// PCM of an "stt" payload, or the reason it is refused.
export function decodeChunk(payload) {
  if (!isRecord(payload) || typeof payload.audioData !== 'string') return { problem: 'audioData is not a text' };
  const text = payload.audioData;
  if (text.length > Math.ceil(MAX_CHUNK_BYTES / 3) * 4) return { problem: 'chunk over 1 MiB' };
  if (text.length % 4 !== 0 || !BASE64.test(text)) return { problem: 'not Base64' };
  const pcm = Buffer.from(text, 'base64');
  if (pcm.length % 2 !== 0) return { problem: 'odd number of bytes' };
  return { pcm };
}

function frameRms(buf, offset) {
  let sum = 0;
  for (let i = offset; i < offset + FRAME_BYTES; i += 2) {
    const v = buf.readInt16LE(i);
    sum += v * v;
  }
  return Math.sqrt(sum / (FRAME_BYTES / 2));
}

// One connection of the namespace: its pair, its voice detector and the lines it answers.
class Session {
  constructor(socket, channel, hub) {
    this.socket = socket;
    this.channel = channel;
    this.hub = hub;
    this.pair = null;
    this.leftover = Buffer.alloc(0);
    this.utterance = null;
    this.receivedBytes = 0;
    this.creditSent = false;
    this.recording = new Recording();
  }

  get stats() { return this.hub.stats[this.channel]; }

  start(payload) {
    const problem = startProblem(payload);
    if (problem) {
      this.hub.log(`localservice: socket ${this.channel} start refused: ${problem}`);
      this.socket.emit('sttJoin', { status: 'failed', message: problem });
      return;
    }
    this.stats.starts += 1;
    this.pair = { spoken: payload.languages[0], target: payload.targetLangs[0] };
    this.socket.emit('sttJoin', { status: 'success' });
    if (this.hub.switches.code !== null) this.socket.emit('sttMeeting', { code: this.hub.switches.code });
  }

  stop() {
    this.stats.stops += 1;
    this.endUtterance();
    this.leftover = Buffer.alloc(0);
  }

  audio(payload) {
    const { pcm, problem } = decodeChunk(payload);
    if (problem) {
      this.stats.refused += 1;
      this.hub.log(`localservice: socket ${this.channel} chunk refused: ${problem}`);
      return;
    }
    this.stats.chunks += 1;
    this.stats.bytes += pcm.length;
    this.stats.seconds = this.stats.bytes / BYTES_PER_SECOND;
    this.receivedBytes += pcm.length;
    this.recording.add(pcm);
    this.hub.channelRecording[this.channel].add(pcm);
    // Before any "start" the chunk's own pair names the languages.
    if (!this.pair && isKeyList(payload.languages) && isKeyList(payload.targetLangs)) {
      this.chunkPair = { spoken: payload.languages[0], target: payload.targetLangs[0] };
    }
    this.detect(pcm);
    const credit = this.hub.switches.creditSeconds;
    if (credit !== null && !this.creditSent && this.receivedBytes >= credit * BYTES_PER_SECOND) {
      this.creditSent = true;
      this.socket.emit('sttMeeting', { code: OUT_OF_CREDIT_CODE });
    }
  }

  detect(pcm) {
    const buf = this.leftover.length ? Buffer.concat([this.leftover, pcm]) : pcm;
    let offset = 0;
    for (; offset + FRAME_BYTES <= buf.length; offset += FRAME_BYTES) this.frame(frameRms(buf, offset) > VOICE_RMS);
    this.leftover = Buffer.from(buf.subarray(offset));
  }

  frame(voiced) {
    const u = this.utterance;
    if (!u) {
      if (voiced) this.utterance = { id: null, number: 0, voicedFrames: 1, spanFrames: 1, silentRun: 0, lastLineAt: 0 };
      return;
    }
    if (voiced) {
      u.spanFrames += u.silentRun + 1;
      u.silentRun = 0;
      if (u.spanFrames >= MIN_UTTERANCE_FRAMES && Date.now() - u.lastLineAt >= INTERIM_INTERVAL_MS) this.line('recognizing');
      if (u.spanFrames >= MAX_UTTERANCE_FRAMES) this.endUtterance();
      return;
    }
    u.silentRun += 1;
    if (u.silentRun >= HANGOVER_FRAMES) this.endUtterance();
  }

  endUtterance() {
    const u = this.utterance;
    if (u && u.spanFrames >= MIN_UTTERANCE_FRAMES) this.line('recognized');
    this.utterance = null;
  }

  line(reason) {
    const u = this.utterance;
    if (u.id === null) {
      this.stats.utterances += 1;
      u.number = this.stats.utterances;
      u.id = randomUUID();
    }
    u.lastLineAt = Date.now();
    const pair = this.pair ?? this.chunkPair ?? { spoken: 'en', target: 'en' };
    const seconds = u.spanFrames * FRAME_SECONDS;
    this.socket.emit('stt', {
      id: u.id,
      text: phrase(pair.spoken, this.channel, u.number, seconds),
      source: pair.spoken,
      translations: { [pair.target]: phrase(pair.target, this.channel, u.number, seconds) },
      createdAt: Date.now(),
      reason,
    });
  }
}

function authorize(handshake) {
  const channel = handshake.query?.channel;
  if (!CHANNELS.includes(channel)) return { problem: 'channel must be "mic" or "system"' };
  const authorization = handshake.auth?.authorization;
  const match = typeof authorization === 'string' ? /^Bearer (\S+)$/.exec(authorization) : null;
  const id = match ? verifyToken(match[1]) : null;
  if (id === null || !accounts.findById(id)) return { problem: 'unauthorized' };
  return { channel, account: id };
}

// Switches: refuse connects until `refuseUntil`; "sttMeeting" 2007 after `creditSeconds` of audio of a
// connection; "sttMeeting" `code` after every accepted "start"; drop every transport every `dropEverySeconds`.
export function defaultSwitches() {
  return { refuseUntil: 0, creditSeconds: null, code: null, dropEverySeconds: null };
}

export function attachTranslate(io, { log, switches = {} }) {
  const hub = {
    log,
    stats: { mic: emptyStats(), system: emptyStats() },
    lastRecording: { mic: new Recording(), system: new Recording() },
    channelRecording: { mic: new Recording(), system: new Recording() },
    switches: { ...defaultSwitches(), ...switches },
  };
  let dropTimer = null;
  const ns = io.of(NAMESPACE);
  const sessions = new Map();

  ns.use((socket, next) => {
    if (Date.now() < hub.switches.refuseUntil) {
      log('localservice: socket connect refused (switch refuse)');
      return next(new Error('service unavailable'));
    }
    const { problem, channel, account } = authorize(socket.handshake);
    if (problem) {
      log(`localservice: socket connect refused: ${problem}`);
      return next(new Error(problem));
    }
    socket.data.channel = channel;
    socket.data.account = account;
    next();
  });

  ns.on('connection', (socket) => {
    const { channel, account } = socket.data;
    const session = new Session(socket, channel, hub);
    sessions.set(socket.id, session);
    hub.lastRecording[channel] = session.recording;
    hub.stats[channel].connections += 1;
    hub.stats[channel].open += 1;
    log(`localservice: socket ${channel} connected (account ${account})`);
    // Handlers never let a bad payload reach the engine as an exception.
    const guard = (what, fn) => (...args) => {
      try {
        fn(...args);
      } catch (error) {
        log(`localservice: socket ${channel} ${what} failed: ${error.message}`);
      }
    };
    const handlers = {
      start: guard('start', (p) => session.start(p)),
      stt: guard('stt', (p) => session.audio(p)),
      stop: guard('stop', () => session.stop()),
    };
    // Catch-all listeners run as each packet is decoded; plain event listeners run a tick later and only
    // while the socket is still connected, so a "stop" sent right before the client's disconnect would
    // be lost when both arrive in one read.
    socket.onAny((event, payload) => {
      if (Object.hasOwn(handlers, event)) handlers[event](payload);
    });
    socket.on('disconnect', (reason) => {
      sessions.delete(socket.id);
      hub.stats[channel].open -= 1;
      log(`localservice: socket ${channel} closed: ${reason} (${session.receivedBytes} bytes of audio)`);
    });
  });

  // The WebSocket connections under the engine, for the stall: held at the TCP level, so that the engine
  // above them goes as quiet as a service that stopped answering.
  const wires = new Set();
  let stallTimer = null;
  const hold = (wire) => { wire.cork(); wire.pause(); };
  const release = (wire) => { wire.uncork(); wire.resume(); };
  const onUpgrade = (req, wire) => {
    wires.add(wire);
    wire.once('close', () => wires.delete(wire));
    if (stallTimer) hold(wire);
  };
  io.httpServer?.prependListener('upgrade', onUpgrade);

  function stall(seconds) {
    const was = stallTimer !== null;
    if (stallTimer) clearTimeout(stallTimer);
    stallTimer = null;
    if (seconds === 0) {
      if (was) for (const wire of wires) release(wire);
      if (was) log('localservice: socket stall ended');
      return;
    }
    if (!was) for (const wire of wires) hold(wire);
    stallTimer = setTimeout(() => stall(0), seconds * 1000);
    log(`localservice: socket stall for ${seconds} s (${wires.size} connections held)`);
  }

  // Heartbeat of the connections made from now on.
  function setPing(intervalMs, timeoutMs) {
    io.engine.opts.pingInterval = intervalMs;
    io.engine.opts.pingTimeout = timeoutMs;
  }

  function eachSocket(fn) {
    let n = 0;
    for (const socket of ns.sockets.values()) {
      fn(socket);
      n += 1;
    }
    return n;
  }

  // A packet the clients' Socket.IO decoder cannot read: packet type 9 does not exist.
  function garble() {
    const n = eachSocket((socket) => socket.conn.write('9 not a packet'));
    if (n) log(`localservice: socket garble sent to ${n} connections`);
    return n;
  }

  // The service ends the namespace session; the engine connection under it stays.
  function disconnectAll() {
    const n = eachSocket((socket) => socket.disconnect());
    if (n) log(`localservice: socket disconnect of ${n} connections`);
    return n;
  }

  // A final line of `text`, translated as itself, in the connection's language pair.
  function finalLine(socket, text) {
    const session = sessions.get(socket.id);
    const pair = session?.pair ?? session?.chunkPair ?? { spoken: 'en', target: 'en' };
    return { id: randomUUID(), text, source: pair.spoken, translations: { [pair.target]: text }, createdAt: Date.now(), reason: 'recognized' };
  }

  // One final line of `chars` characters (and its translation) to every open connection.
  function longLine(chars) {
    const body = 'word '.repeat(Math.ceil(chars / 5)).slice(0, chars);
    return eachSocket((socket) => socket.emit('stt', finalLine(socket, body)));
  }

  // One final line whose `member` is `levels` nested empty lists, to every open connection. The packet
  // text is written by hand: the service's own encoder would walk the nesting and overflow its stack.
  function deepLine(member, levels) {
    const nested = '['.repeat(levels) + ']'.repeat(levels);
    const hole = '"\\u0000deep"';
    return eachSocket((socket) => {
      const line = finalLine(socket, `${socket.data.channel} deep ${member}`);
      line[member] = '\u0000deep';
      socket.conn.write(`2${NAMESPACE},${JSON.stringify(['stt', line]).replace(hole, nested)}`);
    });
  }

  function drop() {
    let dropped = 0;
    for (const socket of ns.sockets.values()) {
      // Closing the transport without a goodbye is what a lost network looks like to the client.
      socket.conn.close();
      dropped += 1;
    }
    if (dropped) log(`localservice: socket drop closed ${dropped} transports`);
    return dropped;
  }

  function setDropEvery(seconds) {
    if (dropTimer) clearInterval(dropTimer);
    dropTimer = null;
    hub.switches.dropEverySeconds = seconds;
    if (seconds !== null) dropTimer = setInterval(drop, seconds * 1000);
  }
  setDropEvery(hub.switches.dropEverySeconds);

  function sendCode(code) {
    let sent = 0;
    for (const socket of ns.sockets.values()) {
      socket.emit('sttMeeting', { code });
      sent += 1;
    }
    return sent;
  }

  return {
    hub,
    drop,
    sendCode,
    setDropEvery,
    stall,
    setPing,
    garble,
    disconnectAll,
    longLine,
    deepLine,
    snapshot() {
      const { refuseUntil, creditSeconds, code, dropEverySeconds } = hub.switches;
      return {
        mic: { ...hub.stats.mic },
        system: { ...hub.stats.system },
        switches: { refuseSeconds: Math.max(0, (refuseUntil - Date.now()) / 1000), creditSeconds, code, dropEverySeconds },
      };
    },
    wav(channel, scope) {
      return (scope === 'all' ? hub.channelRecording : hub.lastRecording)[channel].wav();
    },
    reset() {
      const open = { mic: hub.stats.mic.open, system: hub.stats.system.open };
      hub.stats = { mic: { ...emptyStats(), open: open.mic }, system: { ...emptyStats(), open: open.system } };
      hub.channelRecording = { mic: new Recording(), system: new Recording() };
      hub.switches = { ...defaultSwitches() };
      setDropEvery(null);
      stall(0);
      setPing(PING_INTERVAL_MS, PING_TIMEOUT_MS);
    },
    close() {
      setDropEvery(null);
      stall(0);
      io.httpServer?.off('upgrade', onUpgrade);
    },
  };
}
