import { createPinia } from 'pinia'
import { createApp, type Component } from 'vue'
import '@/styles/base.css'
import { settingsDocument } from '@/services/documents'
import { applyLanguage, i18n } from './i18n'
import { detectLanguage } from './languages'
import { validateSettings } from '@/features/settings/model/settings'
import { applyTheme } from './theme'

/**
 * Starts one of the small windows: it reads the saved language and theme (without ever
 * rewriting the record, which belongs to the main window) and mounts its root component.
 */
export async function startSecondaryPage(root: Component): Promise<void> {
  document.documentElement.dataset.skin = 'quillmere'
  let stored: unknown
  try {
    stored = await settingsDocument.get<unknown>('settings')
  } catch {
    stored = undefined
  }
  const settings = validateSettings(stored)
  applyLanguage(settings?.language ?? detectLanguage(navigator.languages ?? []))
  applyTheme(settings?.theme ?? 'system')
  createApp(root).use(createPinia()).use(i18n).mount('#app')
}
