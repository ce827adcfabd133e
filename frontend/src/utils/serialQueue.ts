// Work that must not overlap takes its turn: a step begins only once every step queued before it has
// settled. A step's result or failure is its caller's; a failure does not hold up the steps after it.

export interface SerialQueue {
  run<T>(step: () => Promise<T> | T): Promise<T>
  // Numbers a request when it is decided. The answer is true while no later request has been numbered:
  // a step still waiting for its turn when a later request came can see that it has been overtaken.
  request(): () => boolean
}

export function serialQueue(): SerialQueue {
  let tail: Promise<unknown> = Promise.resolve()
  let requests = 0
  return {
    run<T>(step: () => Promise<T> | T): Promise<T> {
      const run = tail.then(step)
      tail = run.catch(() => undefined)
      return run
    },
    request() {
      const mine = ++requests
      return () => mine === requests
    },
  }
}

// One queue per key (a device id, say): work on one key takes its turn, work on different keys does not
// wait for each other. `pending` counts each key's steps queued or running, and holds no key with none;
// hand in a reactive map to watch it.
export function keyedSerialQueue<K>(pending: Map<K, number> = new Map()) {
  const queues = new Map<K, SerialQueue>()
  return {
    pending,
    run<T>(key: K, step: () => Promise<T> | T): Promise<T> {
      let queue = queues.get(key)
      if (!queue) queues.set(key, (queue = serialQueue()))
      pending.set(key, (pending.get(key) ?? 0) + 1)
      const settle = () => {
        const left = (pending.get(key) ?? 1) - 1
        if (left > 0) return void pending.set(key, left)
        pending.delete(key)
        queues.delete(key)
      }
      const run = queue.run(step)
      run.then(settle, settle)
      return run
    },
  }
}

export type KeyedSerialQueue<K> = ReturnType<typeof keyedSerialQueue<K>>
