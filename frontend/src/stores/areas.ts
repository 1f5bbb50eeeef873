// State containers of the areas whose views arrive in later releases. Each already exists so the
// shell can show its running-work indicator; the areas extend their own container.
import { defineStore } from 'pinia'
import { ref } from 'vue'

function areaStore<Id extends string>(id: Id) {
  return defineStore(id, () => {
    const busy = ref(false)
    return { busy }
  })
}

export const useAiStore = areaStore('ai')
export const useApplicationsStore = areaStore('applications')
export const useCleanupStore = areaStore('cleanup')
export const useCustomCleanupStore = areaStore('custom-cleanup')
export const useDuplicateFilesStore = areaStore('duplicate-files')
export const useLargeFilesStore = areaStore('large-files')
export const usePrivacyStore = areaStore('privacy')
export const useStartupStore = areaStore('startup')
export const useSystemSettingsStore = areaStore('system-settings')
export const useSystemMaintenanceStore = areaStore('system-maintenance')
export const useStorageScanPreferencesStore = areaStore('storage-scan-preferences')
export const useResidentSettingsStore = areaStore('resident-settings')
export const useMemoryReleaseStore = areaStore('memory-release')
export const useTrayPanelStore = areaStore('tray-panel')

export { useAnalysisStore } from './analysis'
