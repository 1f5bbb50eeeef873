import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { acceptCommandError } from '@/shared/command-error'
import { call, EVENTS, listen, type ScanProgress } from '@/shared/contract'
import type { DuplicateFileGroup, DuplicateFileScanResult, DuplicateScanLocationInput } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useSettingsStore } from '@/features/settings/store/settings'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { exhaustedGroups, mergeGroups, smartSelect, withoutRemoved } from '../model/duplicates-model'

const log = createLogger('duplicate-files')
const PAGE_LIMIT = 40

function isCancellation(error: unknown): boolean {
  return acceptCommandError(error)?.code === 'operationCancelled'
}

export const useDuplicatesStore = defineStore('duplicate-files', () => {
  const locations = ref<DuplicateScanLocationInput[]>([])
  const scanning = ref(false)
  const deleting = ref(false)
  const progress = shallowRef<ScanProgress | undefined>(undefined)
  const result = shallowRef<DuplicateFileScanResult | undefined>(undefined)
  const groups = shallowRef<DuplicateFileGroup[]>([])
  const nextOffset = ref<number | null>(null)
  const selected = ref<Set<string>>(new Set())
  let operationId: number | undefined
  let lastSequence = 0

  const selectedCount = computed(() => selected.value.size)
  const selectedBytes = computed(() => {
    let total = 0
    for (const g of groups.value) for (const e of g.entries) if (selected.value.has(e.entryKey)) total += e.allocatedBytes
    return total
  })
  const exhausted = computed(() => exhaustedGroups(groups.value, selected.value))

  function addLocation(path: string): void {
    const trimmed = path.trim()
    if (trimmed === '' || locations.value.some((l) => l.path === trimmed)) return
    locations.value = [...locations.value, { path: trimmed, mode: 'cleanable' }]
  }
  function removeLocation(path: string): void {
    locations.value = locations.value.filter((l) => l.path !== path)
  }
  function toggleProtected(path: string): void {
    locations.value = locations.value.map((l) =>
      l.path === path ? { ...l, mode: l.mode === 'protected' ? 'cleanable' : 'protected' } : l,
    )
  }
  function restoreLocations(): void {
    if (locations.value.length > 0) return
    const scope = useStorageScopeStore()
    const prefs = scope.locations
    const guarded = new Set(prefs.duplicateFileProtectedPaths)
    locations.value = prefs.selectedPaths['duplicate-files'].map((path) => ({
      path,
      mode: guarded.has(path) ? 'protected' : 'cleanable',
    }))
  }

  async function scan(): Promise<void> {
    if (scanning.value || deleting.value || locations.value.length === 0) return
    scanning.value = true
    progress.value = undefined
    result.value = undefined
    groups.value = []
    selected.value = new Set()
    nextOffset.value = null
    operationId = undefined
    lastSequence = 0
    const unlisten: (() => void)[] = []
    try {
      const scope = useStorageScopeStore()
      await scope.loadExclusions()
      const excludedPaths = scope.excludedPaths('duplicateFiles')
      unlisten.push(
        await listen(EVENTS.duplicateFilesProgress, (event) => {
          if (operationId === undefined || event.payload.operationId === operationId) progress.value = event.payload
        }),
        await listen(EVENTS.duplicateFilesGroups, (event) => {
          const batch = event.payload
          operationId ??= batch.operationId
          if (batch.operationId !== operationId || batch.sequence <= lastSequence || result.value) return
          lastSequence = batch.sequence
          groups.value = mergeGroups(groups.value, batch.groups)
        }),
      )
      log.info('scan_requested', { roots: locations.value.slice(0, 8).map((l) => l.path) })
      const answer = await call('find_duplicate_files', {
        locations: locations.value,
        minimumBytes: useSettingsStore().settings.duplicateFileMinimumBytes,
        excludedPaths,
      })
      result.value = answer
      groups.value = mergeGroups(answer.groups, groups.value.filter((g) => answer.groups.some((a) => a.hash === g.hash)))
      nextOffset.value = answer.truncated ? answer.groups.length : null
    } catch (error) {
      if (!isCancellation(error)) {
        log.error('operation_failed', { operation: 'find_duplicate_files', error })
        useErrorStore().reportError(error)
      }
    } finally {
      for (const stop of unlisten) stop()
      scanning.value = false
      progress.value = undefined
    }
  }

  async function loadMore(): Promise<void> {
    const current = result.value
    if (!current || nextOffset.value === null) return
    try {
      const page = await call('get_duplicate_file_groups', {
        scanId: current.scanId,
        offset: nextOffset.value,
        limit: PAGE_LIMIT,
      })
      if (page.scanId !== current.scanId) return
      groups.value = mergeGroups(groups.value, page.groups)
      nextOffset.value = page.nextOffset ?? null
    } catch (error) {
      nextOffset.value = null
      useErrorStore().reportError(error)
    }
  }

  async function cancel(): Promise<void> {
    await call('cancel_duplicate_files')
  }

  function toggle(entryKey: string): void {
    const next = new Set(selected.value)
    if (next.has(entryKey)) next.delete(entryKey)
    else next.add(entryKey)
    selected.value = next
  }
  function selectByKeeperRule(): void {
    selected.value = smartSelect(groups.value, useSettingsStore().settings.duplicateKeeperRule)
  }

  async function deleteSelected(): Promise<{ removed: number; failed: number } | undefined> {
    const current = result.value
    if (!current || selected.value.size === 0 || exhausted.value > 0 || deleting.value) return undefined
    deleting.value = true
    try {
      // Each copy goes back with its key: its shown path alone may stand for two files.
      const chosen = groups.value.flatMap((g) => g.entries.filter((e) => selected.value.has(e.entryKey)))
      const candidates = chosen.map((e) => ({ path: e.path, expectedBytes: e.bytes, expectedModifiedAtMs: e.modifiedAtMs }))
      const entryKeys = chosen.map((e) => e.entryKey)
      const answer = await call('delete_duplicate_files_permanently', { scanId: current.scanId, candidates, entryKeys })
      const before = groups.value.length
      groups.value = withoutRemoved(groups.value, answer.removedKeys)
      result.value = { ...current, totalGroupCount: Math.max(0, current.totalGroupCount - (before - groups.value.length)) }
      selected.value = new Set()
      return { removed: answer.removedPaths.length, failed: answer.failed.length }
    } catch (error) {
      log.error('operation_failed', { operation: 'delete_duplicate_files_permanently', error })
      useErrorStore().reportError(error)
      return undefined
    } finally {
      deleting.value = false
    }
  }

  return {
    locations,
    scanning,
    deleting,
    progress,
    result,
    groups,
    nextOffset,
    selected,
    selectedCount,
    selectedBytes,
    exhausted,
    addLocation,
    removeLocation,
    toggleProtected,
    restoreLocations,
    scan,
    loadMore,
    cancel,
    toggle,
    selectByKeeperRule,
    deleteSelected,
  }
})
