import { createApp, h } from 'vue'
import { installDragRegions } from './bridge'

installDragRegions()
createApp({ render: () => h('div', { class: 'subtitle-root', 'data-drag-region': '' }) }).mount('#app')
