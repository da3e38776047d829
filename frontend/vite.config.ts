import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The built files are served by the desktop shell from its own scheme and by
// the headless server under "/": every asset path must stay relative.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Keep the logo a file of its own in assets/ instead of a data URI.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
  },
})
