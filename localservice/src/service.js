// The stand-in service: one plain HTTP server on loopback carrying the REST interface, the control
// endpoint for fault switches and the Socket.IO engine that the translation namespace registers on.
import { createServer } from 'node:http';
import { Server as SocketServer } from 'socket.io';
import { envelope, ResponseCode, sendJson } from './envelope.js';
import { replyLocale, text } from './messages.js';
import { FaultError, faultApplies, parseFault, SLOW_REPLY_MS } from './faults.js';
import * as accounts from './accounts.js';
import { bearerToken, issueToken, verifyToken } from './tokens.js';
import { languageList } from './languages.js';
import { attachTranslate, CHANNELS, DEEP_MEMBERS, MAX_DEEP_LEVELS, MAX_LINE_CHARS } from './translate.js';

export const HOST = '127.0.0.1';
export const DEFAULT_PORT = 18680;
export const MAX_BODY_BYTES = 64 * 1024;
const REQUEST_LOG_SIZE = 200;

const V1 = '/api/v1';
const V2 = '/api/v2';
const CONTROL = '/__control';

class HttpFailure extends Error {
  constructor(status, code, textKey) {
    super(textKey);
    this.status = status;
    this.code = code;
    this.textKey = textKey;
  }
}

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        // Answer at once and drop the rest; the connection closes after the answer.
        reject(new HttpFailure(413, ResponseCode.BAD_REQUEST, 'tooLarge'));
        chunks.length = 0;
        return;
      }
      chunks.push(chunk);
    });
    req.on('error', reject);
    req.on('end', () => {
      if (size > MAX_BODY_BYTES) return;
      const raw = Buffer.concat(chunks).toString('utf8');
      if (raw.trim() === '') return resolve(null);
      try {
        resolve(JSON.parse(raw));
      } catch {
        resolve(undefined);
      }
    });
  });
}

const isText = (v) => typeof v === 'string' && v !== '';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Unknown account and wrong password get the codes of the account's kind.
const SIGN_IN = {
  phone: {
    find: accounts.findByPhone,
    unknown: [ResponseCode.PHONE_NUMBER_NOT_EXIST, 'phoneNotExist'],
    wrongPassword: [ResponseCode.PHONE_NUMBER_OR_PASSWORD_ERROR, 'phoneOrPasswordError'],
  },
  email: {
    find: accounts.findByEmail,
    unknown: [ResponseCode.EMAIL_NOT_EXIST, 'emailNotExist'],
    wrongPassword: [ResponseCode.EMAIL_OR_PASSWORD_ERROR, 'emailOrPasswordError'],
  },
};

function signIn(member) {
  const kind = SIGN_IN[member];
  const failure = ([code, key], locale) => envelope(code, null, text(key, locale));
  return async ({ req, locale }) => {
    const body = await readJsonBody(req);
    if (!isObject(body) || !isText(body[member]) || !isText(body.password)) {
      return failure([ResponseCode.BAD_REQUEST, 'badRequest'], locale);
    }
    if (body.app !== 'quorix') return failure([ResponseCode.BAD_REQUEST, 'unknownApp'], locale);
    const account = kind.find(body[member]);
    if (!account) return failure(kind.unknown, locale);
    if (!accounts.passwordMatches(account, body.password)) return failure(kind.wrongPassword, locale);
    return envelope(ResponseCode.SUCCESS, { token: issueToken(account.id), ...accounts.userInfo(account) }, text('ok', locale));
  };
}

async function currentUser({ req, locale }) {
  const id = verifyToken(bearerToken(req.headers.authorization));
  if (id === null) return envelope(ResponseCode.UNAUTHORIZED, null, text('unauthorized', locale));
  const account = accounts.findById(id);
  if (!account) return envelope(ResponseCode.USER_NOT_FOUND, null, text('userNotFound', locale));
  return envelope(ResponseCode.SUCCESS, accounts.userInfo(account), text('ok', locale));
}

function remoteIp(req) {
  const address = req.socket.remoteAddress ?? HOST;
  return address.startsWith('::ffff:') ? address.slice(7) : address;
}

const FAULT_REPLIES = {
  401: [ResponseCode.UNAUTHORIZED, 'unauthorized'],
  403: [ResponseCode.FORBIDDEN, 'forbidden'],
  2008: [ResponseCode.ACCOUNT_LOGIN_ELSEWHERE, 'loginElsewhere'],
};

const MAX_SWITCH_SECONDS = 3600;
const isSeconds = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= MAX_SWITCH_SECONDS;
const isLoopback = (address) => address === '127.0.0.1' || address === '::1' || address?.startsWith('127.');

// The translation socket's part of the control endpoint: statistics, received audio and its switches.
async function socketControl(translate, req, res, pathname, query, ok, bad) {
  const key = `${req.method} ${pathname}`;
  if (key === `GET ${CONTROL}/socket`) return ok(translate.snapshot());
  if (key === `GET ${CONTROL}/socket/audio`) {
    const channel = query.get('channel');
    const scope = query.get('scope') ?? 'last';
    if (!CHANNELS.includes(channel) || !['last', 'all'].includes(scope)) {
      return bad('channel must be "mic" or "system", scope "last" or "all"');
    }
    const wav = translate.wav(channel, scope);
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length, 'Cache-Control': 'no-store' });
    return res.end(wav);
  }
  if (req.method !== 'POST') return null;
  const body = (await readJsonBody(req)) ?? {};
  if (!isObject(body)) return bad('body must be a JSON object');
  const { switches } = translate.hub;
  switch (pathname) {
    case `${CONTROL}/socket/drop`:
      if ('everySeconds' in body) {
        if (body.everySeconds !== null && (!isSeconds(body.everySeconds) || body.everySeconds < 0.1)) {
          return bad(`everySeconds must be null or a number from 0.1 to ${MAX_SWITCH_SECONDS}`);
        }
        translate.setDropEvery(body.everySeconds);
        return ok({ dropped: 0, dropEverySeconds: switches.dropEverySeconds });
      }
      return ok({ dropped: translate.drop(), dropEverySeconds: switches.dropEverySeconds });
    case `${CONTROL}/socket/refuse`:
      if (!isSeconds(body.seconds)) return bad(`seconds must be a number from 0 to ${MAX_SWITCH_SECONDS}`);
      switches.refuseUntil = Date.now() + body.seconds * 1000;
      return ok(translate.snapshot().switches);
    case `${CONTROL}/socket/credit`:
      if (body.seconds !== null && !isSeconds(body.seconds)) return bad(`seconds must be null or a number from 0 to ${MAX_SWITCH_SECONDS}`);
      switches.creditSeconds = body.seconds;
      return ok(translate.snapshot().switches);
    case `${CONTROL}/socket/code`:
      if (body.onStart === true) {
        if (body.code !== null && !Number.isInteger(body.code)) return bad('code must be a whole number or null');
        switches.code = body.code;
        return ok({ sent: 0, ...translate.snapshot().switches });
      }
      if (!Number.isInteger(body.code)) return bad('code must be a whole number');
      return ok({ sent: translate.sendCode(body.code), ...translate.snapshot().switches });
    case `${CONTROL}/socket/stall`:
      if (!isSeconds(body.seconds)) return bad(`seconds must be a number from 0 to ${MAX_SWITCH_SECONDS}`);
      translate.stall(body.seconds);
      return ok({ stallSeconds: body.seconds });
    case `${CONTROL}/socket/ping`: {
      const ms = (v) => Number.isInteger(v) && v >= 100 && v <= MAX_SWITCH_SECONDS * 1000;
      if (!ms(body.intervalMs) || !ms(body.timeoutMs)) return bad(`intervalMs and timeoutMs must be whole numbers from 100 to ${MAX_SWITCH_SECONDS * 1000}`);
      translate.setPing(body.intervalMs, body.timeoutMs);
      return ok({ intervalMs: body.intervalMs, timeoutMs: body.timeoutMs });
    }
    case `${CONTROL}/socket/garble`:
      return ok({ sent: translate.garble() });
    case `${CONTROL}/socket/disconnect`:
      return ok({ disconnected: translate.disconnectAll() });
    case `${CONTROL}/socket/line`:
      if (!Number.isInteger(body.chars) || body.chars < 1 || body.chars > MAX_LINE_CHARS) return bad(`chars must be a whole number from 1 to ${MAX_LINE_CHARS}`);
      return ok({ sent: translate.longLine(body.chars) });
    case `${CONTROL}/socket/deep`: {
      const member = body.member ?? 'createdAt';
      if (!DEEP_MEMBERS.includes(member)) return bad(`member must be one of ${DEEP_MEMBERS.join(', ')}`);
      if (!Number.isInteger(body.levels) || body.levels < 1 || body.levels > MAX_DEEP_LEVELS) return bad(`levels must be a whole number from 1 to ${MAX_DEEP_LEVELS}`);
      return ok({ sent: translate.deepLine(member, body.levels) });
    }
    default:
      return null;
  }
}

export function createService({ port = DEFAULT_PORT, fault = null, faultPath = null, slowMs = SLOW_REPLY_MS, log = console.log, socketSwitches = {} } = {}) {
  let faultSetting = parseFault({ fault, path: faultPath, delayMs: slowMs });
  let requestLog = [];
  const timers = new Set();
  let boundPort = null;

  const base = () => `${HOST}:${boundPort}`;
  const routes = new Map([
    [`GET ${V1}/config/baseUrl`, async ({ req, locale }) =>
      envelope(ResponseCode.SUCCESS, {
        apiUrl: `http://${base()}${V1}`,
        apiUrlV2: `http://${base()}${V2}`,
        socketUrl: `ws://${base()}${V1}`,
        ip: remoteIp(req),
        countryCode: 'CN',
      }, text('ok', locale))],
    [`POST ${V1}/auth/login`, signIn('phone')],
    [`POST ${V1}/auth/loginByEmail`, signIn('email')],
    [`POST ${V1}/auth/me`, currentUser],
    [`GET ${V2}/translate/languages`, async ({ locale }) => envelope(ResponseCode.SUCCESS, languageList(), text('ok', locale))],
  ]);
  const knownPaths = new Set([...routes.keys()].map((k) => k.split(' ')[1]));

  function record(req, pathname) {
    const auth = req.headers.authorization;
    requestLog.push({
      method: req.method,
      path: pathname,
      headers: {
        'x-os-type': req.headers['x-os-type'] ?? null,
        'accept-language': req.headers['accept-language'] ?? null,
        'device-id': req.headers['device-id'] ?? null,
        'content-type': req.headers['content-type'] ?? null,
      },
      // Whether a bearer token came, never the token itself.
      authorization: auth === undefined ? null : bearerToken(auth) !== null ? 'Bearer' : 'other',
      at: new Date().toISOString(),
    });
    if (requestLog.length > REQUEST_LOG_SIZE) requestLog = requestLog.slice(-REQUEST_LOG_SIZE);
  }

  async function route(req, res, pathname, locale) {
    const handler = routes.get(`${req.method} ${pathname}`);
    if (!handler) {
      const [status, code, key] = knownPaths.has(pathname)
        ? [405, ResponseCode.BAD_REQUEST, 'methodNotAllowed']
        : [404, ResponseCode.NOT_FOUND, 'notFound'];
      return sendJson(res, status, envelope(code, null, text(key, locale)));
    }
    sendJson(res, 200, await handler({ req, locale }));
  }

  async function control(req, res, pathname, query) {
    const ok = (data) => sendJson(res, 200, envelope(ResponseCode.SUCCESS, data, 'ok'));
    const bad = (message) => sendJson(res, 400, envelope(ResponseCode.BAD_REQUEST, null, message));
    if (!isLoopback(req.socket.remoteAddress?.replace(/^::ffff:/, ''))) {
      return sendJson(res, 403, envelope(ResponseCode.FORBIDDEN, null, 'control is for loopback only'));
    }
    const key = `${req.method} ${pathname}`;
    if (pathname === `${CONTROL}/socket` || pathname.startsWith(`${CONTROL}/socket/`)) {
      if ((await socketControl(translate, req, res, pathname, query, ok, bad)) !== null) return;
    }
    if (key === `GET ${CONTROL}/fault`) return ok(faultSetting);
    if (key === `POST ${CONTROL}/fault`) {
      const body = await readJsonBody(req);
      if (!isObject(body)) {
        return sendJson(res, 400, envelope(ResponseCode.BAD_REQUEST, null, 'body must be a JSON object'));
      }
      try {
        faultSetting = parseFault(body, slowMs);
      } catch (error) {
        if (!(error instanceof FaultError)) throw error;
        return sendJson(res, 400, envelope(ResponseCode.BAD_REQUEST, null, error.message));
      }
      log(`localservice: fault ${faultSetting.fault ?? 'none'}${faultSetting.path ? ` on ${faultSetting.path}` : ''}`);
      return ok(faultSetting);
    }
    if (key === `GET ${CONTROL}/requests`) return ok(requestLog);
    if (key === `POST ${CONTROL}/reset`) {
      faultSetting = parseFault({}, slowMs);
      requestLog = [];
      translate.reset();
      return ok(faultSetting);
    }
    return sendJson(res, 404, envelope(ResponseCode.NOT_FOUND, null, 'Not found'));
  }

  async function handle(req, res) {
    const started = Date.now();
    const { pathname, searchParams } = new URL(req.url, `http://${HOST}`);
    // The path only: a query may carry anything and is never logged.
    res.on('finish', () => log(`localservice: ${req.method} ${pathname} -> ${res.statusCode}` +
      `${res.quorixCode !== undefined ? ` code ${res.quorixCode}` : ''} (${Date.now() - started} ms)`));
    if (pathname === CONTROL || pathname.startsWith(`${CONTROL}/`)) return control(req, res, pathname, searchParams);

    record(req, pathname);
    const locale = replyLocale(req.headers['accept-language']);
    const active = faultSetting;
    if (faultApplies(active, pathname)) {
      if (active.fault === 'hang') {
        log(`localservice: ${req.method} ${pathname} held without an answer (fault hang)`);
        return;
      }
      if (active.fault === 'slow') {
        await new Promise((resolve) => {
          const timer = setTimeout(() => { timers.delete(timer); resolve(); }, active.delayMs);
          timers.add(timer);
        });
        if (res.destroyed) return;
      } else {
        const [code, key] = FAULT_REPLIES[active.fault];
        return sendJson(res, 200, envelope(code, null, text(key, locale)));
      }
    }
    await route(req, res, pathname, locale);
  }

  const httpServer = createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (error instanceof HttpFailure) {
        const body = envelope(error.code, null, text(error.textKey, replyLocale(req.headers['accept-language'])));
        return sendJson(res, error.status, body, { Connection: 'close' });
      }
      log(`localservice: ${req.method} failed: ${error.message}`);
      sendJson(res, 500, envelope(ResponseCode.SERVER_ERROR, null, text('serverError', 'en-US')));
    });
  });

  // The translation namespace on the clients' default engine path "/socket.io/". Messages up to 8 MB
  // reach the namespace, so that an oversized audio chunk is refused there and the connection stays.
  const io = new SocketServer(httpServer, { serveClient: false, maxHttpBufferSize: 8e6 });
  const translate = attachTranslate(io, { log, switches: socketSwitches });

  return {
    httpServer,
    io,
    translate,
    get port() { return boundPort; },
    get url() { return `http://${base()}`; },
    listen() {
      return new Promise((resolve, reject) => {
        httpServer.once('error', reject);
        httpServer.listen(port, HOST, () => {
          httpServer.off('error', reject);
          boundPort = httpServer.address().port;
          resolve(this);
        });
      });
    },
    close() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      translate.close();
      return new Promise((resolve) => {
        io.close(() => resolve());
        // Held ("hang") and idle keep-alive connections would keep the close waiting.
        httpServer.closeAllConnections();
      });
    },
  };
}
