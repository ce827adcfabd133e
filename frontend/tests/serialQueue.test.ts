import { describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import { keyedSerialQueue, serialQueue } from '../src/utils/serialQueue'

function held<T = void>() {
  let resolve: (v: T) => void = () => undefined
  let reject: (e: unknown) => void = () => undefined
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

describe('serial queue', () => {
  it('starts a step only once the one before has settled, and a failure reaches its caller alone', async () => {
    const queue = serialQueue()
    const log: string[] = []
    const first = held()
    const a = queue.run(async () => {
      log.push('a begins')
      await first.promise
      log.push('a ends')
    })
    const b = queue.run(async () => {
      log.push('b')
      throw new Error('b failed')
    })
    const c = queue.run(() => {
      log.push('c')
      return 3
    })
    await settle()
    expect(log).toEqual(['a begins'])
    first.resolve()
    await expect(a).resolves.toBeUndefined()
    await expect(b).rejects.toThrow('b failed')
    await expect(c).resolves.toBe(3)
    expect(log).toEqual(['a begins', 'a ends', 'b', 'c'])
  })

  it('a request is the latest until another is numbered', () => {
    const queue = serialQueue()
    const first = queue.request()
    expect(first()).toBe(true)
    const second = queue.request()
    expect([first(), second()]).toEqual([false, true])
  })
})

describe('keyed serial queue', () => {
  it('one key waits for its own work only, and its count goes once the work has settled', async () => {
    const pending = reactive(new Map<string, number>())
    const queue = keyedSerialQueue(pending)
    const connect = held<string>()
    const log: string[] = []
    const a1 = queue.run('A', () => connect.promise)
    const a2 = queue.run('A', () => void log.push('A second'))
    const b = queue.run('B', () => void log.push('B'))
    await settle()
    expect(log).toEqual(['B'])
    expect([...pending]).toEqual([['A', 2]])
    connect.reject(new Error('connect_timeout'))
    await expect(a1).rejects.toThrow('connect_timeout')
    await a2
    await b
    await settle()
    expect(log).toEqual(['B', 'A second'])
    expect(pending.size).toBe(0)
    // A later step on the key starts at once.
    await expect(queue.run('A', () => 'again')).resolves.toBe('again')
  })
})
