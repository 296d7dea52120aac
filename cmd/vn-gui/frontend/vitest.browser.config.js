import { defineConfig } from 'vitest/config';

// Drives the built page (dist/) in Debian's Chromium through playwright-core.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    globalSetup: ['tests/browser/build-page.js'],
    environment: 'node',
    // Generous: on a loaded two-core machine loading the page alone can take half a minute.
    testTimeout: 180000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
