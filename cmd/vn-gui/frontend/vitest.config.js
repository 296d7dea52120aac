import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  define: { __VN_PRODUCTION_DOMAIN__: JSON.stringify('varnel.invalid') },
  test: { include: ['src/**/*.test.js'], environment: 'node' },
});
