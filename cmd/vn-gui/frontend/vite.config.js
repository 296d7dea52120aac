import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The backend's production domain: the status bar shows no environment label for it.
const productionDomain = process.env.VN_PRODUCTION_DOMAIN || 'varnel.invalid';

export default defineConfig({
  base: './',
  plugins: [svelte()],
  define: { __VN_PRODUCTION_DOMAIN__: JSON.stringify(productionDomain) },
  build: {
    outDir: process.env.VN_PAGE_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // One local bundle: nothing is fetched over a network, so its size costs nothing at load.
    chunkSizeWarningLimit: 4000,
    // Remote module preloads would break under the page's CSP; everything is local anyway.
    modulePreload: { polyfill: false },
    // Stable file names: the desktop build embeds every file of dist/ by name.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
