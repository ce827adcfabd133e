import { afterEach, beforeEach, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { fake } from './fakeBridge'
import { useSubtitleStore } from '../src/stores/subtitle'
import SubtitleWindow from '../src/views/SubtitleWindow.vue'

beforeEach(() => {
  fake.reset()
  setActivePinia(createPinia())
})
afterEach(() => {
  document.body.innerHTML = ''
})

it('shows the store\'s line and translation, placeholders without them, and ✕ hides its own window', async () => {
  const w = mount(SubtitleWindow)
  expect(w.find('.subtitle-line').text()).toBe('等待字幕...')
  expect(w.find('.subtitle-translation').text()).toBe('翻译中...')
  const store = useSubtitleStore()
  store.currentSubtitle = '你好'
  store.translatedText = 'Hello'
  await nextTick()
  expect(w.find('.subtitle-line').text()).toBe('你好')
  expect(w.find('.subtitle-translation').text()).toBe('Hello')
  fake.on('window.hide', () => null)
  await w.find('.subtitle-close').trigger('click')
  expect(w.find('.subtitle-close').text()).toBe('✕')
  expect(fake.callsOf('window.hide')).toEqual([{ label: 'main' }])
})
