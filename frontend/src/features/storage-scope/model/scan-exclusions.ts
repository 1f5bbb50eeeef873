import type { SerialDocument } from '@/shared/documents'
import type { Logger } from '@/shared/logger'

export const SCAN_SCOPES = ['cleanup', 'largeFiles', 'duplicateFiles', 'analysis'] as const
export type ScanScope = (typeof SCAN_SCOPES)[number]
export const MAX_EXCLUDED_FOLDERS = 50

export interface ExcludedFolder {
  path: string
  scopes: ScanScope[]
}

export interface ScanExclusionPreferences {
  schemaVersion: 2
  folders: ExcludedFolder[]
}

export const EMPTY_EXCLUSIONS: ScanExclusionPreferences = { schemaVersion: 2, folders: [] }

export const CURRENT_KEY = 'scanExclusionPreferences'
export const LEGACY_STORAGE_SCAN_KEY = 'storageScanPreferences'
export const LEGACY_LARGE_FILE_KEY = 'largeFilePreferences'

export type RefusalReason = 'schemaVersionMismatch' | 'foldersInvalid'
type Parsed<T> = { ok: true; value: T } | { ok: false; reason: RefusalReason }

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function parseExclusions(value: unknown): Parsed<ScanExclusionPreferences> {
  if (!isRecord(value) || value.schemaVersion !== 2) return { ok: false, reason: 'schemaVersionMismatch' }
  const { folders } = value
  if (!Array.isArray(folders) || folders.length > MAX_EXCLUDED_FOLDERS) return { ok: false, reason: 'foldersInvalid' }
  const parsed: ExcludedFolder[] = []
  for (const folder of folders) {
    if (!isRecord(folder) || typeof folder.path !== 'string' || folder.path.trim() === '') {
      return { ok: false, reason: 'foldersInvalid' }
    }
    const scopes = folder.scopes
    if (
      !Array.isArray(scopes) ||
      scopes.length === 0 ||
      !scopes.every((s) => (SCAN_SCOPES as readonly unknown[]).includes(s))
    ) {
      return { ok: false, reason: 'foldersInvalid' }
    }
    parsed.push({ path: folder.path, scopes: SCAN_SCOPES.filter((s) => scopes.includes(s)) })
  }
  return { ok: true, value: { schemaVersion: 2, folders: parsed } }
}

function legacyFolders(value: unknown, requireSchema: boolean): Parsed<string[]> {
  if (!isRecord(value) || (requireSchema && value.schemaVersion !== 1)) {
    return { ok: false, reason: 'schemaVersionMismatch' }
  }
  const folders = value.excludedFolders ?? []
  if (!Array.isArray(folders) || !folders.every((f) => typeof f === 'string' && f.trim() !== '')) {
    return { ok: false, reason: 'foldersInvalid' }
  }
  return { ok: true, value: folders as string[] }
}

/** Adds folders with scopes to a preference set, merging scopes of a path already listed. */
function addFolders(into: ExcludedFolder[], paths: readonly string[], scopes: readonly ScanScope[]): void {
  for (const path of paths) {
    const existing = into.find((f) => f.path === path)
    if (existing) {
      existing.scopes = SCAN_SCOPES.filter((s) => existing.scopes.includes(s) || scopes.includes(s))
    } else {
      into.push({ path, scopes: [...scopes] })
    }
  }
}

/** Folds the two older preference forms into the current one (whatever of it already exists). */
export function foldLegacyExclusions(
  current: ScanExclusionPreferences,
  storageScan: unknown,
  largeFile: unknown,
): Parsed<ScanExclusionPreferences> {
  const folders = current.folders.map((f) => ({ path: f.path, scopes: [...f.scopes] }))
  if (storageScan !== undefined) {
    const parsed = legacyFolders(storageScan, true)
    if (!parsed.ok) return parsed
    addFolders(folders, parsed.value, ['largeFiles', 'duplicateFiles'])
  }
  if (largeFile !== undefined) {
    const parsed = legacyFolders(largeFile, false)
    if (!parsed.ok) return parsed
    addFolders(folders, parsed.value, ['largeFiles'])
  }
  if (folders.length > MAX_EXCLUDED_FOLDERS) return { ok: false, reason: 'foldersInvalid' }
  return { ok: true, value: { schemaVersion: 2, folders } }
}

/**
 * Reads the excluded folders, converting older stored forms first. The conversion writes the new
 * key and deletes both old ones in a single queued change, so no reader sees half of it.
 */
export async function loadScanExclusions(document: SerialDocument, log: Logger): Promise<ScanExclusionPreferences> {
  const [stored, storageScan, largeFile] = await Promise.all([
    document.get<unknown>(CURRENT_KEY),
    document.get<unknown>(LEGACY_STORAGE_SCAN_KEY),
    document.get<unknown>(LEGACY_LARGE_FILE_KEY),
  ])
  const parsedCurrent = stored === undefined ? undefined : parseExclusions(stored)
  let current = parsedCurrent?.ok ? parsedCurrent.value : EMPTY_EXCLUSIONS
  if (parsedCurrent && !parsedCurrent.ok) {
    log.warn('preferences_invalid', { key: CURRENT_KEY, reason: parsedCurrent.reason })
  }
  if (storageScan === undefined && largeFile === undefined) return current

  const source = [
    ...(storageScan !== undefined ? [LEGACY_STORAGE_SCAN_KEY] : []),
    ...(largeFile !== undefined ? [LEGACY_LARGE_FILE_KEY] : []),
  ].join(',')
  const folded = foldLegacyExclusions(current, storageScan, largeFile)
  if (!folded.ok) {
    log.error('preferences_migration_failed', { source, reason: folded.reason })
    return current
  }
  try {
    await document.mutate(async (store) => {
      await store.set(CURRENT_KEY, folded.value)
      await store.delete(LEGACY_STORAGE_SCAN_KEY)
      await store.delete(LEGACY_LARGE_FILE_KEY)
    })
    current = folded.value
    log.info('preferences_migrated', { source, folders: current.folders.length })
  } catch (error) {
    log.error('preferences_migration_failed', { source, error })
  }
  return current
}
