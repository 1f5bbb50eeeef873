import { fileURLToPath, URL } from 'node:url'
import { resolve } from 'node:path'
import vue from '@vitejs/plugin-vue'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'
import type { Plugin, ResolvedConfig } from 'vite'
import { defineConfig } from 'vitest/config'
import { PATIENCE_MS } from './e2e/patience.mjs'

const src = fileURLToPath(new URL('./src', import.meta.url))
const labels = fileURLToPath(new URL('../catalog/labels', import.meta.url))

// Bridge client: the shim stands in only while the real module is absent from src/bridge.
const bridge = resolve(src, 'bridge')

const LOCALE_BUNDLE = /\/catalog\/labels\/([A-Za-z-]+)\.json$/

// Tests load the label trees in the form the shipped bundle carries. The development form keeps
// the source position of every message and is six times larger, and the many tests that load
// their modules afresh would evaluate it again each time.
function shippedFormInTests(plugins: Plugin | Plugin[]): Plugin[] {
  const list = [plugins].flat()
  if (!process.env.VITEST) return list
  for (const plugin of list) {
    const hook = plugin.configResolved
    if (typeof hook !== 'function') continue
    plugin.configResolved = function (config: ResolvedConfig) {
      return hook.call(this, Object.create(config, { isProduction: { value: true } }) as ResolvedConfig)
    }
  }
  return list
}

export default defineConfig({
  plugins: [
    vue(),
    ...shippedFormInTests(
      VueI18nPlugin({
        include: [resolve(labels, '*.json')],
        runtimeOnly: true,
        compositionOnly: true,
        fullInstall: false,
        strictMessage: true,
      }),
    ),
  ],
  resolve: {
    alias: [
      { find: /^@\/bridge(\/.*)?$/, replacement: `${bridge}$1` },
      { find: /^@labels\//, replacement: `${labels}/` },
      { find: /^@\//, replacement: `${src}/` },
    ],
  },
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        'tray-panel': resolve(__dirname, 'tray-panel.html'),
        'memory-settings': resolve(__dirname, 'memory-settings.html'),
      },
      output: {
        manualChunks(id) {
          if (/\/node_modules\/(reka-ui|@floating-ui|@internationalized|@tanstack|@vueuse|aria-hidden|defu|ohash)\//.test(id)) return 'ui'
          if (id.includes('/node_modules/')) return 'framework'
          const locale = LOCALE_BUNDLE.exec(id)
          if (locale) return `locale-${locale[1]!.toLowerCase()}`
          return undefined
        },
      },
    },
  },
  test: {
    // Files that need no DOM say so with `// @vitest-environment node`; the lighter of the DOM
    // libraries costs a fraction of the other to set up for each file.
    environment: 'happy-dom',
    setupFiles: ['src/testing/dom-setup.ts', 'src/testing/labels-once.ts'],
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // Each file runs in a fresh context of a long-lived worker: a process or thread per file
    // would load the test runner and the DOM library again for every file.
    pool: 'vmThreads',
    // Contexts side by side in one process cost far more processor time than one after another
    // (fresh memory and collection for each), and on a busy machine more wall time too: one lane
    // runs beside the main thread, which transforms the modules the lane asks for.
    maxWorkers: 1,
    minWorkers: 1,
    // The suite shares the machine with the native build and tests; time is not what it checks,
    // for a test or for the hooks around it. A test that loads views waits for their modules to be
    // transformed, which on a busy machine took more than 30 s: both are bounded by the run's
    // patience alone.
    testTimeout: PATIENCE_MS,
    hookTimeout: PATIENCE_MS,
    // Ending the worker after the last file is bounded by the same patience: on a loaded machine
    // its default 10 s ran out after every test had passed and failed the run.
    teardownTimeout: PATIENCE_MS,
  },
})
