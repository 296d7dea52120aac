import { defineConfig } from 'vitest/config';

// Drives the built page (dist/) in Debian's Chromium through playwright-core.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    globalSetup: ['tests/browser/build-page.js'],
    environment: 'node',
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
