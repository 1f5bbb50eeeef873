// The tray panel's memory release: the release preferences as the monitor last sent them,
// whether a release can free anything here, the release itself with its result shown for a
// moment, and the applications the user keeps out of it.
import { computed, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { call, type MemoryApplication, type MemoryReleaseResult, type ReleasePreferences } from '@/shared/contract'
import { formatSize } from '@/shared/format'
import { createLogger } from '@/shared/logger'
import { automaticSummary, newerPreferences, releaseText, samePath } from './memory-release'

/** How long a release's result replaces the button's label. */
export const RESULT_SHOWN_MS = 3_000

const logger = createLogger('monitoring')

/**
 * `totalBytes` is the memory the reading counts, for the share a release freed; `refresh` reads
 * the monitor again after a release.
 */
export function useMemoryRelease(totalBytes: () => number, refresh: () => Promise<void>) {
  const { t } = useI18n()
  const preferences = ref<ReleasePreferences | null>(null)
  const preferencesFailed = ref(false)
  const releasing = ref(false)
  /** Whether a release can free anything here; known before the button is pressed, null until asked. */
  const supported = ref<boolean | null>(null)
  const result = ref<MemoryReleaseResult | null>(null)
  let resultTimer: ReturnType<typeof setTimeout> | undefined

  const shownResult = computed(() => (result.value ? releaseText(result.value, totalBytes(), formatSize) : null))
  const summary = computed(() =>
    preferences.value
      ? automaticSummary(preferences.value)
          .map(([key, args]) => t(key, args ?? {}))
          .join(' · ')
      : '',
  )

  /** Takes preferences the monitor sent, unless the held copy is newer. */
  function takePreferences(received: ReleasePreferences) {
    if (newerPreferences(preferences.value, received)) preferences.value = received
  }

  async function loadPreferences() {
    try {
      takePreferences(await call('memory_release_preferences'))
      preferencesFailed.value = false
    } catch (error) {
      logger.warn('memory_preferences_load_failed', { error: String(error) })
      preferencesFailed.value = true
    }
  }

  async function loadSupport() {
    try {
      supported.value = await call('memory_release_supported')
    } catch (error) {
      logger.warn('memory_release_support_unknown', { error: String(error) })
    }
  }

  async function release() {
    if (releasing.value || supported.value === false) return
    releasing.value = true
    clearTimeout(resultTimer)
    try {
      const answer = await call('monitoring_release_memory')
      if (answer.schemaVersion !== 1) logger.warn('memory_release_request_failed', { schemaVersion: answer.schemaVersion })
      result.value = answer
    } catch (error) {
      logger.warn('memory_release_request_failed', { error: String(error) })
      result.value = { schemaVersion: 1, status: 'failed', observedReductionBytes: null }
    } finally {
      releasing.value = false
    }
    await refresh()
    resultTimer = setTimeout(() => (result.value = null), RESULT_SHOWN_MS)
  }

  /** A result stays until the panel is shown again, unless a release is still on its way. */
  function forgetResult() {
    if (!releasing.value) result.value = null
  }

  function excluded(app: MemoryApplication): boolean {
    return !!app.iconPath && !!preferences.value?.exclusions.some((entry) => samePath(entry.path, app.iconPath!))
  }

  /** Keeps the application out of releases, or lets it in again; the list is keyed by its program file. */
  async function toggleExclusion(app: MemoryApplication) {
    if (!preferences.value || !app.iconPath) return
    const path = app.iconPath
    const exclusions = preferences.value.exclusions.filter((entry) => !samePath(entry.path, path))
    if (exclusions.length === preferences.value.exclusions.length) exclusions.push({ name: app.name, path })
    try {
      preferences.value = await call('memory_release_save_preferences', {
        preferences: { ...preferences.value, exclusions },
      })
    } catch (error) {
      logger.warn('memory_preferences_save_failed', { error: String(error) })
      await loadPreferences()
    }
  }

  function dispose() {
    clearTimeout(resultTimer)
  }

  return {
    preferences,
    preferencesFailed,
    releasing,
    supported,
    shownResult,
    summary,
    takePreferences,
    loadPreferences,
    loadSupport,
    release,
    forgetResult,
    excluded,
    toggleExclusion,
    dispose,
  }
}

export type MemoryRelease = ReturnType<typeof useMemoryRelease>
