import { defineStore } from 'pinia'

export const useSubtitleStore = defineStore('subtitle', {
  state: () => ({
    currentSubtitle: '',
    translatedText: '',
  }),
  actions: {
    clear() {
      this.currentSubtitle = ''
      this.translatedText = ''
    },
  },
})
