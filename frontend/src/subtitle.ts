import { createApp, h } from 'vue'
import { emit, installDragRegions, listen } from './bridge'
import { i18n } from './i18n'

// The floating subtitle window's page. Until its full view lands it answers the manager's show
// handshake so that showing the window never waits for the time-out.
installDragRegions()

void listen<{ requestId?: string }>('subtitle_prepare_show', (event) => {
  const requestId = event.payload?.requestId
  if (requestId) void emit('subtitle_prepared_show', { requestId }).catch(() => undefined)
}).catch(() => undefined)

createApp({ name: 'index', render: () => h('div', { class: 'subtitle-root', 'data-drag-region': '' }) })
  .use(i18n)
  .mount('#app')
