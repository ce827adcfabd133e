import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { fake } from './fakeBridge'

// Stand-ins for the translation connections and the service's current-user request, shared by the
// main page's and the developer page's tests through vi.mock. The mock factories import this file, so it
// imports nothing that loads the modules they replace.

export interface FakeSocket {
  channel: 'mic' | 'system'
  sent: string[]
  fireError(name: string): void
  fireMessage(message: Record<string, unknown>): void
}

export const fakes = {
  sockets: [] as FakeSocket[],
  // Every connection operation in order, as "mic.joinMeeting".
  log: [] as string[],
  currentUser: null as null | (() => Promise<unknown>),
  toasts: [] as string[],
  subtitleFocused: false,
  captureFailure: {} as Record<string, string>,
  // What the program captures, as its commands left it.
  capturing: { mic: false, system: false } as Record<string, boolean>,
  // Each capture command answers after this many (possibly fake) milliseconds; 0 answers at once.
  captureDelayMs: 0,
}

const answerAfterDelay = <T>(answer: () => T): T | Promise<T> =>
  fakes.captureDelayMs > 0 ? new Promise((r) => setTimeout(() => r(answer()), fakes.captureDelayMs)) : answer()

export const fakeSocketModule = {
  SocketError: { TRANSPORT_CLOSE: 'transport close', OUT_OF_CREDIT: 'out of credit', CONNECT_REFUSED: 'connect refused' },
  createTranslationSocket(channel: 'mic' | 'system') {
    const record = (op: string) => () => void fakes.log.push(`${channel}.${op}`)
    const messageCallbacks = new Map<string, (e: unknown) => void>()
    const errorCallbacks = new Map<string, (() => void)[]>()
    const socket = {
      channel,
      sent: [] as string[],
      translateMessage: { dataMap: new Map(), timeline: [] },
      socketErrorStatus: { value: '' },
      joinMeeting: record('joinMeeting'),
      stopMeeting: record('stopMeeting'),
      rebuildMeeting: record('rebuildMeeting'),
      reconnectSocket: record('reconnectSocket'),
      dispose: record('dispose'),
      sendAudio(data: string) {
        socket.sent.push(data)
      },
      addCallBack(cb: (e: unknown) => void, name: string) {
        messageCallbacks.set(name, cb)
      },
      addErrorCallBack(cb: () => void, name: string) {
        errorCallbacks.set(name, [...(errorCallbacks.get(name) ?? []), cb])
      },
      fireError(name: string) {
        for (const cb of errorCallbacks.get(name) ?? []) cb()
      },
      fireMessage(message: Record<string, unknown>) {
        messageCallbacks.get('sendMessage')?.({ channelRef: channel, message })
      },
    }
    fakes.sockets.push(socket)
    return socket
  },
}

// What `fakes.currentUser` resolves with for a request that never reached the service.
export const FAILED_REQUEST = Symbol('failed request')

export const fakeEndpoints = {
  // The same answers as the store's check sees them: a user, a service that no longer accepts the
  // sign-in, or a request that failed.
  async checkCurrentUser() {
    const data = await (fakes.currentUser ? fakes.currentUser() : Promise.resolve({ nickname: 'Ann' }))
    if (data === FAILED_REQUEST) return { kind: 'failed' }
    return data ? { kind: 'user', data } : { kind: 'signedOut' }
  },
}

// The program's side: capture commands, the subtitle window and its show handshake.
export function fakeProgram(): void {
  fake
    .on('event.emit', (args) => {
      const event = String(args.event)
      const payload = args.payload as { requestId?: string } | null
      queueMicrotask(() => {
        fake.fire(event, payload)
        // The subtitle page answers the show handshake at once.
        if (event === 'subtitle_prepare_show') fake.fire('subtitle_prepared_show', { requestId: payload?.requestId })
      })
      return null
    })
    .on('start_audio_capture', (args) => {
      const channel = String(args.channel)
      if (fakes.captureFailure[channel]) throw fakes.captureFailure[channel]
      return answerAfterDelay(() => {
        fakes.capturing[channel] = true
        return `${channel} 音频采集已启动`
      })
    })
    .on('stop_audio_capture', (args) =>
      answerAfterDelay(() => {
        fakes.capturing[String(args.channel)] = false
        return null
      }),
    )
    .on('window.get_all_windows', () => ['main', 'subtitle'])
    .on('window.primary_monitor', () => ({
      name: 'M',
      scale_factor: 1,
      position: { x: 0, y: 0 },
      size: { width: 1440, height: 900 },
      work_area: { position: { x: 0, y: 25 }, size: { width: 1440, height: 875 } },
    }))
    .on('window.scale_factor', () => 1)
    .on('window.outer_size', () => ({ width: 800, height: 300 }))
    .on('window.set_position', () => null)
    .on('window.show', () => null)
    .on('window.hide', () => null)
    .on('window.is_focused', (args) => args.label === 'subtitle' && fakes.subtitleFocused)
}

// Lets every chain of answers run out: until neither the calls to the program nor the DOM change for a while.
export async function flush(): Promise<void> {
  let quiet = 0
  let last = ''
  for (let i = 0; i < 500 && quiet < 5; i++) {
    await flushPromises()
    await nextTick()
    const now = `${fake.calls.length}:${document.body.innerHTML.length}:${fakes.toasts.length}`
    quiet = now === last ? quiet + 1 : 0
    last = now
  }
}

export function captureCommands(): string[] {
  return fake.calls
    .filter((c) => c.cmd === 'start_audio_capture' || c.cmd === 'stop_audio_capture')
    .map((c) => `${c.cmd === 'start_audio_capture' ? 'start' : 'stop'}:${c.args.channel}`)
}
