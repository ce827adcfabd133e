/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  readonly VITE_CONFIG_LOOKUP_URLS?: string
  readonly VITE_DEFAULT_API_URL?: string
  readonly VITE_DEFAULT_SOCKET_URL?: string
}
