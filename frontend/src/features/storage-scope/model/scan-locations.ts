// Scan locations: path comparison, the stored choice of locations per storage view, the folder
// check that every chosen or restored folder goes through, and the excluded folders of one scope.
import type { CommandError } from '@/shared/command-error'
import type { ExcludedFolder, ScanExclusionPreferences, ScanScope } from './scan-exclusions'
import { MAX_EXCLUDED_FOLDERS, SCAN_SCOPES } from './scan-exclusions'

const WINDOWS_DRIVE = /^[A-Za-z]:([\\/]|$)/

function isWindowsPath(path: string): boolean {
  return WINDOWS_DRIVE.test(path) || path.startsWith('\\\\') || path.startsWith('//')
}

/**
 * The form in which two paths are compared. Windows paths lose their verbatim prefix, use one
 * separator and fold case (the file system does); host paths are compared as written, only a
 * trailing separator is dropped.
 */
export function normalizePath(path: string): string {
  if (!isWindowsPath(path)) {
    const trimmed = path.replace(/\/+$/, '')
    return trimmed === '' && path.startsWith('/') ? '/' : trimmed
  }
  let text = path.replace(/\//g, '\\')
  if (text.toUpperCase().startsWith('\\\\?\\UNC\\')) text = `\\\\${text.slice(8)}`
  else if (text.startsWith('\\\\?\\')) text = text.slice(4)
  text = text.replace(/\\+$/, '')
  if (/^[A-Za-z]:$/.test(text)) text += '\\'
  return text.toLocaleLowerCase('en-US')
}

export function samePath(a: string, b: string): boolean {
  return normalizePath(a) === normalizePath(b)
}

/** True when `path` is `parent` or lies somewhere below it. */
export function isSameOrInside(path: string, parent: string): boolean {
  const child = normalizePath(path)
  const base = normalizePath(parent)
  if (child === base) return true
  const separator = isWindowsPath(parent) ? '\\' : '/'
  const prefix = base.endsWith(separator) ? base : base + separator
  return child.startsWith(prefix)
}

export function isStrictlyInside(path: string, parent: string): boolean {
  return !samePath(path, parent) && isSameOrInside(path, parent)
}

/** Keeps the first of equal paths. */
export function uniquePaths(paths: readonly string[]): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const path of paths) {
    const key = normalizePath(path)
    if (seen.has(key)) continue
    seen.add(key)
    out.push(path)
  }
  return out
}

/** Last path component, for display; a volume root shows itself. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '')
  const index = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'))
  const name = trimmed.slice(index + 1)
  return name === '' ? path : name
}

// ---- excluded folders of one scope ----

/** The folders a scan of `scope` excludes: in stored order, leaving out any inside one already listed. */
export function excludedPathsFor(preferences: ScanExclusionPreferences, scope: ScanScope): string[] {
  const out: string[] = []
  for (const folder of preferences.folders) {
    if (!folder.scopes.includes(scope)) continue
    if (out.some((listed) => isSameOrInside(folder.path, listed))) continue
    out.push(folder.path)
  }
  return out
}

export type ExclusionsProblem = 'tooMany' | 'duplicate' | 'noScope' | 'emptyPath'

/** Checks an edited list before it is stored; the answer names the first problem found. */
export function checkExclusions(folders: readonly ExcludedFolder[]): ExclusionsProblem | undefined {
  if (folders.length > MAX_EXCLUDED_FOLDERS) return 'tooMany'
  if (folders.some((f) => f.path.trim() === '')) return 'emptyPath'
  if (folders.some((f) => f.scopes.length === 0)) return 'noScope'
  if (uniquePaths(folders.map((f) => f.path)).length !== folders.length) return 'duplicate'
  return undefined
}

/** Folders added, removed or given other scopes, and the folder count per scope: for the log. */
export function describeExclusionChange(
  before: readonly ExcludedFolder[],
  after: readonly ExcludedFolder[],
): { changed: string[]; perScope: Record<ScanScope, number> } {
  const key = (f: ExcludedFolder) => `${normalizePath(f.path)}\u0000${f.scopes.join(',')}`
  const was = new Set(before.map(key))
  const now = new Set(after.map(key))
  const changed = uniquePaths([
    ...after.filter((f) => !was.has(key(f))).map((f) => f.path),
    ...before.filter((f) => !now.has(key(f))).map((f) => f.path),
  ])
  const perScope = Object.fromEntries(
    SCAN_SCOPES.map((scope) => [scope, after.filter((f) => f.scopes.includes(scope)).length]),
  ) as Record<ScanScope, number>
  return { changed, perScope }
}

// ---- the folder check ----

export const DIRECTORY_FILTER_LIMIT = 64

export interface FilteredDirectory {
  requestedPath: string
  path: string
}

function selectionError(reason: 'folderUnavailable' | 'folderSelectionLimitExceeded', retryable: boolean): CommandError {
  return { code: 'invalidInput', retryable, details: { operation: 'filter_directory_paths', reason } }
}

function parseFilterAnswer(answer: unknown): FilteredDirectory[] {
  const record = answer as { schemaVersion?: unknown; directories?: unknown } | null
  if (typeof record !== 'object' || record === null || record.schemaVersion !== 1 || !Array.isArray(record.directories)) {
    throw new Error('unsupported directory filter answer')
  }
  return record.directories.filter(
    (d): d is FilteredDirectory =>
      typeof d === 'object' && d !== null && typeof d.requestedPath === 'string' && typeof d.path === 'string',
  )
}

export type DirectoryFilter = (paths: string[]) => Promise<unknown>

/**
 * Confirms that every chosen folder is a reachable folder, answering the resolved paths in the
 * order chosen. A choice with a folder that did not resolve is refused as a whole.
 */
export async function confirmChosenFolders(paths: readonly string[], filter: DirectoryFilter): Promise<string[]> {
  const chosen = uniquePaths(paths)
  if (chosen.length === 0) return []
  if (chosen.length > DIRECTORY_FILTER_LIMIT) throw selectionError('folderSelectionLimitExceeded', false)
  const directories = parseFilterAnswer(await filter(chosen))
  if (directories.length < chosen.length) throw selectionError('folderUnavailable', true)
  return uniquePaths(directories.map((d) => d.path))
}

/**
 * Keeps the stored folders that still resolve, checked in batches the back end accepts. Volume
 * roots are kept without asking: an unmounted disk should not forget the user's choice.
 */
export async function keepResolvableFolders(
  paths: readonly string[],
  volumeRoots: readonly string[],
  filter: DirectoryFilter,
): Promise<string[]> {
  const isVolume = (p: string) => volumeRoots.some((root) => samePath(root, p))
  const toCheck = uniquePaths(paths).filter((p) => !isVolume(p))
  const resolved = new Set<string>()
  for (let start = 0; start < toCheck.length; start += DIRECTORY_FILTER_LIMIT) {
    for (const d of parseFilterAnswer(await filter(toCheck.slice(start, start + DIRECTORY_FILTER_LIMIT)))) {
      resolved.add(normalizePath(d.requestedPath))
    }
  }
  return uniquePaths(paths).filter((p) => isVolume(p) || resolved.has(normalizePath(p)))
}

// ---- the stored choice of locations ----

export const SCOPE_VIEWS = ['analysis', 'large-files', 'duplicate-files'] as const
export type ScopeView = (typeof SCOPE_VIEWS)[number]
export const MAX_RECENT_FOLDERS = 8

export interface StorageScopePreferences {
  schemaVersion: 3
  selectedPaths: { analysis: string | null; 'large-files': string[]; 'duplicate-files': string[] }
  recentFolders: string[]
  duplicateFileProtectedPaths: string[]
}

export const EMPTY_SCOPE: StorageScopePreferences = {
  schemaVersion: 3,
  selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': [] },
  recentFolders: [],
  duplicateFileProtectedPaths: [],
}

const isPath = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '' && !v.includes('\u0000')
const isPathList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isPath)
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const onlyKeys = (v: Record<string, unknown>, keys: readonly string[]) => Object.keys(v).every((k) => keys.includes(k))

/**
 * Reads a stored choice of locations. Schema 1 held single paths for analysis and duplicates,
 * schema 2 the two lists; both are read as the current form. Anything else is refused.
 */
export function parseStorageScope(value: unknown): StorageScopePreferences | undefined {
  if (!isObject(value)) return undefined
  const version = value.schemaVersion
  if (version !== 1 && version !== 2 && version !== 3) return undefined
  const keys = ['schemaVersion', 'selectedPaths', 'recentFolders', ...(version === 3 ? ['duplicateFileProtectedPaths'] : [])]
  if (!onlyKeys(value, keys)) return undefined
  const selected = value.selectedPaths ?? {}
  if (!isObject(selected) || !onlyKeys(selected, SCOPE_VIEWS)) return undefined

  const analysis = selected.analysis ?? null
  if (analysis !== null && !isPath(analysis)) return undefined
  const list = (raw: unknown): string[] | undefined => {
    if (raw === undefined || raw === null) return []
    if (version === 1) return isPath(raw) ? [raw] : undefined
    return isPathList(raw) ? uniquePaths(raw) : undefined
  }
  if (version === 1 && selected['large-files'] !== undefined) return undefined
  const large = list(selected['large-files'])
  const duplicates = list(selected['duplicate-files'])
  const recent = value.recentFolders ?? []
  const protectedPaths = value.duplicateFileProtectedPaths ?? []
  if (!large || !duplicates || !isPathList(recent) || !isPathList(protectedPaths)) return undefined
  if (recent.length > MAX_RECENT_FOLDERS || uniquePaths(recent).length !== recent.length) return undefined
  return {
    schemaVersion: 3,
    selectedPaths: { analysis, 'large-files': large, 'duplicate-files': duplicates },
    recentFolders: [...recent],
    duplicateFileProtectedPaths: uniquePaths(protectedPaths).filter((p) => duplicates.some((d) => samePath(d, p))),
  }
}

/** Puts chosen folders at the front of the recent list; volume roots and known folders stay out. */
export function rememberRecent(recent: readonly string[], chosen: readonly string[], volumeRoots: readonly string[]): string[] {
  const fresh = uniquePaths(chosen).filter(
    (p) => !volumeRoots.some((root) => samePath(root, p)) && !recent.some((r) => samePath(r, p)),
  )
  return [...fresh, ...recent].slice(0, MAX_RECENT_FOLDERS)
}
