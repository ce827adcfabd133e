import { createApp } from 'vue'
import App from './views/Placeholder.vue'
import { installDragRegions } from './bridge'

installDragRegions()
createApp(App).mount('#app')
