import { pinyin } from 'pinyin-pro'
import { computed, ref, type Ref } from 'vue'
import type { LanguageItem, LanguageListData } from '../types'
import { emit } from '../bridge'
import { i18n } from '../i18n'
import { initLanguageList, languageLabel, readCachedLanguageList } from '../i18n/languages'
import { useUserInfoStore } from '../stores/userInfo'
import { showToastIfReady } from '../utils/toast'

export interface LanguagePair {
  sourceLang: string
  targetLang: string
  sourceLangLabel: string
  targetLangLabel: string
}

interface EnsureOptions {
  force?: boolean
  notifyOnError?: boolean
}

type Lists = { source: LanguageItem[]; target: LanguageItem[] }

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined
}

// Items without a usable key are dropped: a row without one could never be picked.
function usableItems(list: unknown): LanguageItem[] {
  if (!Array.isArray(list)) return []
  return list.filter((item): item is LanguageItem => !!item && typeof item === 'object' && nonEmpty((item as LanguageItem).key) !== undefined)
}

export function rowName(item: LanguageItem, locale: string): string {
  return nonEmpty(item.i18n?.name?.[locale]) ?? nonEmpty(item.nativeName) ?? nonEmpty(item.name) ?? item.key
}

export function pinyinSortText(text: string): string {
  return pinyin(text, { toneType: 'none', type: 'array' }).join('')
}

export function matchesSearch(item: LanguageItem, locale: string, search: string): boolean {
  const needle = search.toLowerCase()
  return [item.i18n?.name?.[locale], item.name, item.nativeName, item.key].some(
    (text) => typeof text === 'string' && text.toLowerCase().includes(needle),
  )
}

// The rows of a picker: searched, and in Chinese ordered by pinyin (a stable sort keeps the service's order for ties).
export function pickerRows(list: LanguageItem[], locale: string, search: string): LanguageItem[] {
  const rows = search === '' ? list : list.filter((item) => matchesSearch(item, locale, search))
  if (locale !== 'zh-CN') return rows
  const keyed = rows.map((item) => ({ item, text: pinyinSortText(rowName(item, locale)) }))
  keyed.sort((a, b) => a.text.localeCompare(b.text))
  return keyed.map((entry) => entry.item)
}

function currentLocale(): string {
  return (i18n.global.locale as unknown as Ref<string>).value
}

// The language lists of one card and the choice of the pair.
export function useLanguageChoice() {
  const user = useUserInfoStore()
  const sourceList = ref<LanguageItem[]>([])
  const targetList = ref<LanguageItem[]>([])
  let pending: { promise: Promise<Lists | undefined>; notify: boolean } | null = null

  function adopt(lists: LanguageListData): Lists {
    sourceList.value = usableItems(lists.source)
    targetList.value = usableItems(lists.target)
    return { source: sourceList.value, target: targetList.value }
  }

  function bothFilled(): boolean {
    return sourceList.value.length > 0 && targetList.value.length > 0
  }

  function languageDisplayName(key: string): string {
    const locale = currentLocale()
    const item = sourceList.value.find((i) => i.key === key) ?? targetList.value.find((i) => i.key === key)
    return item ? rowName(item, locale) : languageLabel(key, locale)
  }

  function load(): { promise: Promise<Lists | undefined>; notify: boolean } {
    const entry = { notify: false, promise: Promise.resolve<Lists | undefined>(undefined) }
    entry.promise = (async () => {
      try {
        const lists = await initLanguageList()
        return lists ? adopt(lists) : undefined
      } catch (error) {
        console.error('初始化语言列表失败:', error)
        const cached = readCachedLanguageList()
        // One notice per load, however many pickers waited for it.
        if (entry.notify) {
          showToastIfReady(i18n.global.t('supplement.noNetWork'))
        }
        return cached ? adopt(cached) : undefined
      } finally {
        pending = null
      }
    })()
    return entry
  }

  async function ensureLanguageLists(options: EnsureOptions = {}): Promise<Lists | undefined> {
    const { force = false, notifyOnError = false } = options
    if (!force) {
      if (bothFilled()) return { source: sourceList.value, target: targetList.value }
      const cached = readCachedLanguageList()
      if (cached) {
        adopt(cached)
        if (bothFilled()) return { source: sourceList.value, target: targetList.value }
      }
    }
    if (!pending) pending = load()
    pending.notify ||= notifyOnError
    return pending.promise
  }

  function broadcastLanguageChoice(): void {
    const payload: LanguagePair = {
      sourceLang: user.sourceLang,
      targetLang: user.targetLang,
      sourceLangLabel: languageDisplayName(user.sourceLang),
      targetLangLabel: languageDisplayName(user.targetLang),
    }
    for (const event of ['language_change', 'translation_language_changed']) {
      void emit(event, payload).catch((error) => console.error(`${event} broadcast failed:`, error))
    }
  }

  const sourceName = computed(() => languageDisplayName(user.sourceLang))
  const targetName = computed(() => languageDisplayName(user.targetLang))

  return { sourceList, targetList, sourceName, targetName, languageDisplayName, ensureLanguageLists, broadcastLanguageChoice }
}
