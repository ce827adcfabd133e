// Every key the pages keep in localStorage or sessionStorage; both windows read the same ones.
export const StorageKey = {
  authToken: 'authToken',
  userInfo: 'userInfo',
  appLanguage: 'app-language',
  sourceLang: 'sourceLang',
  targetLang: 'targetLang',
  languageStorage: 'languageStorage',
  fingerprintId: 'fingerprintId',
} as const
