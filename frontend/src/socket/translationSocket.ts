// One Socket.IO connection per audio channel to the translation service: announces the channel's
// language pair, streams its PCM chunks and keeps the recognised lines it gets back.
import { io, type Socket } from 'socket.io-client'
import { ref, type Ref } from 'vue'
import { getSocketUrl } from '../config/serverConfig'
import { useUserInfoStore } from '../stores/userInfo'
import { cutWithWarning, isFiniteNumber, isLineId, isOptionalText, isRecord, isText } from '../shape'
import type { Channel } from '../types'
import { boundedParser } from './packetParser'

export const SocketError = {
  TRANSPORT_CLOSE: 'transport close',
  OUT_OF_CREDIT: 'out of credit',
  // The service itself refused the namespace connect (its authentication check, or it turned us away).
  CONNECT_REFUSED: 'connect refused',
} as const
export type SocketErrorName = (typeof SocketError)[keyof typeof SocketError]

export interface TranslationMessage {
  id: string
  message: string
  source: string
  target: string
  isFinish: boolean
  time: number
  translatedText?: string
  createdAt: number
  updatedAt: number
}

export interface TranslationStore {
  dataMap: Map<string, TranslationMessage>
  timeline: string[]
}

export type MessageCallback = (event: { channelRef: Channel; message: TranslationMessage }) => void
export type ErrorCallback = () => void

export interface TranslationSocket {
  readonly channel: Channel
  joinMeeting(): void
  stopMeeting(): void
  rebuildMeeting(): void
  reconnectSocket(): void
  sendAudio(data: string): void
  addCallBack(cb: MessageCallback, name: string): void
  addErrorCallBack(cb: ErrorCallback, name: SocketErrorName | string): void
  readonly translateMessage: TranslationStore
  readonly socketErrorStatus: Ref<'' | 'transport close'>
  dispose(): void
}

export const NAMESPACE = '/translate'
export const RECONNECT_DELAY_MS = 500
// A service that ends the session again and again is asked less and less often, up to this.
export const MAX_RECONNECT_DELAY_MS = 5000
export const OUT_OF_CREDIT_CODE = 2007
// Records kept per connection; the oldest go first.
export const MAX_RECORDS = 5000
// Our own disconnect; every other reason is a connection lost.
const CLIENT_DISCONNECT = 'io client disconnect'
// The service ended the namespace session itself.
const SERVER_DISCONNECT = 'io server disconnect'
// 16 kHz mono signed 16-bit PCM.
export const PCM_BYTES_PER_SECOND = 32000
export const MAX_HELD_SECONDS = 120
const MAX_HELD_BYTES = MAX_HELD_SECONDS * PCM_BYTES_PER_SECOND

interface HeldChunk {
  payload: SttPayload
  bytes: number
}

interface SttPayload {
  audioData: string
  languages: string[]
  modelId: 'default'
  targetLangs: string[]
}

// Decoded size of a Base64 text without decoding it.
export function base64Bytes(text: string): number {
  let padding = 0
  if (text.endsWith('==')) padding = 2
  else if (text.endsWith('=')) padding = 1
  return Math.max(0, Math.floor((text.length * 3) / 4) - padding)
}

const EXPECTED = {
  id: 'a non-empty text or a finite number',
  text: 'a text',
  source: 'a text',
  createdAt: 'a finite number',
  translations: 'a record',
  translation: 'a text',
} as const

// The first member of an "stt" line that every event of a line keeps (its id, text and translation)
// whose type is wrong, or null.
function malformedUpdate(id: unknown, text: unknown, translations: unknown, target: string): keyof typeof EXPECTED | null {
  if (!isLineId(id)) return 'id'
  if (!isText(text)) return 'text'
  if (translations === undefined || translations === null) return null
  if (!isRecord(translations)) return 'translations'
  return isOptionalText(translations[target]) ? null : 'translation'
}

// The first member that only the first event of a line gives whose type is wrong, or null.
function malformedFirst(source: unknown, createdAt: unknown): keyof typeof EXPECTED | null {
  if (!isText(source)) return 'source'
  return isFiniteNumber(createdAt) ? null : 'createdAt'
}

// The delay before a reconnect, given how many times in a row the service has ended the session itself:
// 500 ms after a lost transport or a first end, then doubling up to 5 s.
export function reconnectDelayMs(serverEndsInARow: number): number {
  if (serverEndsInARow <= 1) return RECONNECT_DELAY_MS
  return Math.min(MAX_RECONNECT_DELAY_MS, RECONNECT_DELAY_MS * 2 ** (serverEndsInARow - 1))
}

// A connect error the service sent (its refusal packet carries `data`), as against a network failure or
// the client's connect time-out.
function refusedByService(error: unknown): boolean {
  return error instanceof Error && Object.prototype.hasOwnProperty.call(error, 'data')
}

export function createTranslationSocket(channel: Channel): TranslationSocket {
  const tag = `[${channel}]`
  // Plain: nothing renders or watches these records; a deep proxy cost some 30 ms a line once full.
  const translateMessage: TranslationStore = { dataMap: new Map(), timeline: [] }
  const socketErrorStatus = ref<'' | 'transport close'>('')
  const messageCallbacks = new Map<string, MessageCallback[]>()
  const errorCallbacks = new Map<string, ErrorCallback[]>([
    [SocketError.TRANSPORT_CLOSE, []],
    [SocketError.OUT_OF_CREDIT, []],
    [SocketError.CONNECT_REFUSED, []],
  ])

  // Audio emitted while not connected, sent ahead of "start" on the next connect. Our own queue rather
  // than the client's send buffer: that one survives disconnect(), so a later session would inherit it.
  let held: HeldChunk[] = []
  let heldBytes = 0
  let droppedInRun = 0
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null
  // Whether this session (joinMeeting or rebuildMeeting) has connected at least once.
  let sessionConnected = false
  // Ends of the session by the service in a row, each after a connection shorter than the longest delay.
  let serverEnds = 0
  let connectedAt = 0

  // Read at the moment of use: a language change applies to the next chunk.
  function pair(): { spoken: string; translation: string } {
    const user = useUserInfoStore()
    return channel === 'mic'
      ? { spoken: user.sourceLang, translation: user.targetLang }
      : { spoken: user.targetLang, translation: user.sourceLang }
  }

  function authPayload(): { authorization: string } {
    return { authorization: `Bearer ${useUserInfoStore().getUserToken}` }
  }

  function runErrorCallbacks(name: SocketErrorName): void {
    for (const cb of errorCallbacks.get(name) ?? []) {
      try {
        cb()
      } catch (error) {
        console.error(tag, `"${name}" callback failed:`, error)
      }
    }
  }

  function endDropRun(): void {
    if (droppedInRun > 0) {
      console.warn(tag, `Held audio over ${MAX_HELD_SECONDS} s while disconnected: dropped the ${droppedInRun} oldest chunks`)
      droppedInRun = 0
    }
  }

  function clearHeld(): void {
    endDropRun()
    held = []
    heldBytes = 0
  }

  function hold(payload: SttPayload): void {
    const bytes = base64Bytes(payload.audioData)
    held.push({ payload, bytes })
    heldBytes += bytes
    while (heldBytes > MAX_HELD_BYTES && held.length > 1) {
      heldBytes -= held.shift()!.bytes
      droppedInRun += 1
    }
  }

  function cancelReconnect(): void {
    if (reconnectTimer !== null) {
      clearTimeout(reconnectTimer)
      reconnectTimer = null
    }
  }

  function onStt(data: unknown): void {
    if (!isRecord(data)) {
      console.warn(tag, 'stt event without a record ignored')
      return
    }
    const { id, text, source, translations, createdAt, reason } = data
    if (text === undefined || text === null || text === '') return
    const target = pair().translation
    // Only the members this event keeps are looked at, and only their type: an update keeps its text and
    // translation, the first event of a line also its source and time. A value of another shape would
    // cost both windows dearly when the line is forwarded.
    let record = isLineId(id) ? translateMessage.dataMap.get(String(id)) : undefined
    const malformed = malformedUpdate(id, text, translations, target) ?? (record ? null : malformedFirst(source, createdAt))
    if (malformed) {
      console.warn(tag, `stt event dropped: its ${malformed} is not ${EXPECTED[malformed]}`)
      return
    }
    const key = String(id)
    const entry = isRecord(translations) ? translations[target] : undefined
    const lineName = `of line ${key.slice(0, 64)}`
    const message = cutWithWarning(text as string, `stt text ${lineName}`, tag)
    const translatedText = isText(entry) ? cutWithWarning(entry, `stt translation ${lineName}`, tag) : undefined
    const isFinish = reason === 'recognized'

    if (record) {
      if (translatedText === undefined) delete record.translatedText
      else record.translatedText = translatedText
      record.isFinish = isFinish
      record.message = message
    } else {
      const created: TranslationMessage = {
        id: key,
        message,
        source: source as string,
        target,
        isFinish,
        time: createdAt as number,
        createdAt: createdAt as number,
        updatedAt: createdAt as number,
      }
      if (translatedText !== undefined) created.translatedText = translatedText
      translateMessage.dataMap.set(key, created)
      translateMessage.timeline.push(key)
      record = translateMessage.dataMap.get(key)!
      while (translateMessage.timeline.length > MAX_RECORDS) translateMessage.dataMap.delete(translateMessage.timeline.shift()!)
    }
    for (const cb of messageCallbacks.get('sendMessage') ?? []) {
      try {
        cb({ channelRef: channel, message: record })
      } catch (error) {
        console.error(tag, 'message callback failed:', error)
      }
    }
  }

  function attach(s: Socket): void {
    s.on('connect', () => {
      sessionConnected = true
      connectedAt = Date.now()
      console.log(tag, 'Socket connected')
      endDropRun()
      const pending = held
      held = []
      heldBytes = 0
      for (const chunk of pending) s.emit('stt', chunk.payload)
      const { spoken, translation } = pair()
      s.emit('start', { modelId: 'default', serviceType: 'stt', languages: [spoken], targetLangs: [translation] })
    })
    s.on('disconnect', (reason: string) => {
      console.log(tag, 'Socket 断开连接:', reason)
      if (reason !== SERVER_DISCONNECT) serverEnds = 0
      else serverEnds = Date.now() - connectedAt < MAX_RECONNECT_DELAY_MS ? serverEnds + 1 : 1
      // A ping time-out, a garbled packet, the service's own disconnect or a transport error leave the
      // channel just as dead as a closed transport; only our own disconnect is meant.
      if (reason !== CLIENT_DISCONNECT) {
        socketErrorStatus.value = SocketError.TRANSPORT_CLOSE
        runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
      }
    })
    s.on('connect_error', (error: unknown) => {
      console.error(tag, 'Connect error:', error instanceof Error ? error.message : error)
      // A session that never connected would otherwise look running while nothing reaches the
      // service; report it like a lost transport so that the page retries and says so.
      if (socketErrorStatus.value !== SocketError.TRANSPORT_CLOSE && !sessionConnected) {
        socketErrorStatus.value = SocketError.TRANSPORT_CLOSE
      }
      if (socketErrorStatus.value === SocketError.TRANSPORT_CLOSE) runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
      if (refusedByService(error)) runErrorCallbacks(SocketError.CONNECT_REFUSED)
    })
    s.on('sttJoin', (data: unknown) => console.log(tag, 'sttJoin:', data))
    s.on('stt', onStt)
    s.on('sttMeeting', (data: unknown) => {
      console.log(tag, 'sttMeeting:', data)
      if (isRecord(data) && data.code === OUT_OF_CREDIT_CODE) runErrorCallbacks(SocketError.OUT_OF_CREDIT)
    })
  }

  function createSocket(): Socket {
    const s = io(`${getSocketUrl()}${NAMESPACE}`, {
      query: { channel },
      // A function so that every connect, first or later, carries the store's token of that moment.
      auth: (cb) => cb(authPayload()),
      transports: ['websocket'],
      autoConnect: false,
      reconnection: false,
      // Each channel keeps its own WebSocket; the two never share a manager.
      forceNew: true,
      parser: boundedParser(tag),
    })
    attach(s)
    return s
  }

  let socket: Socket | null = null
  const current = (): Socket => (socket ??= createSocket())

  function closeSocket(s: Socket): void {
    s.disconnect()
    s.removeAllListeners()
  }

  return {
    channel,
    translateMessage,
    socketErrorStatus,
    joinMeeting() {
      cancelReconnect()
      clearHeld()
      serverEnds = 0
      translateMessage.dataMap.clear()
      translateMessage.timeline.splice(0)
      socketErrorStatus.value = ''
      sessionConnected = false
      current().connect()
    },
    stopMeeting() {
      cancelReconnect()
      const s = current()
      // A "stop" is only meaningful to a session the service holds; one held here would be sent
      // into the next session ahead of its "start".
      if (s.connected) s.emit('stop')
      clearHeld()
      s.disconnect()
    },
    rebuildMeeting() {
      cancelReconnect()
      if (socket) {
        if (socket.connected) socket.emit('stop')
        closeSocket(socket)
      }
      clearHeld()
      socketErrorStatus.value = ''
      sessionConnected = false
      serverEnds = 0
      socket = createSocket()
      socket.connect()
    },
    reconnectSocket() {
      // One attempt pending is enough: restarting its delay at every report of the other channel
      // could put this channel's attempt off for as long as those reports keep coming.
      if (reconnectTimer !== null) return
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null
        current().connect()
      }, reconnectDelayMs(serverEnds))
    },
    sendAudio(data: string) {
      if (typeof data !== 'string') {
        console.warn(tag, 'audio chunk that is not a text ignored')
        return
      }
      const { spoken, translation } = pair()
      const payload: SttPayload = { audioData: data, languages: [spoken], modelId: 'default', targetLangs: [translation] }
      const s = current()
      if (s.connected) s.emit('stt', payload)
      else hold(payload)
    },
    addCallBack(cb: MessageCallback, name: string) {
      messageCallbacks.set(name, [cb])
    },
    addErrorCallBack(cb: ErrorCallback, name: string) {
      const list = errorCallbacks.get(name)
      if (list) list.push(cb)
      else errorCallbacks.set(name, [cb])
    },
    dispose() {
      cancelReconnect()
      clearHeld()
      if (socket) closeSocket(socket)
      socket = null
    },
  }
}
