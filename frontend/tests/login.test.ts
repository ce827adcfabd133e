import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { fake, proxyReply } from './fakeBridge'
import { page, setUpPage, tearDownPage } from './pageSetup'
import LoginForm from '../src/components/LoginForm.vue'
import { i18n, setUiLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'

const { toasts } = page

async function mountLogin(modal: boolean) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory())
  await router.push('/login')
  const wrapper = mount(LoginForm, { props: { modal }, global: { plugins: [pinia, router, i18n] } })
  return { wrapper, router }
}

beforeEach(() => setUpPage({ locale: 'zh-CN', silence: [] }))
afterEach(tearDownPage)

describe('Login form', () => {
  it('is busy while a sign-in runs, ignores a second submit, then goes to /main as a page', async () => {
    let answer: (v: unknown) => void = () => undefined
    fake.on('proxy_request', () => new Promise((r) => (answer = r)))
    const { wrapper, router } = await mountLogin(false)
    await wrapper.find('input[name="username"]').setValue('13912345678')
    await wrapper.find('input[name="password"]').setValue('pw')
    await wrapper.find('form').trigger('submit')
    await wrapper.find('form').trigger('submit')
    const submit = wrapper.find('button[type="submit"]')
    expect(submit.text()).toBe('登录中...')
    expect(submit.attributes('disabled')).toBeDefined()
    answer(proxyReply(200, { body: { code: 200, data: { token: 'tok', id: 1 } } }))
    for (let i = 0; i < 10; i++) await nextTick()
    await router.isReady()
    expect(fake.callsOf('proxy_request')).toHaveLength(1)
    expect(wrapper.emitted('loginSuccess')).toHaveLength(1)
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/main'))
    await vi.waitFor(() => expect(submit.text()).toBe('登录'))
  })

  it('as a modal it stays on its route; a refusal keeps both fields filled', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 1009, message: '邮箱或密码错误' } }))
    const { wrapper, router } = await mountLogin(true)
    await wrapper.find('input[name="username"]').setValue('a@b.cn')
    await wrapper.find('input[name="password"]').setValue('bad')
    await wrapper.find('form').trigger('submit')
    for (let i = 0; i < 10; i++) await nextTick()
    expect(toasts).toEqual(['邮箱或密码错误'])
    expect(wrapper.emitted('loginSuccess')).toBeUndefined()
    expect((wrapper.find('input[name="password"]').element as HTMLInputElement).value).toBe('bad')
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('shows the slogan of the interface locale', async () => {
    const { wrapper } = await mountLogin(true)
    expect(wrapper.find('.login-slogan').text()).toBe('打破边界，畅连无界')
    setUiLocale('de-DE')
    await nextTick()
    expect(wrapper.find('.login-slogan').text()).toBe('Break Barriers,No Limits')
  })
})
