import { createPinia } from 'pinia'
import { createApp } from 'vue'
import '@/styles/base.css'
import { i18n } from '@/shared/i18n'
import { useAppStore } from '@/stores/app'
import { useStorageScopeStore } from '@/stores/storage-scope'
import App from './App.vue'
import { VIEW_LOADERS } from './views'

document.documentElement.dataset.skin = 'quillmere'

const application = createApp(App)
application.use(createPinia()).use(i18n)

const app = useAppStore()
const scope = useStorageScopeStore()
app.setViewLoader((view) => VIEW_LOADERS[view]())

async function start(): Promise<void> {
  // The first paint must already have the right language and theme.
  await Promise.all([app.loadSettings(), scope.loadExclusions()])
  application.mount('#app')
}

void start()
