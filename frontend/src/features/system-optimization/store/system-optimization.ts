import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call, type SystemSettingChangeSelectionItemInput, type SystemSettingsCatalog, type SystemSettingsChangeResult } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { useHistoryStore } from '@/features/history/store/history'
import { changeList, desiredForMode, restoreList, type OptimizationMode } from '../model/optimization-model'

const log = createLogger('system-optimization')

const sameSet = (a: ReadonlySet<string>, b: ReadonlySet<string>) => a.size === b.size && [...a].every((id) => b.has(id))

export const useSystemOptimizationStore = defineStore('system-optimization', () => {
  const catalog = shallowRef<SystemSettingsCatalog | undefined>(undefined)
  const mode = ref<OptimizationMode>('unchanged')
  const desired = ref<Set<string>>(new Set())
  const scanning = ref(false)
  const applying = ref(false)
  // The last scan failed; a cancelled one is not a failure.
  const scanFailed = ref(false)
  const lastResult = shallowRef<SystemSettingsChangeResult | undefined>(undefined)
  let loaded: Promise<void> | undefined

  const busy = computed(() => scanning.value || applying.value)
  const changes = computed<SystemSettingChangeSelectionItemInput[]>(() =>
    catalog.value ? changeList(catalog.value, desired.value) : [],
  )

  async function scan(): Promise<void> {
    if (busy.value) return
    scanning.value = true
    try {
      catalog.value = await call('scan_system_settings')
      scanFailed.value = false
      if (mode.value === 'manual') mode.value = 'unchanged'
      desired.value = desiredForMode(catalog.value, mode.value)
    } catch (error) {
      if ((error as { code?: string } | null)?.code !== 'operationCancelled') scanFailed.value = true
      throw error
    } finally {
      scanning.value = false
    }
  }

  function ensureLoaded(): Promise<void> {
    loaded ??= scan().catch((error: unknown) => {
      loaded = undefined
      throw error
    })
    return loaded
  }

  function chooseMode(next: OptimizationMode): void {
    mode.value = next
    if (catalog.value) desired.value = desiredForMode(catalog.value, next)
  }

  function toggle(settingId: string, wanted: boolean): void {
    const next = new Set(desired.value)
    if (wanted) next.add(settingId)
    else next.delete(settingId)
    desired.value = next
    mode.value = 'manual'
  }

  async function run(items: SystemSettingChangeSelectionItemInput[]): Promise<SystemSettingsChangeResult | undefined> {
    if (!catalog.value || items.length === 0 || busy.value) return undefined
    applying.value = true
    try {
      const plan = await call('prepare_system_settings_change', { selection: { scanId: catalog.value.scanId, items } })
      if (plan.items.length === 0) return undefined
      const result = await call('execute_system_settings_change', { planId: plan.planId })
      lastResult.value = result
      if (result.catalog) {
        const wanted = new Set(desired.value)
        catalog.value = result.catalog
        if (mode.value === 'manual') {
          // Optimized settings stay wanted; a failed one stays as the user asked.
          const failed = new Set(result.items.filter((i) => i.status === 'failed').map((i) => i.settingId))
          desired.value = new Set(
            result.catalog.items
              .filter((i) => (failed.has(i.settingId) ? wanted.has(i.settingId) : i.status === 'optimized'))
              .map((i) => i.settingId),
          )
        } else {
          desired.value = desiredForMode(result.catalog, mode.value)
        }
      }
      useHistoryStore().reloadSilently()
      log.info('settings_change_finished', { changed: result.changedCount, failed: result.failedCount })
      return result
    } finally {
      applying.value = false
    }
  }

  /** The user vouches for a recorded original the program could not; it is then offered to Restore. */
  async function confirmOriginal(settingId: string): Promise<void> {
    if (!catalog.value || busy.value) return
    applying.value = true
    try {
      catalog.value = await call('confirm_system_settings_recovery', { settingId })
      if (mode.value !== 'manual') desired.value = desiredForMode(catalog.value, mode.value)
      log.info('recorded_original_confirmed', { settingId })
    } finally {
      applying.value = false
    }
  }

  function apply(): Promise<SystemSettingsChangeResult | undefined> {
    return run(changes.value)
  }

  async function restore(): Promise<SystemSettingsChangeResult | undefined> {
    if (!catalog.value) return undefined
    const items = restoreList(catalog.value)
    const restoring = new Set(items.map((i) => i.settingId))
    const chosen = { mode: mode.value, desired: desired.value }
    desired.value = new Set(
      catalog.value.items.filter((i) => i.status === 'optimized' && !restoring.has(i.settingId)).map((i) => i.settingId),
    )
    mode.value = 'manual'
    let result: SystemSettingsChangeResult | undefined
    try {
      result = await run(items)
    } finally {
      if (!result?.catalog) {
        // Nothing is known to have changed: the user's own choice stands, not an empty custom one.
        mode.value = chosen.mode
        desired.value = chosen.desired
      } else if (catalog.value && mode.value === 'manual' && sameSet(desired.value, desiredForMode(catalog.value, 'unchanged'))) {
        // What is left wanted after a restore is what the settings are now: no custom choice was
        // made, so the preset that keeps things as they are is the one shown.
        mode.value = 'unchanged'
      }
    }
    return result
  }

  return { catalog, mode, desired, scanning, applying, scanFailed, busy, changes, lastResult, scan, ensureLoaded, chooseMode, toggle, apply, restore, confirmOriginal }
})
