import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { settingsDocument } from '@/services/documents'
import { acceptCommandError, knownReason } from '@/shared/command-error'
import { call } from '@/shared/contract'
import { chooseFolders, resolveStandardFolder, type StandardFolder } from '@/shared/host'
import { createLogger } from '@/shared/logger'
import {
  CURRENT_KEY as EXCLUSIONS_KEY,
  EMPTY_EXCLUSIONS,
  loadScanExclusions,
  parseExclusions,
  type ExcludedFolder,
  type ScanExclusionPreferences,
  type ScanScope,
} from '../model/scan-exclusions'
import {
  checkExclusions,
  confirmChosenFolders,
  describeExclusionChange,
  EMPTY_SCOPE,
  excludedPathsFor,
  keepResolvableFolders,
  parseStorageScope,
  rememberRecent,
  samePath,
  uniquePaths,
  type StorageScopePreferences,
} from '../model/scan-locations'
import { fetchDisks, fetchLargeFileDefaults, fetchSystemDisk } from '../api/disks'
import type { DiskInfo } from '../model/disks'

const log = createLogger('storage-scope')
const pickerLog = createLogger('folder-picker')
const scanLog = createLogger('storage-scan')

export const SCOPE_KEY = 'storageScopePreferences'
// The home first: the one place of the user's own that holds all the others.
const STANDARD_FOLDERS: readonly StandardFolder[] = ['Home', 'Downloads', 'Documents', 'Pictures', 'Videos', 'Music']

const filterDirectories = (paths: string[]) => call('filter_directory_paths', { paths })

/** A refused folder choice that the picker explains itself, or undefined for any other failure. */
export function folderChoiceProblem(error: unknown): 'unavailable' | 'tooMany' | undefined {
  const reason = knownReason(acceptCommandError(error))
  if (reason === 'folderUnavailable') return 'unavailable'
  if (reason === 'folderSelectionLimitExceeded') return 'tooMany'
  return undefined
}

export class InvalidExclusionsError extends Error {
  constructor(readonly problem: string) {
    super(`excluded folders refused: ${problem}`)
    this.name = 'InvalidExclusionsError'
  }
}

export const useStorageScopeStore = defineStore('storage-scope', () => {
  const locations = ref<StorageScopePreferences>(EMPTY_SCOPE)
  const exclusions = ref<ScanExclusionPreferences>(EMPTY_EXCLUSIONS)
  const commonFolders = ref<string[]>([])
  /** Which standard folder each common folder is, so the menu names it in the interface language. */
  const commonFolderKinds = ref<ReadonlyMap<string, StandardFolder>>(new Map())
  const busy = ref(false)
  /** Volume roots, kept unchecked on restore and never entered into the recent folders. */
  const volumeRoots = ref<string[]>([])
  const systemDisk = shallowRef<DiskInfo | undefined>(undefined)
  const disks = shallowRef<DiskInfo[]>([])
  /** Where the large-file finder looks while no folder is chosen, as the back end decides it; empty if unknown. */
  const largeFileDefaults = ref<string[]>([])
  let initialised: Promise<void> | undefined

  const analysisRoot = computed(() => locations.value.selectedPaths.analysis)
  /** The user's home as the common folders list it; undefined when it is not there. */
  const homeFolder = computed(() => commonFolders.value.find((folder) => commonFolderKinds.value.get(folder) === 'Home'))

  async function restore(volumes: readonly string[]): Promise<void> {
    volumeRoots.value = [...volumes]
    let stored: unknown
    try {
      stored = await settingsDocument.get<unknown>(SCOPE_KEY)
    } catch (error) {
      log.warn('preferences_load_failed', { error })
      return
    }
    if (stored === undefined) return
    const parsed = parseStorageScope(stored)
    if (!parsed) {
      log.warn('preferences_invalid', { key: SCOPE_KEY })
      settingsDocument.delete(SCOPE_KEY).catch((error: unknown) => log.warn('preferences_save_failed', { error }))
      return
    }
    const all = uniquePaths([
      ...(parsed.selectedPaths.analysis ? [parsed.selectedPaths.analysis] : []),
      ...parsed.selectedPaths['large-files'],
      ...parsed.selectedPaths['duplicate-files'],
      ...parsed.recentFolders,
    ])
    let present: string[] = all
    try {
      present = await keepResolvableFolders(all, volumes, filterDirectories)
    } catch (error) {
      // Unchecked locations are still better than none; the scan reports what is missing.
      log.warn('locations_check_failed', { error })
    }
    const keep = (p: string) => present.some((q) => samePath(p, q))
    const analysis = parsed.selectedPaths.analysis
    const duplicates = parsed.selectedPaths['duplicate-files'].filter(keep)
    locations.value = {
      schemaVersion: 3,
      selectedPaths: {
        analysis: analysis !== null && keep(analysis) ? analysis : null,
        'large-files': parsed.selectedPaths['large-files'].filter(keep),
        'duplicate-files': duplicates,
      },
      recentFolders: parsed.recentFolders.filter(keep),
      duplicateFileProtectedPaths: parsed.duplicateFileProtectedPaths.filter(keep),
    }
    const version = (stored as { schemaVersion?: unknown }).schemaVersion
    if (version !== 3 || all.length !== present.length) await save()
  }

  /** The standard folders that exist here; a failure leaves the list empty, never the view unusable. */
  async function resolveCommonFolders(): Promise<void> {
    try {
      const resolved = await Promise.all(STANDARD_FOLDERS.map((f) => resolveStandardFolder(f).catch(() => undefined)))
      const kinds = new Map<string, StandardFolder>()
      resolved.forEach((path, i) => {
        if (typeof path === 'string' && path !== '' && !kinds.has(path)) kinds.set(path, STANDARD_FOLDERS[i]!)
      })
      const candidates = uniquePaths(resolved.filter((p): p is string => typeof p === 'string' && p !== ''))
      commonFolders.value = await keepResolvableFolders(candidates, [], filterDirectories)
      commonFolderKinds.value = kinds
    } catch (error) {
      pickerLog.warn('common_folders_unavailable', { error })
      commonFolders.value = []
    }
  }

  /** Disks first, then the chosen scan locations; once per page, concurrent callers share it. */
  function loadLocations(): Promise<void> {
    initialised ??= (async () => {
      const [disk, list] = await Promise.all([fetchSystemDisk(), fetchDisks()])
      systemDisk.value = disk
      disks.value = list
      const volumes = list.map((d) => d.mountPoint)
      await Promise.all([restore(volumes), resolveCommonFolders(), loadExclusions(), loadLargeFileDefaults()])
    })().catch((error: unknown) => {
      initialised = undefined
      throw error
    })
    return initialised
  }

  /** An unknown default leaves the large-file finder at the system disk, never without a location. */
  async function loadLargeFileDefaults(): Promise<void> {
    try {
      largeFileDefaults.value = (await fetchLargeFileDefaults()).roots
    } catch (error) {
      log.warn('large_file_defaults_unavailable', { error })
    }
  }

  /** Reads the system disk again, after something changed how full it is. */
  async function refreshSystemDisk(): Promise<void> {
    systemDisk.value = await fetchSystemDisk()
  }

  /** Reads every disk's space again: a menu that lists disks shows how full they are now. */
  async function refreshDisks(): Promise<void> {
    try {
      const [disk, list] = await Promise.all([fetchSystemDisk(), fetchDisks()])
      systemDisk.value = disk
      disks.value = list
    } catch (error) {
      // The figures read before stay: a little old beats none.
      log.warn('disks_refresh_failed', { error })
    }
  }

  async function save(): Promise<void> {
    try {
      await settingsDocument.set(SCOPE_KEY, JSON.parse(JSON.stringify(locations.value)) as unknown)
    } catch (error) {
      log.warn('preferences_save_failed', { error })
    }
  }

  /** Makes a folder the analysis root (null: the system disk) and remembers it as recent. */
  async function chooseAnalysisRoot(path: string | null): Promise<void> {
    const current = locations.value
    locations.value = {
      ...current,
      selectedPaths: { ...current.selectedPaths, analysis: path },
      recentFolders: path === null ? current.recentFolders : rememberRecent(current.recentFolders, [path], volumeRoots.value),
    }
    await save()
  }

  /** Replaces the scan locations of a view that scans several folders; new folders become recent. */
  async function chooseScanLocations(view: 'large-files' | 'duplicate-files', paths: readonly string[]): Promise<void> {
    const current = locations.value
    const chosen = uniquePaths(paths)
    locations.value = {
      ...current,
      selectedPaths: { ...current.selectedPaths, [view]: chosen },
      recentFolders: rememberRecent(current.recentFolders, chosen, volumeRoots.value),
      // Only listed duplicate locations can be protected.
      duplicateFileProtectedPaths:
        view === 'duplicate-files'
          ? current.duplicateFileProtectedPaths.filter((p) => chosen.some((c) => samePath(c, p)))
          : current.duplicateFileProtectedPaths,
    }
    await save()
  }

  /** Marks a duplicate location protected (its files are compared, never deleted) or cleanable. */
  async function markDuplicateLocation(path: string, guarded: boolean): Promise<void> {
    const current = locations.value
    const listed = current.selectedPaths['duplicate-files'].find((p) => samePath(p, path))
    if (listed === undefined) return
    const others = current.duplicateFileProtectedPaths.filter((p) => !samePath(p, path))
    locations.value = { ...current, duplicateFileProtectedPaths: guarded ? [...others, listed] : others }
    await save()
  }

  async function forgetRecent(path: string): Promise<void> {
    locations.value = { ...locations.value, recentFolders: locations.value.recentFolders.filter((p) => !samePath(p, path)) }
    await save()
  }

  /** Folders confirmed to be reachable directories; refusals are command errors with a reason. */
  function confirmFolders(paths: readonly string[]): Promise<string[]> {
    return confirmChosenFolders(paths, filterDirectories)
  }

  /** Lets the user choose folders with the system dialog and confirms them. */
  async function pickFolders(multiple: boolean, title?: string): Promise<string[]> {
    const chosen = await chooseFolders({ multiple, title })
    if (chosen.length === 0) return []
    pickerLog.info('folders_chosen', { count: chosen.length })
    return confirmFolders(chosen)
  }

  async function loadExclusions(): Promise<void> {
    try {
      exclusions.value = await loadScanExclusions(settingsDocument, log)
    } catch (error) {
      log.warn('preferences_load_failed', { error })
    }
  }

  function excludedPaths(scope: ScanScope): string[] {
    return excludedPathsFor(exclusions.value, scope)
  }

  /** Stores the whole edited list of excluded folders, after checking it. */
  async function saveExclusions(folders: readonly ExcludedFolder[]): Promise<void> {
    const problem = checkExclusions(folders)
    const parsed = parseExclusions({ schemaVersion: 2, folders })
    if (problem || !parsed.ok) throw new InvalidExclusionsError(problem ?? (parsed.ok ? 'invalid' : parsed.reason))
    await settingsDocument.set(EXCLUSIONS_KEY, parsed.value)
    const change = describeExclusionChange(exclusions.value.folders, parsed.value.folders)
    exclusions.value = parsed.value
    scanLog.info('exclusions_updated', { changedFolders: change.changed, foldersPerScope: change.perScope })
  }

  return {
    locations,
    exclusions,
    commonFolders,
    commonFolderKinds,
    busy,
    volumeRoots,
    systemDisk,
    disks,
    largeFileDefaults,
    homeFolder,
    refreshDisks,
    analysisRoot,
    loadLocations,
    refreshSystemDisk,
    loadExclusions,
    excludedPaths,
    saveExclusions,
    chooseAnalysisRoot,
    chooseScanLocations,
    markDuplicateLocation,
    forgetRecent,
    confirmFolders,
    pickFolders,
  }
})
