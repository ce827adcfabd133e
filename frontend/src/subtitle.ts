import { createApp } from 'vue'
import { installDragRegions } from './bridge'
import { i18n } from './i18n'
import Index from './subtitle/index.vue'

// The floating subtitle window's page: its header is a drag region of the window.
installDragRegions()

createApp(Index).use(i18n).mount('#app')
