import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { fake, proxyReply } from './fakeBridge'
import { keep, setUpPage, tearDownPage } from './pageSetup'
import TheSettingsDialog from '../src/components/app/TheSettingsDialog.vue'
import TheSignInModal from '../src/components/app/TheSignInModal.vue'
import BluetoothMain from '../src/components/bluetooth/BluetoothMain.vue'
import LanguageSettingCard from '../src/components/LanguageSettingCard.vue'
import { i18n, setUiLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { useUserInfoStore } from '../src/stores/userInfo'
import ConfirmDialog from '../src/subtitle/ConfirmDialog.vue'

const item = (key: string, name: string) => ({ key, name, nativeName: name, model: ['default'] })
const LISTS = { source: [item('zh', 'Chinese'), item('en', 'English'), item('fr', 'French')], target: [item('en', 'English'), item('fr', 'French')] }

const active = () => document.activeElement as HTMLElement
const key = (target: Element, k: string, shiftKey = false) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }))

async function settle() {
  await flushPromises()
  await nextTick()
  await nextTick()
}

beforeEach(() => setUpPage({ locale: 'en-US' }))
afterEach(tearDownPage)

describe('the language picker from the keyboard', () => {
  it('takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: LISTS } }))
    const w = keep(mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body }))
    await settle()
    const opener = w.find('[data-side="source"]').element as HTMLElement
    opener.focus()
    opener.click()
    await settle()
    const dialog = document.querySelector('.dialog-body') as HTMLElement
    expect(dialog.contains(active())).toBe(true)
    expect(active().classList.contains('picker-input')).toBe(true)

    const rows = [...document.querySelectorAll<HTMLElement>('.picker-row')]
    expect(rows.map((r) => r.tabIndex)).toEqual([0, 0, 0])
    rows[2].focus()
    key(rows[2], 'Tab')
    expect(active().classList.contains('picker-close')).toBe(true)
    key(active(), 'Tab', true)
    expect(active()).toBe(rows[2])

    key(active(), 'Escape')
    await settle()
    expect(document.querySelector('.dialog-body')).toBeNull()
    expect(active()).toBe(opener)
  })

  it('Enter on a row picks it', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: LISTS } }))
    const w = keep(mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body }))
    await settle()
    await w.find('[data-side="target"]').trigger('click')
    await settle()
    const french = document.querySelector<HTMLElement>('.picker-row[data-key="fr"]')!
    expect(french.getAttribute('role')).toBe('option')
    key(french, 'Enter')
    await settle()
    expect(useUserInfoStore().targetLang).toBe('fr')
    expect(document.querySelector('.dialog-body')).toBeNull()
  })
})

describe('the other dialogs from the keyboard', () => {
  it('settings: the focus goes in, Escape closes it though its backdrop does not, the focus comes back', async () => {
    const Host = defineComponent(() => {
      const view = ref<'none' | 'setting' | 'language' | 'logout'>('none')
      return () => [
        h('button', { class: 'opener', onClick: () => (view.value = 'setting') }, 'settings'),
        h(TheSettingsDialog, { view: view.value, 'onUpdate:view': (v: typeof view.value) => (view.value = v) }),
      ]
    })
    const w = keep(mount(Host, { global: { plugins: [i18n], stubs: { RouterLink: true } }, attachTo: document.body }))
    const opener = w.find('.opener').element as HTMLElement
    opener.focus()
    opener.click()
    await settle()
    expect(document.querySelector('.dialog-body')!.contains(active())).toBe(true)
    expect(document.querySelector('.settings-x')!.getAttribute('aria-label')).toBe('Close')
    ;(document.querySelector('.dialog-overlay') as HTMLElement).click()
    await settle()
    expect(document.querySelector('.dialog-body')).not.toBeNull()
    key(active(), 'Escape')
    await settle()
    expect(document.querySelector('.dialog-body')).toBeNull()
    expect(active()).toBe(opener)
  })

  it('sign-in: the focus goes to the account field, Escape closes the modal', async () => {
    keep(mount(TheSignInModal, { global: { plugins: [i18n], mocks: { $route: { path: '/main' } }, stubs: { RouterLink: true } }, attachTo: document.body }))
    const user = useUserInfoStore()
    user.openLoginDialog()
    await settle()
    expect(active().id).toBe('login-username')
    key(active(), 'Escape')
    await settle()
    expect(user.showLoginDialog).toBe(false)
  })

  it('log out: the sign-in form that opens keeps the focus; the closing settings do not take it back', async () => {
    fake.on('window.get_all_windows', () => ['main', 'subtitle']).on('window.hide', () => null)
    const router = createAppRouter(createMemoryHistory())
    await router.push('/main')
    const user = useUserInfoStore()
    user.onLoginSuccess({ userInfo: { nickname: 'Ann' }, auth: { token: 'tok' } })
    const Host = defineComponent(() => {
      const view = ref<'none' | 'setting' | 'language' | 'logout'>('none')
      return () => [
        h('button', { class: 'opener', onClick: () => (view.value = 'setting') }, 'settings'),
        h(TheSettingsDialog, { view: view.value, 'onUpdate:view': (v: typeof view.value) => (view.value = v) }),
        h(TheSignInModal),
      ]
    })
    const w = keep(mount(Host, { global: { plugins: [i18n, router] }, attachTo: document.body }))
    const opener = w.find('.opener').element as HTMLElement
    opener.focus()
    opener.click()
    await settle()
    ;(document.querySelectorAll<HTMLElement>('.settings-item')[1]).click()
    await settle()
    ;(document.querySelector('.settings-confirm') as HTMLElement).click()
    for (let i = 0; i < 5; i++) await settle()
    expect(user.isLogin).toBe(false)
    expect(active().id).toBe('login-username')
    // Shift+Tab from the panel's first control goes round to its last, also as WebKitGTK names the
    // key (GTK's ISO_Left_Tab): "Unidentified", with the code of Tab.
    const close = document.querySelector<HTMLElement>('.login-panel-close')!
    close.focus()
    close.dispatchEvent(new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true }))
    expect(active().classList.contains('login-submit')).toBe(true)
  })

  it('subtitle confirmation: the focus goes to cancel, Tab stays inside, Escape cancels', async () => {
    setUiLocale('zh-CN')
    const events: string[] = []
    const Host = defineComponent(() => {
      const shown = ref(false)
      return () => [
        h('button', { class: 'opener', onClick: () => (shown.value = true) }, 'clear'),
        h(ConfirmDialog, {
          visible: shown.value,
          instant: true,
          title: 'Clear',
          message: 'Sure?',
          onConfirm: () => events.push('confirm'),
          onCancel: () => {
            events.push('cancel')
            shown.value = false
          },
        }),
      ]
    })
    const w = keep(mount(Host, { global: { plugins: [i18n] }, attachTo: document.body }))
    const opener = w.find('.opener').element as HTMLElement
    opener.focus()
    opener.click()
    await settle()
    expect(active().classList.contains('cancel')).toBe(true)
    key(active(), 'Tab', true)
    expect(active().classList.contains('confirm')).toBe(true)
    key(active(), 'Tab')
    expect(active().classList.contains('cancel')).toBe(true)
    key(active(), 'Escape')
    await settle()
    expect(events).toEqual(['cancel'])
    expect(document.querySelector('.confirm-body')).toBeNull()
    expect(active()).toBe(opener)
  })

  it('a click on the dialog\'s text leaves the focus on its button, so Enter still takes it', async () => {
    const events: string[] = []
    const w = keep(mount(ConfirmDialog, {
      props: { visible: false, instant: true, title: 'Close', message: 'Sure?' },
      attrs: { onConfirm: () => events.push('confirm'), onCancel: () => events.push('cancel') },
      global: { plugins: [i18n] },
      attachTo: document.body,
    }))
    await w.setProps({ visible: true })
    await settle()
    const body = document.querySelector<HTMLElement>('.confirm-body')!
    // A press on the text focuses the nearest focusable ancestor: the dialog itself.
    body.focus()
    expect(active().classList.contains('cancel')).toBe(true)
    ;(document.querySelector('.confirm') as HTMLElement).focus()
    body.focus()
    expect(active().classList.contains('confirm')).toBe(true)
    // Closed and opened again, it starts from its cancel button.
    await w.setProps({ visible: false })
    await settle()
    await w.setProps({ visible: true })
    await settle()
    document.querySelector<HTMLElement>('.confirm-body')!.focus()
    expect(active().classList.contains('cancel')).toBe(true)
    expect(events).toEqual([])
  })
})

describe('names of the icon-only controls follow the interface language', () => {
  it.each([
    ['zh-CN', ['交换语言', '返回', '刷新']],
    ['en-US', ['Swap languages', 'Back', 'Refresh']],
  ])('in %s: swap, back and refresh are %j', async (locale, names) => {
    setUiLocale(locale)
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: LISTS } }))
    fake.on('start_button_listener', () => null).on('stop_button_listener', () => null)
    fake.on('scan_devices', () => [])
    const card = keep(mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body }))
    const page = keep(mount(BluetoothMain, { global: { plugins: [i18n] }, attachTo: document.body }))
    await settle()
    expect([
      card.find('.language-swap').attributes('aria-label'),
      page.find('.bt-back').attributes('aria-label'),
      page.find('.bt-refresh').attributes('aria-label'),
    ]).toEqual(names)
  })
})
