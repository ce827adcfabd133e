import { setIpc, type Ipc } from '../src/bridge'

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>

// A stand-in for the program's channel: commands answer from `handlers`, emits are broadcast back
// to this page as the program does, and every call is recorded.
export class FakeIpc implements Ipc {
  label = 'main'
  calls: { cmd: string; args: Record<string, unknown> }[] = []
  handlers = new Map<string, Handler>()
  private sink: ((event: string, payload: unknown) => void) | null = null

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args })
    if (cmd === 'event.listen' || cmd === 'event.unlisten') {
      // A test may make a subscription fail by giving it a handler.
      const handler = this.handlers.get(cmd)
      return handler ? handler(args) : null
    }
    if (cmd === 'event.emit') {
      const handler = this.handlers.get(cmd)
      if (handler) return handler(args)
      queueMicrotask(() => this.fire(String(args.event), args.payload))
      return null
    }
    const handler = this.handlers.get(cmd)
    if (!handler) throw new Error(`no fake for ${cmd}`)
    return handler(args)
  }

  subscribe(handler: (event: string, payload: unknown) => void): void {
    this.sink = handler
  }

  fire(event: string, payload: unknown): void {
    this.sink?.(event, payload)
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  }

  emitted(event: string): unknown[] {
    return this.callsOf('event.emit').filter((a) => a.event === event).map((a) => a.payload)
  }

  reset(): void {
    this.calls = []
    this.handlers.clear()
  }
}

// The bridge subscribes to its channel once per page, so every test file shares one fake.
export const fake = new FakeIpc()
setIpc(fake)

export function proxyReply(status: number, member: { body?: unknown; text?: string | null } = {}) {
  return { status, headers: {}, body: member.body ?? null, text: member.text ?? null, error: null }
}
