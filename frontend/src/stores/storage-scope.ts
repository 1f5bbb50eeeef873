import { defineStore } from 'pinia'
import { ref } from 'vue'
import { settingsDocument } from '@/services/documents'
import { createLogger } from '@/shared/logger'
import { EMPTY_EXCLUSIONS, loadScanExclusions, type ScanExclusionPreferences } from '@/shared/scan-exclusions'

const log = createLogger('storage-scope')

export const useStorageScopeStore = defineStore('storage-scope', () => {
  const locations = ref<unknown>(undefined)
  const exclusions = ref<ScanExclusionPreferences>(EMPTY_EXCLUSIONS)
  const busy = ref(false)

  async function loadLocations(): Promise<void> {
    try {
      locations.value = await settingsDocument.get<unknown>('storageScopePreferences')
    } catch (error) {
      log.warn('scope_preferences_load_failed', { error })
    }
  }

  async function loadExclusions(): Promise<void> {
    try {
      exclusions.value = await loadScanExclusions(settingsDocument, log)
    } catch (error) {
      log.warn('preferences_load_failed', { error })
    }
  }

  return { locations, exclusions, busy, loadLocations, loadExclusions }
})
