import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { normalizeServerConfig, resetServerConfigForTests } from '../src/config/serverConfig'
import { createTranslationSocket, reconnectDelayMs, SocketError, type TranslationMessage, type TranslationSocket } from '../src/socket/translationSocket'
import { useUserInfoStore } from '../src/stores/userInfo'
import { sleep, startTranslateServer, waitFor, type Connection, type TranslateServer } from './socketServer'

let server: TranslateServer
let sockets: TranslationSocket[] = []
let logs: string[] = []

function capture(...args: unknown[]): void {
  logs.push(args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' '))
}

beforeEach(async () => {
  setActivePinia(createPinia())
  server = await startTranslateServer()
  resetServerConfigForTests()
  normalizeServerConfig({ socketUrl: server.socketUrl })
  const user = useUserInfoStore()
  user.auth.token = 'token-one'
  user.sourceLang = 'zh'
  user.targetLang = 'en'
  logs = []
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(capture)
})

afterEach(async () => {
  for (const s of sockets) s.dispose()
  sockets = []
  await server.close()
  vi.restoreAllMocks()
})

function make(channel: 'mic' | 'system'): TranslationSocket {
  const s = createTranslationSocket(channel)
  sockets.push(s)
  return s
}

const names = (c: Connection) => c.received.map((r) => r.event)
const nth = (i: number) => server.connections[i]

async function connected(s: TranslationSocket, count = server.connections.length + 1, join = true): Promise<Connection> {
  if (join) s.joinMeeting()
  await waitFor(() => server.connections.length >= count && names(nth(count - 1)).includes('start'), 'a connection with its start')
  return nth(count - 1)
}

// Base64 of `bytes` bytes of PCM whose first sample is `n`.
function chunk(n: number, bytes = 640): string {
  const buf = Buffer.alloc(bytes)
  buf.writeUInt16LE(n, 0)
  return buf.toString('base64')
}

describe('connection settings', () => {
  it('each channel opens its own WebSocket to the namespace with its channel and the bearer token', async () => {
    const mic = make('mic')
    const system = make('system')
    await sleep(200)
    expect(server.attempts).toBe(0) // created unconnected
    await connected(mic)
    await connected(system)
    const [a, b] = server.connections
    expect([a.channel, b.channel]).toEqual(['mic', 'system'])
    expect([a.authorization, b.authorization]).toEqual(['Bearer token-one', 'Bearer token-one'])
    expect([a.transport, b.transport]).toEqual(['websocket', 'websocket'])
    expect(a.engineId).not.toBe(b.engineId)
  })

  it('the token is read again at every connect', async () => {
    const mic = make('mic')
    await connected(mic)
    mic.stopMeeting()
    useUserInfoStore().auth.token = 'token-two'
    await connected(mic)
    nth(1).socket.conn.close()
    await waitFor(() => mic.socketErrorStatus.value === 'transport close', 'the transport close')
    useUserInfoStore().auth.token = 'token-three'
    mic.reconnectSocket()
    await waitFor(() => server.connections.length === 3, 'the reconnect')
    expect(server.connections.map((c) => c.authorization)).toEqual(['Bearer token-one', 'Bearer token-two', 'Bearer token-three'])
  })
})

describe('events sent', () => {
  it.each([
    ['mic', ['zh'], ['en']],
    ['system', ['en'], ['zh']],
  ] as const)('%s: "start", "stt" with the chunk unchanged, "stop"', async (channel, languages, targetLangs) => {
    const s = make(channel)
    const c = await connected(s)
    const data = chunk(7, 3200)
    s.sendAudio(data)
    s.stopMeeting()
    await waitFor(() => names(c).includes('stop'), 'the stop')
    expect(c.received).toEqual([
      { event: 'start', payload: { modelId: 'default', serviceType: 'stt', languages, targetLangs } },
      { event: 'stt', payload: { audioData: data, languages, modelId: 'default', targetLangs } },
      { event: 'stop', payload: undefined },
    ])
  })

  it('the pair is read when used: a language change reaches the next chunk and the next start', async () => {
    const s = make('mic')
    const c = await connected(s)
    useUserInfoStore().targetLang = 'de'
    s.sendAudio(chunk(1))
    await waitFor(() => c.received.length === 2, 'the chunk')
    expect(c.received[1].payload).toMatchObject({ languages: ['zh'], targetLangs: ['de'] })
    s.stopMeeting()
    const c2 = await connected(s)
    expect(c2.received[0].payload).toMatchObject({ languages: ['zh'], targetLangs: ['de'] })
  })

  it('audio sent before the connect reaches the service in order, ahead of "start"', async () => {
    const s = make('mic')
    s.joinMeeting()
    for (let i = 0; i < 3; i++) s.sendAudio(chunk(i))
    const c = await connected(s, 1, false)
    expect(names(c)).toEqual(['stt', 'stt', 'stt', 'start'])
    expect(c.received.slice(0, 3).map((r) => (r.payload as { audioData: string }).audioData)).toEqual([chunk(0), chunk(1), chunk(2)])
  })

  it('a stop while disconnected leaves nothing for the next session: no "stop", no old audio before its "start"', async () => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the transport close')
    for (let i = 0; i < 5; i++) s.sendAudio(chunk(i))
    s.stopMeeting()
    s.sendAudio(chunk(99)) // after the stop, before the next join: belongs to no session
    const c2 = await connected(s)
    s.sendAudio(chunk(100))
    await waitFor(() => c2.received.length === 2, 'the new chunk')
    expect(names(c2)).toEqual(['start', 'stt'])
    expect((c2.received[1].payload as { audioData: string }).audioData).toBe(chunk(100))
  })

  it('holds at most 120 s of audio, dropping the oldest with one line per run of drops', async () => {
    const s = make('mic')
    const second = 32000 // bytes of one second of 16 kHz 16-bit mono
    server.refuse = true
    s.joinMeeting()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the refused connect')
    for (let i = 0; i < 130; i++) s.sendAudio(chunk(i, second))
    server.refuse = false
    s.reconnectSocket()
    const c = await connected(s, 1, false)
    const stt = c.received.filter((r) => r.event === 'stt')
    expect(stt.map((r) => Buffer.from((r.payload as { audioData: string }).audioData, 'base64').readUInt16LE(0)))
      .toEqual(Array.from({ length: 120 }, (_, i) => i + 10))
    expect(names(c).at(-1)).toBe('start')
    const drops = logs.filter((l) => /dropped/.test(l))
    expect(drops).toHaveLength(1)
    expect(drops[0]).toMatch(/^\[mic\] .*\b10\b/)
  })
})

describe('events received', () => {
  function record(s: TranslationSocket) {
    const calls: { channelRef: string; message: TranslationMessage; snapshot: TranslationMessage }[] = []
    s.addCallBack(({ channelRef, message }) => calls.push({ channelRef, message, snapshot: { ...message } }), 'sendMessage')
    return calls
  }

  it('one record per id, updated in place; the first event\'s time kept; empty text dropped', async () => {
    const s = make('mic')
    const calls = record(s)
    const c = await connected(s)
    const base = { id: 'u1', source: 'zh', createdAt: 1000 }
    c.socket.emit('stt', { ...base, id: 'u0', text: '', translations: { en: 'x' }, reason: 'recognizing' })
    c.socket.emit('stt', { ...base, text: '你', translations: { en: 'you' }, reason: 'recognizing' })
    c.socket.emit('stt', { ...base, text: '你好', translations: { en: 'hello' }, createdAt: 2000, reason: 'recognizing' })
    c.socket.emit('stt', { ...base, text: '你好。', translations: { en: 'Hello.' }, createdAt: 3000, reason: 'recognized' })
    await waitFor(() => calls.length === 3, 'three callbacks')
    await sleep(100)
    expect(calls).toHaveLength(3)
    expect(calls.map((c) => c.snapshot.isFinish)).toEqual([false, false, true])
    expect(calls.map((c) => c.snapshot.message)).toEqual(['你', '你好', '你好。'])
    expect(new Set(calls.map((c) => c.message)).size).toBe(1)
    expect(calls.every((c) => c.channelRef === 'mic')).toBe(true)
    expect(s.translateMessage.timeline).toEqual(['u1'])
    expect(s.translateMessage.dataMap.get('u1')).toEqual({
      id: 'u1', message: '你好。', source: 'zh', target: 'en', isFinish: true,
      time: 1000, createdAt: 1000, updatedAt: 1000, translatedText: 'Hello.',
    })
  })

  it('"system": target is the source language; a missing translation leaves translatedText absent', async () => {
    const s = make('system')
    const calls = record(s)
    const c = await connected(s)
    c.socket.emit('stt', { id: 'a', text: 'hi', source: 'en', translations: { zh: '嗨' }, createdAt: 5, reason: 'recognizing' })
    c.socket.emit('stt', { id: 'b', text: 'yo', source: 'en', translations: { en: 'yo' }, createdAt: 6, reason: 'recognizing' })
    // A later event of a known id without this connection's language drops the earlier translation.
    c.socket.emit('stt', { id: 'a', text: 'hi there', source: 'en', translations: { en: 'hi there' }, createdAt: 7, reason: 'recognized' })
    await waitFor(() => calls.length === 3, 'three callbacks')
    expect(calls[0].snapshot).toMatchObject({ target: 'zh', translatedText: '嗨', isFinish: false })
    expect(calls[1].snapshot.target).toBe('zh')
    expect('translatedText' in calls[1].snapshot).toBe(false)
    expect(calls[2].snapshot).toMatchObject({ id: 'a', message: 'hi there', isFinish: true })
    expect('translatedText' in calls[2].snapshot).toBe(false)
    expect(calls.map((c) => c.channelRef)).toEqual(['system', 'system', 'system'])
  })

  it('a text or translation past 4,000 characters is cut, with a console line; the store keeps the newest 5,000', async () => {
    const s = make('mic')
    const calls = record(s)
    const c = await connected(s)
    const emoji = '\u{1F600}' // two UTF-16 units, one character
    c.socket.emit('stt', { id: 'big', text: 'x'.repeat(50_000), source: 'zh', translations: { en: emoji.repeat(5000) }, createdAt: 1, reason: 'recognized' })
    await waitFor(() => calls.length === 1, 'the long line')
    expect(calls[0].snapshot.message).toBe('x'.repeat(4000))
    expect(calls[0].snapshot.translatedText).toBe(emoji.repeat(4000))
    expect(logs.filter((l) => l.startsWith('[mic] stt '))).toEqual([
      '[mic] stt text of line big cut from 50000 to 4000 characters',
      '[mic] stt translation of line big cut from 5000 to 4000 characters',
    ])

    for (let i = 0; i < 5000; i++) c.socket.emit('stt', { id: `n${i}`, text: 't', source: 'zh', translations: {}, createdAt: 2, reason: 'recognized' })
    await waitFor(() => calls.length === 5001, 'the many lines', 50000)
    expect(s.translateMessage.timeline).toHaveLength(5000)
    expect(s.translateMessage.timeline[0]).toBe('n0')
    expect(s.translateMessage.dataMap.has('big')).toBe(false)
    expect(s.translateMessage.dataMap.size).toBe(5000)
  }, 60000)

  it('joinMeeting empties the store; malformed events change nothing and break nothing', async () => {
    const s = make('mic')
    const calls = record(s)
    let c = await connected(s)
    for (const bad of [null, 'text', 42, [1], { id: {}, text: 'x' }, { id: 'z', text: 5 }]) c.socket.emit('stt', bad)
    c.socket.emit('sttMeeting', 'nonsense')
    c.socket.emit('stt', { id: 'k', text: 'ok', source: 'zh', translations: null, createdAt: 1, reason: 'recognized' })
    await waitFor(() => calls.length === 1, 'the good event')
    expect(s.translateMessage.timeline).toEqual(['k'])
    expect('translatedText' in calls[0].snapshot).toBe(false)
    s.stopMeeting()
    c = await connected(s)
    expect(s.translateMessage.timeline).toEqual([])
    expect(s.translateMessage.dataMap.size).toBe(0)
  })

  it('a line with a member of the wrong type is dropped with a console line and never forwarded', async () => {
    const s = make('mic')
    const calls = record(s)
    const c = await connected(s)
    const good = { id: 'g', text: 'fine', source: 'zh', translations: { en: 'fine', de: 7 }, createdAt: 1, reason: 'recognized' }
    const cases: [string, Record<string, unknown>][] = [
      ['createdAt', { createdAt: '1' }],
      ['createdAt', { createdAt: undefined }],
      ['createdAt', { createdAt: [[[1]]] }],
      ['source', { source: 7 }],
      ['source', { source: undefined }],
      ['text', { text: ['fine'] }],
      ['translations', { translations: 'not a record' }],
      ['translation', { translations: { en: { text: 'fine' } } }],
      ['id', { id: '' }],
    ]
    cases.forEach(([, over], i) => c.socket.emit('stt', { ...good, id: `bad${i}`, ...over }))
    c.socket.emit('stt', good)
    await waitFor(() => calls.length === 1, 'the good line after the bad ones')
    expect(calls[0].snapshot).toMatchObject({ id: 'g', createdAt: 1, translatedText: 'fine' })
    expect(s.translateMessage.timeline).toEqual(['g'])
    const dropped = logs.filter((l) => l.startsWith('[mic] stt event dropped: its '))
    expect(dropped.map((l) => /its (\w+) is/.exec(l)![1])).toEqual(cases.map(([member]) => member))
    expect(s.socketErrorStatus.value).toBe('')
  })

  it('an update keeps only its text, translation and reason: one without source or createdAt reaches the page', async () => {
    const s = make('mic')
    const calls = record(s)
    const c = await connected(s)
    c.socket.emit('stt', { id: 'u', text: '你', source: 'zh', translations: { en: 'you' }, createdAt: 10, reason: 'recognizing' })
    c.socket.emit('stt', { id: 'u', text: '你好', translations: { en: 'hello' }, reason: 'recognized' })
    // Members an update does not keep are not looked at; the ones it keeps still are.
    c.socket.emit('stt', { id: 'u', text: ['你好'], translations: { en: 'hello' }, reason: 'recognized' })
    c.socket.emit('stt', { id: 'u', text: '你好。', source: 7, translations: { en: 'Hello.' }, createdAt: [[1]], reason: 'recognized' })
    // A first event still needs them.
    c.socket.emit('stt', { id: 'new', text: 'x', translations: {}, reason: 'recognized' })
    await waitFor(() => calls.length === 3 && logs.filter((l) => l.includes('stt event dropped')).length === 2, 'three lines and two drops')
    expect(calls.map((call) => [call.snapshot.message, call.snapshot.translatedText, call.snapshot.isFinish])).toEqual([
      ['你', 'you', false], ['你好', 'hello', true], ['你好。', 'Hello.', true],
    ])
    expect(calls[2].snapshot).toMatchObject({ source: 'zh', time: 10, createdAt: 10, updatedAt: 10 })
    expect(logs.filter((l) => l.includes('stt event dropped'))).toEqual([
      '[mic] stt event dropped: its text is not a text', '[mic] stt event dropped: its source is not a text',
    ])
    expect(s.translateMessage.timeline).toEqual(['u'])
  })

  it('a packet past the bounds is refused before it is parsed; the connection stays up and the next line is kept', async () => {
    const s = make('mic')
    const calls = record(s)
    const c = await connected(s)
    const wire = c.socket.conn as unknown as { write(data: string | Buffer): void }
    const nested = (levels: number) => '['.repeat(levels) + ']'.repeat(levels)
    const line = (createdAt: string) => `{"id":"deep","text":"deep","source":"zh","translations":{"en":"deep"},"createdAt":${createdAt},"reason":"recognized"}`
    // Written by hand: the service's own encoder would overflow its stack on such nesting.
    const big = `2/api/v1/translate,["stt",${line(nested(1_000_000))}]` // 2 MB
    wire.write(big)
    wire.write(`2/api/v1/translate,["stt",${line(nested(40))}]`) // small, but nested 42 deep
    // A binary packet announces its attachments; they go with it.
    wire.write(`51-/api/v1/translate,["stt",${line(nested(40))},{"_placeholder":true,"num":0}]`)
    wire.write(Buffer.from([1, 2, 3]))
    c.socket.emit('stt', { id: 'g', text: 'fine', source: 'zh', translations: { en: 'fine' }, createdAt: 1, reason: 'recognized' })
    await waitFor(() => calls.length === 1, 'the good line after the refused packets')
    expect(s.translateMessage.timeline).toEqual(['g'])
    const refused = logs.filter((l) => l.startsWith('[mic] Socket.IO packet refused before parsing'))
    expect(refused.map((l) => /\((.*?)\)/.exec(l)![1])).toEqual([`${big.length} UTF-16 units, more than 131072`, 'nested deeper than 32', 'nested deeper than 32'])
    expect(logs.some((l) => l.includes('断开连接'))).toBe(false)
    expect(s.socketErrorStatus.value).toBe('')
    s.sendAudio(chunk(5))
    await waitFor(() => names(c).includes('stt'), 'audio on the same connection')
    expect(server.connections).toHaveLength(1)
  })

  it('"sttMeeting" 2007 calls the out-of-credit callbacks and leaves the connection open; other codes do nothing', async () => {
    const s = make('mic')
    let credit = 0
    s.addErrorCallBack(() => credit++, SocketError.OUT_OF_CREDIT)
    s.addErrorCallBack(() => credit++, 'out of credit')
    const c = await connected(s)
    c.socket.emit('sttMeeting', { code: 2008 })
    c.socket.emit('sttMeeting', { code: '2007' })
    c.socket.emit('sttMeeting', { code: 2007 })
    await waitFor(() => credit === 2, 'both callbacks')
    await sleep(100)
    expect(credit).toBe(2)
    s.sendAudio(chunk(1))
    await waitFor(() => names(c).includes('stt'), 'audio after the code')
  })
})

describe('failures', () => {
  function counting(s: TranslationSocket) {
    const counts = { close: 0 }
    s.addErrorCallBack(() => counts.close++, SocketError.TRANSPORT_CLOSE)
    return counts
  }

  const lastWire = () => server.wires[server.wires.length - 1]
  it.each<[string, (c: Connection) => void, { pingInterval: number; pingTimeout: number }?]>([
    ['transport close', (c) => c.socket.conn.close()],
    // Bytes that are no WebSocket frame: the client's socket fails, as it does when the service is killed.
    ['transport error', () => lastWire().write(Buffer.from([0xff, 0xff]))],
    // The service stops answering, its pings too.
    ['ping timeout', () => lastWire().cork(), { pingInterval: 200, pingTimeout: 200 }],
    ['io server disconnect', (c) => c.socket.disconnect()],
    ['parse error', (c) => (c.socket.conn as unknown as { write(data: string): void }).write('9 not a packet')],
  ])('a connection lost by "%s" sets the status and calls back once', async (reason, lose, heartbeat) => {
    if (heartbeat) {
      await server.close()
      server = await startTranslateServer(heartbeat)
      normalizeServerConfig({ socketUrl: server.socketUrl })
    }
    const s = make('system')
    const counts = counting(s)
    const c = await connected(s)
    lose(c)
    await waitFor(() => counts.close === 1, 'the callback')
    expect(s.socketErrorStatus.value).toBe('transport close')
    expect(logs).toContain(`[system] Socket 断开连接: ${reason}`)
    await sleep(100)
    expect(counts.close).toBe(1)
  })

  it('a reconnect waits 500 ms after a lost transport, and longer each time the service ends the session again, up to 5 s', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 50].map(reconnectDelayMs)).toEqual([500, 500, 1000, 2000, 4000, 5000, 5000, 5000])
  })

  it('a service that ends every session at once is asked again after a growing delay', async () => {
    const s = make('mic')
    const connects: number[] = []
    // As the main page does: every lost connection asks for a reconnect.
    s.addErrorCallBack(() => s.reconnectSocket(), SocketError.TRANSPORT_CLOSE)
    server.endOnStart = true
    await connected(s)
    connects.push(Date.now())
    for (let n = 2; n <= 4; n++) {
      await connected(s, n, false)
      connects.push(Date.now())
    }
    const gaps = connects.slice(1).map((t, i) => t - connects[i])
    // Timers never fire early; a loaded machine only makes the gaps longer.
    expect(gaps[1], `gaps ${gaps}`).toBeGreaterThanOrEqual(950)
    expect(gaps[2], `gaps ${gaps}`).toBeGreaterThanOrEqual(1950)
    expect(logs.filter((l) => l === '[mic] Socket 断开连接: io server disconnect').length).toBeGreaterThanOrEqual(3)
  }, 30000)

  // The delay of every reconnect asked for, asked as the main page does: at each lost connection.
  function reconnectDelays(s: TranslationSocket): number[] {
    const delays: number[] = []
    s.addErrorCallBack(() => {
      const timer = vi.spyOn(globalThis, 'setTimeout')
      try {
        s.reconnectSocket()
        if (timer.mock.calls.length > 0) delays.push(Number(timer.mock.calls.at(-1)![1]))
      } finally {
        timer.mockRestore()
      }
    }, SocketError.TRANSPORT_CLOSE)
    return delays
  }

  // The third connection, after two sessions the service ended at once; its end comes `after` ms late.
  async function endedAfter(s: TranslationSocket, after: number): Promise<void> {
    server.endOnStart = false
    const c = await connected(s, 3, false)
    const realNow = Date.now.bind(Date)
    vi.spyOn(Date, 'now').mockImplementation(() => realNow() + after)
    c.socket.disconnect()
  }

  it.each<[string, number, (s: TranslationSocket) => Promise<void> | void]>([
    ['a connection lost another way', 500, async (s) => {
      server.endOnStart = false
      ;(await connected(s, 3, false)).socket.conn.close()
    }],
    ['a new session (joinMeeting)', 500, (s) => s.joinMeeting()],
    ['a new session (rebuildMeeting)', 500, (s) => s.rebuildMeeting()],
    ['an end by the service after a connection of 5 s', 500, (s) => endedAfter(s, 5000)],
    ['an end by the service after a connection of 4 s', 2000, (s) => endedAfter(s, 4000)],
  ])('two ends by the service in a row, then %s: the next reconnect waits %i ms', async (_name, delay, then) => {
    const s = make('mic')
    const delays = reconnectDelays(s)
    server.endOnStart = true
    s.joinMeeting()
    await waitFor(() => delays.length === 2, 'two ends by the service')
    expect(delays).toEqual([500, 1000])
    await then(s)
    await waitFor(() => delays.length === 3, 'the next lost connection')
    expect(delays[2]).toBe(delay)
  }, 30000)

  it('our own stop is no lost connection: no status, no callback, and a later connect error reports nothing', async () => {
    const s = make('mic')
    const counts = counting(s)
    await connected(s)
    s.stopMeeting()
    await waitFor(() => logs.includes('[mic] Socket 断开连接: io client disconnect'), 'the disconnect line')
    server.refuse = true
    s.reconnectSocket()
    await waitFor(() => logs.some((l) => l.startsWith('[mic] Connect error:')), 'the connect error')
    expect(counts.close).toBe(0)
    expect(s.socketErrorStatus.value).toBe('')
  })

  it('connect errors after a lost connection call back again; reconnectSocket does not clear the status', async () => {
    const s = make('mic')
    const counts = counting(s)
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => counts.close === 1, 'the close callback')
    server.refuse = true
    s.reconnectSocket()
    await waitFor(() => counts.close === 2, 'the callback of the refused reconnect')
    expect(s.socketErrorStatus.value).toBe('transport close')
  })

  it('a refusal by the service reports "connect refused"; a network failure does not', async () => {
    const s = make('mic')
    const counts = counting(s)
    let refused = 0
    s.addErrorCallBack(() => refused++, SocketError.CONNECT_REFUSED)
    server.refuse = true
    s.joinMeeting()
    await waitFor(() => refused === 1 && counts.close === 1, 'both callbacks of the refusal')
    server.refuse = false
    await server.close() // nothing listens any more: the next attempt fails in the network
    s.reconnectSocket()
    await waitFor(() => counts.close === 2, 'the callback of the failed reconnect')
    await sleep(100)
    expect(refused).toBe(1)
    server = await startTranslateServer() // for afterEach
  })

  it('a reconnect already pending is not put off by further requests', async () => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the transport close')
    s.reconnectSocket()
    // The other channel's reports keep coming in faster than the delay.
    const nagging = setInterval(() => s.reconnectSocket(), 100)
    try {
      await waitFor(() => server.connections.length === 2, 'the reconnect')
    } finally {
      clearInterval(nagging)
    }
  })

  it('a refused first connect of a session reports a transport close', async () => {
    const s = make('mic')
    const counts = counting(s)
    server.refuse = true
    s.joinMeeting()
    await waitFor(() => counts.close === 1, 'the callback')
    expect(s.socketErrorStatus.value).toBe('transport close')
    server.refuse = false
    s.reconnectSocket()
    await waitFor(() => server.connections.length === 1 && names(nth(0)).includes('start'), 'the reconnect')
    s.rebuildMeeting() // a new session: status cleared, refused again reports again
    expect(s.socketErrorStatus.value).toBe('')
  })

  it('a stop during the connect reports nothing', async () => {
    const s = make('mic')
    const counts = counting(s)
    s.joinMeeting()
    s.stopMeeting()
    await sleep(500)
    expect(counts.close).toBe(0)
  })
})

describe('rebuild and reconnect', () => {
  it('rebuild while connected: "stop" on the old connection, a new one with the new pair; the store stays', async () => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.emit('stt', { id: 'x', text: 'a', source: 'zh', translations: {}, createdAt: 1, reason: 'recognized' })
    await waitFor(() => s.translateMessage.timeline.length === 1, 'the line')
    useUserInfoStore().sourceLang = 'fr'
    s.rebuildMeeting()
    await waitFor(() => server.connections.length === 2 && names(nth(1)).includes('start'), 'the new connection')
    await waitFor(() => !c.socket.connected, 'the old connection to close')
    expect(names(c)).toEqual(['start', 'stop'])
    expect(nth(1).received[0].payload).toMatchObject({ languages: ['fr'], targetLangs: ['en'] })
    expect(nth(1).engineId).not.toBe(c.engineId)
    expect(s.translateMessage.timeline).toEqual(['x'])
  })

  it('rebuild while not connected sends no "stop" and clears the status', async () => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the transport close')
    s.rebuildMeeting()
    expect(s.socketErrorStatus.value).toBe('')
    await waitFor(() => server.connections.length === 2 && names(nth(1)).includes('start'), 'the new connection')
    expect(names(c)).toEqual(['start'])
    expect(names(nth(1))).toEqual(['start'])
  })

  it('reconnectSocket waits 500 ms and leaves a live connection alone', async () => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the transport close')
    const asked = Date.now()
    s.reconnectSocket()
    await waitFor(() => server.connections.length === 2 && names(nth(1)).includes('start'), 'the reconnect')
    expect(Date.now() - asked).toBeGreaterThanOrEqual(480)
    s.reconnectSocket()
    await sleep(900)
    expect(server.attempts).toBe(2)
  })

  it.each(['stopMeeting', 'rebuildMeeting', 'dispose'] as const)('a reconnect still pending is cancelled by %s', async (op) => {
    const s = make('mic')
    const c = await connected(s)
    c.socket.conn.close()
    await waitFor(() => s.socketErrorStatus.value === 'transport close', 'the transport close')
    server.refuse = true // every later attempt shows up as a refused handshake
    const before = server.attempts
    s.reconnectSocket()
    s[op]()
    await sleep(1200)
    expect(server.attempts - before).toBe(op === 'rebuildMeeting' ? 1 : 0)
  })
})
