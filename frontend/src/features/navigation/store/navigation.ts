import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { settingsDocument } from '@/services/documents'
import { osPlatform } from '@/shared/host'
import { acceptCommandError, knownReason, type ErrorCode, type ErrorReason } from '@/shared/command-error'
import { call } from '@/shared/contract'
import { applyLanguage } from '@/shared/i18n'
import { detectLanguage } from '@/shared/languages'
import { createLogger } from '@/shared/logger'
import { defaultSettings, validateSettings, type AppSettings } from '@/shared/settings'
import { applyTheme } from '@/shared/theme'
import { DEFAULT_VIEW, isViewOffered, VIEWS_NEEDING_LOCATIONS, type ViewId } from '@/shared/views'
import { useAppUpdateStore } from './app-update'
import { useHistoryStore } from './history'
import { useStorageScopeStore } from './storage-scope'

const shellLog = createLogger('application-shell')
const settingsLog = createLogger('settings')

export const SETTINGS_KEY = 'settings'

export type NotificationKind = 'success' | 'info' | 'warning' | 'error'
export interface Notification {
  id: number
  kind: NotificationKind
  title: string
  message?: string
}
export const MAX_NOTIFICATIONS = 4

export class InvalidSettingsError extends Error {
  constructor() {
    super('settings record refused')
    this.name = 'InvalidSettingsError'
  }
}

function browserLanguages(): readonly string[] {
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : []
}

export const useAppStore = defineStore('app', () => {
  const currentView = ref<ViewId>(DEFAULT_VIEW)
  // The platform the host presents (this machine's, unless it was started as another one):
  // views that act on facilities a platform lacks are not offered there.
  const platform = ref('linux')
  const systemDisk = shallowRef<unknown>(undefined)
  const disks = shallowRef<unknown[]>([])
  const settings = ref<AppSettings>(defaultSettings(detectLanguage(browserLanguages())))
  const errorCode = ref<ErrorCode | undefined>(undefined)
  const errorReason = ref<ErrorReason | undefined>(undefined)
  /** Bumped on every new error, so a dismissal can tell whether it still refers to the shown one. */
  const errorSerial = ref(0)
  const hasError = ref(false)
  /** Bumped to ask the settings view to bring its update section, or its top, forward. */
  const settingsFocus = ref<{ section: 'update' | 'top'; serial: number }>({ section: 'top', serial: 0 })
  const aboutRequest = ref(0)
  const notifications = ref<Notification[]>([])

  let viewLoader: (view: ViewId) => Promise<unknown> = () => Promise.resolve()
  let navigationNumber = 0
  let locationsLoaded: Promise<void> | undefined
  let nextNotification = 1

  function applyPresentation(record: AppSettings): void {
    applyLanguage(record.language)
    applyTheme(record.theme)
  }

  async function loadSettings(): Promise<void> {
    const defaults = defaultSettings(detectLanguage(browserLanguages()))
    let record = defaults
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

  async function loadPlatform(): Promise<void> {
    try {
      platform.value = await osPlatform()
    } catch (error) {
      // This machine's platform stays in force.
      shellLog.warn('platform_read_failed', { error })
    }
  }

  /** Replaces the settings record; the interface follows at once, the write happens in order. */
  async function saveSettings(next: AppSettings): Promise<void> {
    const valid = validateSettings(next)
    if (!valid) throw new InvalidSettingsError()
    settings.value = valid
    applyPresentation(valid)
    try {
      await settingsDocument.set(SETTINGS_KEY, { ...valid })
    } catch (error) {
      settingsLog.error('saved_settings_save_failed', { error })
      reportError(error)
      throw error
    }
  }

  function reportError(failure: unknown): void {
    const commandError = acceptCommandError(failure)
    const code: ErrorCode = commandError?.code ?? 'operationFailed'
    errorCode.value = code
    errorReason.value = knownReason(commandError)
    errorSerial.value += 1
    hasError.value = true
    if (code === 'operationBusy') {
      shellLog.info('operation_deferred', { code, reason: errorReason.value })
      return
    }
    const diagnostic = commandError
      ? JSON.stringify(commandError)
      : failure instanceof Error
        ? failure.message
        : String(failure)
    shellLog.error('operation_failed', { code, diagnostic })
  }

  function clearError(serial?: number): void {
    if (serial !== undefined && serial !== errorSerial.value) return
    errorCode.value = undefined
    errorReason.value = undefined
    hasError.value = false
  }

  function notify(kind: NotificationKind, title: string, message?: string): void {
    const entry = { id: nextNotification++, kind, title, message }
    notifications.value = [...notifications.value, entry].slice(-MAX_NOTIFICATIONS)
  }

  function dismissNotification(id: number): void {
    notifications.value = notifications.value.filter((n) => n.id !== id)
  }

  function setViewLoader(loader: (view: ViewId) => Promise<unknown>): void {
    viewLoader = loader
  }

  /** Disks first, then the chosen scan locations; once per page life. */
  function loadLocations(): Promise<void> {
    locationsLoaded ??= (async () => {
      const [disk, list] = await Promise.all([call('get_system_disk'), call('list_disks')])
      systemDisk.value = disk
      disks.value = Array.isArray(list) ? list : []
      await useStorageScopeStore().loadLocations()
    })().catch((error: unknown) => {
      locationsLoaded = undefined
      throw error
    })
    return locationsLoaded
  }

  function loadViewData(view: ViewId): Promise<void> {
    if (view === 'history') return useHistoryStore().ensureLoaded()
    if (VIEWS_NEEDING_LOCATIONS.includes(view)) return loadLocations()
    return Promise.resolve()
  }

  /** Shows a view once its bundle and its data are there, unless a newer navigation began. */
  async function navigate(requested: ViewId): Promise<boolean> {
    const view = isViewOffered(requested, platform.value) ? requested : DEFAULT_VIEW
    const number = ++navigationNumber
    try {
      await Promise.all([viewLoader(view), loadViewData(view)])
    } catch (error) {
      reportError(error)
      return false
    }
    if (number !== navigationNumber) return false
    currentView.value = view
    clearError()
    const update = useAppUpdateStore()
    if (view === 'settings' && update.unread) {
      settingsFocus.value = { section: 'update', serial: settingsFocus.value.serial + 1 }
    }
    return true
  }

  /** Opens settings with the About dialog; checks for updates when nothing is known yet. */
  async function openAbout(): Promise<void> {
    if (await navigate('settings')) {
      settingsFocus.value = { section: 'top', serial: settingsFocus.value.serial + 1 }
    }
    aboutRequest.value += 1
    const update = useAppUpdateStore()
    if (!update.updateKnown && update.updaterIdle) {
      update.checkForUpdate().catch(reportError)
    }
  }

  return {
    currentView,
    platform,
    systemDisk,
    disks,
    settings,
    errorCode,
    errorReason,
    errorSerial,
    hasError,
    settingsFocus,
    aboutRequest,
    notifications,
    loadSettings,
    loadPlatform,
    saveSettings,
    reportError,
    clearError,
    notify,
    dismissNotification,
    setViewLoader,
    loadLocations,
    navigate,
    openAbout,
  }
})
