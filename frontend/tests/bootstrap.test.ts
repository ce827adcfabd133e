import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { fake, proxyReply } from './fakeBridge'

// Every observable step of the start, in the order it happened.
const steps: string[] = vi.hoisted(() => [])

vi.mock('vue', async (importOriginal) => {
  const vue = await importOriginal<typeof import('vue')>()
  return {
    ...vue,
    createApp: (...args: Parameters<typeof vue.createApp>) => {
      const app = vue.createApp(...args)
      steps.push('createApp')
      const use = app.use.bind(app)
      const mount = app.mount.bind(app)
      app.use = ((plugin: unknown, ...options: unknown[]) => {
        steps.push(`use:${pluginName(plugin)}`)
        return use(plugin as never, ...(options as []))
      }) as typeof app.use
      app.mount = ((container: string | Element) => {
        const router = app.config.globalProperties.$router as Router | undefined
        steps.push(`mount at ${router?.currentRoute.value.path ?? '<no router>'}`)
        return mount(container)
      }) as typeof app.mount
      return app
    },
  }
})

// Store actions are recorded through a store plugin on the one store the start creates.
vi.mock('pinia', async (importOriginal) => {
  const pinia = await importOriginal<typeof import('pinia')>()
  return {
    ...pinia,
    createPinia: () => {
      const created = pinia.createPinia()
      ;(created as unknown as { __startStore: true }).__startStore = true
      created.use(({ store }) => {
        store.$onAction(({ name }) => {
          if (name === 'hydrateFromLocal' || name === 'checkAuth') steps.push(`${store.$id}.${name}`)
        })
      })
      return created
    },
  }
})

vi.mock('../src/api/request', async (importOriginal) => {
  const request = await importOriginal<typeof import('../src/api/request')>()
  return {
    ...request,
    setRestBases: (v1: string, v2: string) => {
      steps.push(`setRestBases ${v1} ${v2}`)
      request.setRestBases(v1, v2)
    },
  }
})

const { bootstrap } = await import('../src/bootstrap')
const { i18n } = await import('../src/i18n')

function pluginName(plugin: unknown): string {
  if (plugin === i18n) return 'i18n'
  if (plugin && typeof plugin === 'object' && '__startStore' in plugin) return 'store'
  if (plugin && typeof plugin === 'object' && 'currentRoute' in plugin) return 'router'
  return 'other'
}

beforeEach(() => {
  steps.length = 0
  fake.reset()
  localStorage.clear()
  vi.spyOn(console, 'log').mockImplementation((...args: unknown[]) => {
    if (args.includes('当前环境:')) steps.push(`log 当前环境: ${String(args[2])}`)
    if (args[1] === 'serverConfig') steps.push('log serverConfig')
  })
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  fake.on('proxy_request', (args) => {
    const url = (args.request as { url: string }).url
    steps.push(`request ${new URL(url).pathname}`)
    if (url.endsWith('/config/baseUrl')) return proxyReply(200, { body: { code: 200, data: { apiUrl: 'svc.test', socketUrl: 'ws.svc.test' } } })
    if (url.endsWith('/auth/me')) return proxyReply(200, { body: { code: 200, data: { nickname: 'Ann', id: 1 } } })
    return proxyReply(404)
  })
})
afterEach(() => {
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

// The steps up to the mount; what the mounted page asks for afterwards is its own business.
function untilMount(): string[] {
  return steps.slice(0, steps.findIndex((s) => s.startsWith('mount')) + 1)
}

async function start(path: string) {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const history = createMemoryHistory()
  history.replace(path)
  await bootstrap({ mountPoint: root, history })
}

describe('start-up order', () => {
  it('configuration, REST bases, store then router then i18n, the token check, and only then the mount', async () => {
    localStorage.setItem('authToken', '{"token":"tok"}')
    localStorage.setItem('userInfo', '{"nickname":"Ann"}')
    await start('/login')
    expect(untilMount()).toEqual([
      'log 当前环境: 开发环境',
      'request /api/v1/config/baseUrl',
      'log serverConfig',
      'setRestBases https://svc.test/api/v1 https://svc.test/api/v2',
      'createApp',
      'use:store',
      'use:router',
      'use:i18n',
      'userInfoStore.hydrateFromLocal',
      'userInfoStore.checkAuth',
      'request /api/v1/auth/me',
      'mount at /main',
    ])
  })

  it('signed out: no token check before the mount', async () => {
    await start('/')
    const shown = untilMount().map((s) => (s.startsWith('mount') ? 'mount' : s))
    expect(shown.slice(shown.indexOf('createApp'))).toEqual([
      'createApp',
      'use:store',
      'use:router',
      'use:i18n',
      'userInfoStore.hydrateFromLocal',
      'mount',
    ])
  })
})
