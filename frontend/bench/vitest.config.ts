import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// Benchmarks run apart from the tests: `tools/bench-subtitle`.
export default defineConfig({
  root: new URL('..', import.meta.url).pathname,
  plugins: [vue()],
  test: {
    environment: 'jsdom',
    include: ['bench/**/*.bench.ts'],
    setupFiles: ['tests/setup.ts'],
    testTimeout: 600_000,
  },
})
