import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { availableParallelism } from 'node:os'

export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      // Paths are relative to the project root (this folder).
      input: {
        main: 'index.html',
        subtitle: 'subtitle.html',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    // On a small or busy machine a whole page mounts in seconds and a worker takes long to start: the limits
    // are for a test that hangs, not a slow one, and fewer workers than cores leave room for each to start.
    testTimeout: 60000,
    hookTimeout: 60000,
    maxWorkers: Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2))),
  },
})
