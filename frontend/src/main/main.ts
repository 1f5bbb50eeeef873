import { createPinia } from 'pinia'
import { createApp } from 'vue'
import '@/styles/base.css'
import { mainWindow } from '@/shared/host'
import { i18n } from '@/shared/i18n'
import { useNavigationStore } from '@/features/navigation/store/navigation'
import { useSettingsStore } from '@/features/settings/store/settings'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import App from './App.vue'
import { registerViewBundles, registerViewData } from './views'

document.documentElement.dataset.skin = 'quillmere'
// The window has no system frame: pressing on a drag region (the start-up screen included,
// which is there before anything mounts) moves the window.
document.addEventListener('mousedown', (event) => {
  const target = event.target instanceof Element ? event.target : null
  if (event.button !== 0 || event.detail > 1 || !target?.closest('[data-window-drag-region]')) return
  if (target.closest('button, a, input, select, textarea, [role="button"]')) return
  mainWindow.startDragging().catch(() => undefined)
})

const application = createApp(App)
application.use(createPinia()).use(i18n)

registerViewBundles()
registerViewData()

async function start(): Promise<void> {
  // The first paint must already have the right language and theme.
  await Promise.all([
    useSettingsStore().loadSettings(),
    useNavigationStore().loadPlatform(),
    useStorageScopeStore().loadExclusions(),
  ])
  application.mount('#app')
}

void start()
