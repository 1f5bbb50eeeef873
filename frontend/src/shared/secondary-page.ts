import { createPinia } from 'pinia'
import { createApp, type Component } from 'vue'
import '@/styles/base.css'
import { settingsDocument } from '@/services/documents'
import { applyLanguage, i18n } from './i18n'
import { detectLanguage } from './languages'
import { validateSettings } from '@/features/settings/model/settings'
import { applyTheme } from './theme'

/**
 * Applies the saved language and theme, read afresh (without ever rewriting the record, which
 * belongs to the main window).
 */
export async function applyStoredAppearance(): Promise<void> {
  let stored: unknown
  try {
    stored = await settingsDocument.get<unknown>('settings')
  } catch {
    stored = undefined
  }
  const settings = validateSettings(stored)
  applyLanguage(settings?.language ?? detectLanguage(navigator.languages ?? []))
  applyTheme(settings?.theme ?? 'system')
}

/**
 * Starts one of the small windows with the saved language and theme and mounts its root
 * component. The windows live on hidden while the main window changes the settings, so each
 * time one gains the focus it reads them again.
 */
export async function startSecondaryPage(root: Component): Promise<void> {
  document.documentElement.dataset.skin = 'quillmere'
  await applyStoredAppearance()
  window.addEventListener('focus', () => void applyStoredAppearance())
  createApp(root).use(createPinia()).use(i18n).mount('#app')
}
