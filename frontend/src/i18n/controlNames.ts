// Accessible names of the controls that show only an icon. They are the program's own texts, kept
// apart from the service-facing message tables.
export type ControlName = 'swap' | 'back' | 'refresh' | 'close' | 'fontSmaller' | 'fontLarger' | 'pin' | 'unpin'

const names: Record<string, Record<ControlName, string>> = {
  'zh-CN': {
    swap: '交换语言',
    back: '返回',
    refresh: '刷新',
    close: '关闭',
    fontSmaller: '缩小字号',
    fontLarger: '放大字号',
    pin: '置顶',
    unpin: '取消置顶',
  },
  'en-US': {
    swap: 'Swap languages',
    back: 'Back',
    refresh: 'Refresh',
    close: 'Close',
    fontSmaller: 'Smaller text',
    fontLarger: 'Larger text',
    pin: 'Keep on top',
    unpin: 'Stop keeping on top',
  },
  'de-DE': {
    swap: 'Sprachen tauschen',
    back: 'Zurück',
    refresh: 'Aktualisieren',
    close: 'Schließen',
    fontSmaller: 'Kleinere Schrift',
    fontLarger: 'Größere Schrift',
    pin: 'Im Vordergrund halten',
    unpin: 'Nicht mehr im Vordergrund halten',
  },
  'fr-FR': {
    swap: 'Inverser les langues',
    back: 'Retour',
    refresh: 'Actualiser',
    close: 'Fermer',
    fontSmaller: 'Texte plus petit',
    fontLarger: 'Texte plus grand',
    pin: 'Garder au premier plan',
    unpin: 'Ne plus garder au premier plan',
  },
}

// A locale without its own names reads the Chinese ones, as the message tables do.
export function controlName(name: ControlName, locale: string): string {
  return (names[locale] ?? names['zh-CN'])[name]
}
