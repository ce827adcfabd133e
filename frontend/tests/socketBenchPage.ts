// The page side of the socket benchmark (tests/bench/socket): both channels through the translation socket module at the
// real rate of 16 kHz audio, 30 ms a chunk, as the capture events deliver it.
import { createPinia, setActivePinia } from 'pinia'
import { normalizeServerConfig } from '../src/config/serverConfig'
import { createTranslationSocket } from '../src/socket/translationSocket'
import { useUserInfoStore } from '../src/stores/userInfo'

const CHUNK_MS = 30
const CHUNK_BYTES = 960

const [socketUrl, token, secondsText] = process.argv.slice(2)
const seconds = Number(secondsText)
const now = () => performance.timeOrigin + performance.now()

for (const level of ['log', 'warn'] as const) console[level] = () => undefined
setActivePinia(createPinia())
normalizeServerConfig({ socketUrl })
useUserInfoStore().auth.token = token

const count = Math.round((seconds * 1000) / CHUNK_MS)
// The Base64 texts arrive ready-made from the bridge; making them is not the page's work.
function chunks(channel: number): string[] {
  return Array.from({ length: count }, (_, seq) => {
    const buf = Buffer.alloc(CHUNK_BYTES)
    for (let i = 4; i < CHUNK_BYTES; i += 2) buf.writeInt16LE(Math.round(6000 * Math.sin((i + seq * 480) / (5 + channel))), i)
    buf.writeUInt32LE(seq, 0)
    return buf.toString('base64')
  })
}
const data = { mic: chunks(0), system: chunks(1) }
const sockets = { mic: createTranslationSocket('mic'), system: createTranslationSocket('system') }
const sent: Record<'mic' | 'system', number[]> = { mic: [], system: [] }

sockets.mic.joinMeeting()
sockets.system.joinMeeting()
await new Promise((r) => setTimeout(r, 1000))

const cpuBefore = process.cpuUsage()
const started = now()
for (let seq = 0; seq < count; seq++) {
  // Paced against the clock so that timer drift does not slow the audio down.
  const due = started + seq * CHUNK_MS
  const wait = due - now()
  if (wait > 0) await new Promise((r) => setTimeout(r, wait))
  for (const channel of ['mic', 'system'] as const) {
    sent[channel].push(now())
    sockets[channel].sendAudio(data[channel][seq])
  }
}
await new Promise((r) => setTimeout(r, 500))
const cpu = process.cpuUsage(cpuBefore)
const wall = now() - started
sockets.mic.stopMeeting()
sockets.system.stopMeeting()
process.send!({ sent, cpuMicros: cpu.user + cpu.system, wallMs: wall, audioSeconds: (count * CHUNK_MS) / 1000 })
setTimeout(() => process.exit(0), 300)
