// Streams numbered audio through the translation socket while the stand-in service drops the transport
// again and again: what arrives must be what was sent, in order, short of the chunks in flight at a drop.
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, expect, it, vi } from 'vitest'
import { normalizeServerConfig, resetServerConfigForTests } from '../src/config/serverConfig'
import { createTranslationSocket, SocketError } from '../src/socket/translationSocket'
import { useUserInfoStore } from '../src/stores/userInfo'
import { sleep, waitFor } from './socketServer'
import { startStandIn, type StandIn } from './standInService'

const CHUNK_BYTES = 640 // 20 ms of 16 kHz 16-bit mono
const CHUNKS = 3000 // 60 s
const DROPS = 20

let service: StandIn
// Long enough for the stand-in's packages to be installed first on a fresh checkout.
beforeAll(async () => {
  service = await startStandIn()
}, 600000)
afterAll(() => service?.stop())

// Every sample of chunk n holds n.
function numbered(n: number): string {
  const buf = Buffer.alloc(CHUNK_BYTES)
  for (let i = 0; i < CHUNK_BYTES; i += 2) buf.writeInt16LE(n, i)
  return buf.toString('base64')
}

it('60 s of audio through 20 transport drops arrives whole and in order, short of the chunks in flight', async () => {
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined)
  setActivePinia(createPinia())
  resetServerConfigForTests()
  normalizeServerConfig({ socketUrl: service.socketUrl })
  useUserInfoStore().auth.token = service.token

  const socket = createTranslationSocket('mic')
  let closes = 0
  // As the main page does: every lost transport schedules a reconnect.
  socket.addErrorCallBack(() => {
    closes += 1
    socket.reconnectSocket()
  }, SocketError.TRANSPORT_CLOSE)
  socket.joinMeeting()

  let sent = 0
  const streaming = (async () => {
    // Three chunks every 20 ms: 60 s of audio in about 20 s.
    while (sent < CHUNKS) {
      for (let i = 0; i < 3 && sent < CHUNKS; i++) socket.sendAudio(numbered(sent++))
      await sleep(20)
    }
  })()

  let drops = 0
  while (drops < DROPS && sent < CHUNKS) {
    const before = (await service.control('GET', '/socket')).mic.starts
    await waitFor(async () => (await service.control('GET', '/socket')).mic.open === 1, 'an open connection', 20000)
    await sleep(100)
    const { dropped } = await service.control('POST', '/socket/drop')
    if (dropped === 1) {
      drops += 1
      await waitFor(() => closes === drops, 'the client to see the drop', 20000)
      await waitFor(async () => (await service.control('GET', '/socket')).mic.starts > before, 'the next start', 20000)
    }
  }
  await streaming
  expect(drops).toBe(DROPS)
  // The client has sent "start" on the newest connection, so it knows it is connected.
  await waitFor(async () => {
    const { mic } = await service.control('GET', '/socket')
    return mic.open === 1 && mic.starts === mic.connections
  }, 'the last reconnect', 20000)
  socket.stopMeeting()
  await waitFor(async () => (await service.control('GET', '/socket')).mic.stops === 1, 'the stop', 20000)
  socket.dispose()

  const pcm = await service.audio('mic', 'all')
  expect(pcm.length % CHUNK_BYTES).toBe(0)
  const received: number[] = []
  for (let off = 0; off < pcm.length; off += CHUNK_BYTES) {
    const n = pcm.readInt16LE(off)
    for (let i = off; i < off + CHUNK_BYTES; i += 2) expect(pcm.readInt16LE(i)).toBe(n)
    received.push(n)
  }
  // In order, no chunk twice, nothing that was not sent.
  for (let i = 1; i < received.length; i++) expect(received[i]).toBeGreaterThan(received[i - 1])
  expect(received[0]).toBeGreaterThanOrEqual(0)
  expect(received.at(-1)).toBeLessThan(CHUNKS)

  const gaps: number[] = []
  let expected = 0
  for (const n of [...received, CHUNKS]) {
    if (n > expected) gaps.push(n - expected)
    expected = n + 1
  }
  const lost = gaps.reduce((a, b) => a + b, 0)
  console.info(`translation socket under ${DROPS} drops: ${received.length} of ${CHUNKS} chunks arrived, ` +
    `${lost} lost in flight in ${gaps.length} runs (${gaps.join(', ') || 'none'})`)
  // Only a drop can lose chunks, and only the few that were on the wire at that moment.
  expect(gaps.length).toBeLessThanOrEqual(DROPS)
  // A lost hold would cost a whole reconnect delay: 500 ms, 75 chunks at this rate.
  for (const g of gaps) expect(g).toBeLessThanOrEqual(50)
}, 600000) // a bound for a hang: on a busy machine the 20 drops take minutes
