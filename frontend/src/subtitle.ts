import { createApp } from 'vue'
import { installDragRegions } from './bridge'
import { i18n } from './i18n'
import SubtitlePage from './subtitle/SubtitlePage.vue'

// The floating subtitle window's page: its header is a drag region of the window.
installDragRegions()

createApp(SubtitlePage).use(i18n).mount('#app')
