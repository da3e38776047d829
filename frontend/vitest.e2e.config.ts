import { defineConfig } from 'vitest/config'

// Browser tests: Debian's chromium through playwright-core against the built dist.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
})
