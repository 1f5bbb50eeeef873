import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useAppUpdateStore } from '@/features/app-update/store/app-update'
import { useNavigationStore } from '@/features/navigation/store/navigation'
import { useErrorStore } from '@/features/notifications/store/errors'
import { settingsDocument } from '@/services/documents'
import { SETTINGS_DOCUMENT } from '@/shared/documents'
import { listenToStoreChanges } from '@/shared/host'
import { applyLanguage } from '@/shared/i18n'
import { detectLanguage } from '@/shared/languages'
import { createLogger } from '@/shared/logger'
import { applyTheme } from '@/shared/theme'
import { defaultSettings, SETTINGS_KEYS, validateSettings, type AppSettings } from '../model/settings'

const settingsLog = createLogger('settings')

/** Whether a changed document is the settings file: changes name it by its full path. */
const isSettingsDocument = (path: string) => path === SETTINGS_DOCUMENT || path.endsWith(`/${SETTINGS_DOCUMENT}`)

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
    void followStoredSettings()
  }

  /** Saves not yet answered; a record another page saved is shown only once this page's are done. */
  let savesPending = 0
  let saveSerial = 0

  /** Shows a record the settings file now holds, when it is one this build accepts. */
  function showStored(stored: unknown): void {
    const valid = validateSettings(stored)
    if (!valid) return
    const shown = settings.value
    if (SETTINGS_KEYS.every((key) => shown[key] === valid[key])) return
    settings.value = valid
    applyPresentation(valid)
  }

  /**
   * Changes the settings record; the interface follows at once, the write happens in order. Only
   * the members this change sets are written, so a change another page made to the others stays:
   * a page's whole copy would put back its stale values over it. A write that fails takes the
   * change back: the page then shows the record the settings file holds (with whatever later
   * change did reach it), and says the settings were not saved.
   */
  async function saveSettings(next: AppSettings): Promise<void> {
    const valid = validateSettings(next)
    if (!valid) throw new InvalidSettingsError()
    const previous = settings.value
    const changed = Object.fromEntries(SETTINGS_KEYS.filter((key) => valid[key] !== previous[key]).map((key) => [key, valid[key]]))
    settings.value = valid
    applyPresentation(valid)
    const serial = ++saveSerial
    savesPending += 1
    try {
      let stored = await settingsDocument.merge(SETTINGS_KEY, changed)
      // Nothing (or a record this build refuses) was stored before: the members left out are
      // this page's, so the file holds a whole record.
      if (!validateSettings(stored)) stored = await settingsDocument.merge(SETTINGS_KEY, { ...valid })
      // The file's record, with what other pages changed meanwhile; a later change of this page
      // shows its own answer instead.
      if (serial === saveSerial) showStored(stored)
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
    } finally {
      savesPending -= 1
    }
  }

  let following: Promise<() => void> | undefined
  /**
   * Shows the settings another page saves, as they are saved. While this page's own change is on
   * its way, its answer brings the other page's changes along instead.
   */
  function followStoredSettings(): Promise<() => void> {
    following ??= listenToStoreChanges((change) => {
      if (change.key !== SETTINGS_KEY || !change.exists || !isSettingsDocument(change.path)) return
      if (savesPending > 0) return
      showStored(change.value)
    }).catch((error: unknown) => {
      following = undefined
      settingsLog.warn('settings_changes_unfollowed', { error })
      return () => undefined
    })
    return following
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

  return { settings, settingsFocus, aboutRequest, loadSettings, saveSettings, followStoredSettings, shown, openAbout }
})
