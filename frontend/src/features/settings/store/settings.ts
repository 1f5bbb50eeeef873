import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useAppUpdateStore } from '@/features/app-update/store/app-update'
import { useNavigationStore } from '@/features/navigation/store/navigation'
import { useErrorStore } from '@/features/notifications/store/errors'
import { settingsDocument } from '@/services/documents'
import { applyLanguage } from '@/shared/i18n'
import { detectLanguage } from '@/shared/languages'
import { createLogger } from '@/shared/logger'
import { applyTheme } from '@/shared/theme'
import { defaultSettings, validateSettings, type AppSettings } from '../model/settings'

const settingsLog = createLogger('settings')

export const SETTINGS_KEY = 'settings'

export class InvalidSettingsError extends Error {
  constructor() {
    super('settings record refused')
    this.name = 'InvalidSettingsError'
  }
}

function browserLanguages(): readonly string[] {
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : []
}

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<AppSettings>(defaultSettings(detectLanguage(browserLanguages())))
  /** Bumped to ask the settings view to bring its update section, or its top, forward. */
  const settingsFocus = ref<{ section: 'update' | 'top'; serial: number }>({ section: 'top', serial: 0 })
  const aboutRequest = ref(0)

  function applyPresentation(record: AppSettings): void {
    applyLanguage(record.language)
    applyTheme(record.theme)
  }

  async function loadSettings(): Promise<void> {
    let record = defaultSettings(detectLanguage(browserLanguages()))
    try {
      const stored = await settingsDocument.get<unknown>(SETTINGS_KEY)
      if (stored !== undefined) {
        const valid = validateSettings(stored)
        if (valid) {
          record = valid
        } else {
          settingsLog.warn('saved_settings_invalid')
          settingsDocument.delete(SETTINGS_KEY).catch((error: unknown) => {
            settingsLog.warn('saved_settings_clear_failed', { error })
          })
        }
      }
    } catch (error) {
      // The stored value stays untouched: it may be readable next time.
      settingsLog.warn('saved_settings_load_failed', { error })
    }
    settings.value = record
    applyPresentation(record)
  }

  /**
   * Replaces the settings record; the interface follows at once, the write happens in order. A
   * write that fails takes the change back: the page then shows the record the settings file
   * holds (with whatever later change did reach it), and says the settings were not saved.
   */
  async function saveSettings(next: AppSettings): Promise<void> {
    const valid = validateSettings(next)
    if (!valid) throw new InvalidSettingsError()
    const previous = settings.value
    settings.value = valid
    applyPresentation(valid)
    try {
      await settingsDocument.set(SETTINGS_KEY, { ...valid })
    } catch (error) {
      settingsLog.error('saved_settings_save_failed', { error })
      let kept = previous
      try {
        const stored = await settingsDocument.get<unknown>(SETTINGS_KEY)
        kept = stored === undefined ? defaultSettings(detectLanguage(browserLanguages())) : (validateSettings(stored) ?? previous)
      } catch {
        // The file cannot be read either: the record in force before this change stands.
      }
      settings.value = kept
      applyPresentation(kept)
      useErrorStore().reportError(error)
      throw error
    }
  }

  function focus(section: 'update' | 'top'): void {
    settingsFocus.value = { section, serial: settingsFocus.value.serial + 1 }
  }

  /** Run each time the view is shown: an unread update notice brings its section forward. */
  function shown(): void {
    if (useAppUpdateStore().unread) focus('update')
  }

  /** Opens settings with the About dialog; checks for updates when nothing is known yet. */
  async function openAbout(): Promise<void> {
    if (await useNavigationStore().navigate('settings')) focus('top')
    aboutRequest.value += 1
    const update = useAppUpdateStore()
    if (!update.updateKnown && update.updaterIdle) {
      update.checkForUpdate({ refresh: false }).catch((error: unknown) => useErrorStore().reportError(error))
    }
  }

  return { settings, settingsFocus, aboutRequest, loadSettings, saveSettings, shown, openAbout }
})
