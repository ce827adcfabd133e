// A real Socket.IO server on a free loopback port that records what each connection of the translation
// namespace receives, for the translation socket's tests.
import { createServer } from 'node:http'
import type { AddressInfo, Socket as Wire } from 'node:net'
import { Server, type Socket } from 'socket.io'

export interface Received {
  event: string
  payload: unknown
}

export interface Connection {
  socket: Socket
  channel: unknown
  authorization: unknown
  transport: string
  engineId: string
  received: Received[]
}

export interface TranslateServer {
  port: number
  socketUrl: string
  connections: Connection[]
  // Handshakes seen by the namespace, refused ones included.
  attempts: number
  refuse: boolean
  // Ends every session of the namespace as soon as its "start" arrives.
  endOnStart: boolean
  // The TCP connections under the WebSockets, in order of their upgrade.
  wires: Wire[]
  close(): Promise<void>
}

// `heartbeat` shortens the engine's ping interval and time-out (milliseconds) for a test of the time-out.
export async function startTranslateServer(heartbeat?: { pingInterval: number; pingTimeout: number }): Promise<TranslateServer> {
  const http = createServer()
  const io = new Server(http, { maxHttpBufferSize: 8e6, ...heartbeat })
  const server: TranslateServer = {
    port: 0,
    socketUrl: '',
    connections: [],
    attempts: 0,
    refuse: false,
    endOnStart: false,
    wires: [],
    close: () => new Promise<void>((resolve) => {
      io.close(() => resolve())
      http.closeAllConnections()
      for (const wire of server.wires) wire.destroy()
    }),
  }
  http.prependListener('upgrade', (_req, wire: Wire) => server.wires.push(wire))
  const ns = io.of('/api/v1/translate')
  ns.use((socket, next) => {
    server.attempts += 1
    next(server.refuse ? new Error('refused') : undefined)
  })
  ns.on('connection', (socket) => {
    const connection: Connection = {
      socket,
      channel: socket.handshake.query.channel,
      authorization: (socket.handshake.auth as Record<string, unknown>).authorization,
      transport: socket.conn.transport.name,
      engineId: (socket.conn as unknown as { id: string }).id,
      received: [],
    }
    server.connections.push(connection)
    socket.onAny((event: string, payload: unknown) => {
      connection.received.push({ event, payload })
      if (event === 'start' && server.endOnStart) socket.disconnect()
    })
  })
  await new Promise<void>((resolve) => http.listen(0, '127.0.0.1', resolve))
  server.port = (http.address() as AddressInfo).port
  server.socketUrl = `ws://127.0.0.1:${server.port}/api/v1`
  return server
}

// Waits for a condition with a generous bound; a loaded machine may be slow.
export async function waitFor(check: () => boolean | Promise<boolean>, what: string, timeoutMs = 10000): Promise<void> {
  const until = Date.now() + timeoutMs
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 10))
  }
}

export const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms))
