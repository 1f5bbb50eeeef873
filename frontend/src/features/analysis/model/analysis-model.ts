// The analysis results as the view holds them (the back end's answer is one): the cache of
// analysed roots, adjusting every cached result after a deletion, and sorting the list.
import { isSameOrInside, normalizePath, samePath } from '@/features/storage-scope/model/scan-locations'

export interface AnalysisEntry {
  name: string
  path: string
  /**
   * Names this entry to the back end. Two names can be shown as the same `path` text (bytes that
   * are not text both show as U+FFFD), so delete, open and reveal send the key, never the text alone.
   */
  entryKey: string | null
  bytes: number
  fileCount: number
  isDirectory: boolean
  modifiedAtMs: number | null
}

export interface AnalysisResult {
  scanId: number
  root: string
  /** The root in the entries' key form; folders the page reaches from a result are analysed by key. */
  rootKey: string | null
  scannedAtMs: number
  totalBytes: number
  skippedCount: number
  /** Every child of the root; `entries` lists the largest of them. */
  childCount: number
  /** Every file under the root, in the children `entries` leaves out too. */
  fileCount: number
  entries: AnalysisEntry[]
}

export interface AnalysisDeletion {
  removedPath: string
  /** The key of the deleted entry: an entry shown with the same text but another key stays. */
  entryKey: string | null
  releasedBytes: number
  removedFileCount: number
}

/**
 * Whether a folder is `outer` or lies inside it. By key when both have one: two names can be
 * shown with the same text, and a deletion must not take the twin of what it removed.
 */
export function isWithin(path: string, key: string | null, outer: string, outerKey: string | null): boolean {
  return key !== null && outerKey !== null ? isSameOrInside(key, outerKey) : isSameOrInside(path, outer)
}

/** Whether two folders are one: by key when both have one, for the same reason. */
export function isSameFolder(path: string, key: string | null, other: string, otherKey: string | null): boolean {
  return key !== null && otherKey !== null ? samePath(key, otherKey) : samePath(path, other)
}

/**
 * The listed folder that holds (or is) the folder shown before: after going up, the view puts the
 * focus back on the folder the user came out of, as a file manager selects it.
 */
export function entryOnTheWay(entries: readonly AnalysisEntry[], from: string, fromKey: string | null): AnalysisEntry | undefined {
  return entries.find((entry) => entry.isDirectory && isWithin(from, fromKey, entry.path, entry.entryKey))
}

export const ANALYSIS_CACHE_LIMIT = 80

/** The most children an analysis lists: the largest ones. */
export const ANALYSIS_ENTRY_LIMIT = 80

/** The children a listing leaves out: how many, and what they hold together. None when every child is listed. */
export function unlistedChildren(result: Pick<AnalysisResult, 'entries' | 'totalBytes' | 'childCount'>): { count: number; bytes: number } {
  const count = Math.max(0, result.childCount - result.entries.length)
  if (count === 0) return { count, bytes: 0 }
  return { count, bytes: Math.max(0, result.totalBytes - result.entries.reduce((sum, entry) => sum + entry.bytes, 0)) }
}

/** Where a result is kept: by its key when it has one, as twins share their display text. */
const cacheName = (result: Pick<AnalysisResult, 'root' | 'rootKey'>) =>
  result.rootKey !== null ? `key:${result.rootKey}` : `path:${normalizePath(result.root)}`

/** Analysed roots by key (or normalised path), least recently used first. */
export class AnalysisCache {
  private readonly results = new Map<string, AnalysisResult>()

  constructor(private readonly limit = ANALYSIS_CACHE_LIMIT) {}

  get size(): number {
    return this.results.size
  }

  /** The cached result of a root; reading it counts as a use. */
  get(root: string, rootKey: string | null = null): AnalysisResult | undefined {
    const name = this.find(root, rootKey)
    const result = name === undefined ? undefined : this.results.get(name)
    if (name !== undefined && result) {
      this.results.delete(name)
      this.results.set(name, result)
    }
    return result
  }

  /** Looks without counting as a use. */
  peek(root: string, rootKey: string | null = null): AnalysisResult | undefined {
    const name = this.find(root, rootKey)
    return name === undefined ? undefined : this.results.get(name)
  }

  /** By key when given; by text only when one cached root is shown with it. */
  private find(root: string, rootKey: string | null): string | undefined {
    if (rootKey !== null) return this.results.has(`key:${rootKey}`) ? `key:${rootKey}` : undefined
    const named = [...this.results].filter(([, result]) => samePath(result.root, root))
    return named.length === 1 ? named[0]![0] : undefined
  }

  put(result: AnalysisResult): void {
    const key = cacheName(result)
    this.results.delete(key)
    this.results.set(key, result)
    while (this.results.size > this.limit) {
      const oldest = this.results.keys().next().value as string
      this.results.delete(oldest)
    }
  }

  /** Drops the root and every root inside it, before analysing it again. */
  dropTree(root: string): void {
    for (const [key, result] of [...this.results]) {
      if (isSameOrInside(result.root, root)) this.results.delete(key)
    }
  }

  clear(): void {
    this.results.clear()
  }

  /**
   * Applies a deletion made from the result `scanId` to every cached result: that result loses the
   * removed entry's size on every entry on the way to it; every other result that holds the removed
   * entry, or lies inside it, goes. The back end ends those results when it deletes, so a copy kept
   * here would name a scan it no longer knows: the folder is asked for again when it is next shown,
   * and the back end's own cache answers at once.
   */
  applyDeletion(deletion: AnalysisDeletion, scanId: number): void {
    for (const [key, result] of [...this.results]) {
      const inside = isWithin(result.root, result.rootKey, deletion.removedPath, deletion.entryKey)
      const holding = !inside && isWithin(deletion.removedPath, deletion.entryKey, result.root, result.rootKey)
      if (holding && result.scanId === scanId) this.results.set(key, adjustedResult(result, deletion))
      else if (inside || holding) this.results.delete(key)
    }
  }

  /** Forgets the result of a scan the back end says has ended. */
  dropScan(scanId: number): void {
    for (const [key, result] of [...this.results]) {
      if (result.scanId === scanId) this.results.delete(key)
    }
  }
}

const minus = (value: number, by: number) => Math.max(0, value - by)

function adjustedResult(result: AnalysisResult, deletion: AnalysisDeletion): AnalysisResult {
  const entries = result.entries.flatMap((entry) => {
    if (isWithin(entry.path, entry.entryKey, deletion.removedPath, deletion.entryKey)) {
      if (samePath(entry.path, deletion.removedPath)) return []
      return [entry]
    }
    if (!isWithin(deletion.removedPath, deletion.entryKey, entry.path, entry.entryKey)) return [entry]
    return [
      {
        ...entry,
        bytes: minus(entry.bytes, deletion.releasedBytes),
        fileCount: minus(entry.fileCount, deletion.removedFileCount),
      },
    ]
  })
  return {
    ...result,
    totalBytes: minus(result.totalBytes, deletion.releasedBytes),
    fileCount: minus(result.fileCount, deletion.removedFileCount),
    // A child deleted from the list is one child fewer.
    childCount: minus(result.childCount, result.entries.length - entries.length),
    entries,
  }
}

// ---- navigation over the folders opened ----

/**
 * The folders opened since the analysis root was chosen, with a position for Back and Forward.
 * `keys[i]` is the key of `paths[i]` (null when its result had none): Back and Forward go by key.
 */
export interface FolderTrail {
  paths: string[]
  keys: (string | null)[]
  index: number
}

export const startTrail = (root: string, key: string | null = null): FolderTrail => ({ paths: [root], keys: [key], index: 0 })

const sameFolder = (trail: FolderTrail, i: number, path: string, key: string | null) => {
  const known = trail.keys[i] ?? null
  return known !== null && key !== null ? known === key : samePath(trail.paths[i] ?? '', path)
}

export function openInTrail(trail: FolderTrail, path: string, key: string | null = null): FolderTrail {
  if (sameFolder(trail, trail.index, path, key)) return trail
  return {
    paths: [...trail.paths.slice(0, trail.index + 1), path],
    keys: [...trail.keys.slice(0, trail.index + 1), key],
    index: trail.index + 1,
  }
}

export function stepTrail(trail: FolderTrail, step: -1 | 1): FolderTrail {
  const index = Math.min(trail.paths.length - 1, Math.max(0, trail.index + step))
  return { ...trail, index }
}

/** Drops the trail's folders that a deletion removed; the position stays on a folder still there. */
export function pruneTrail(trail: FolderTrail, removedPath: string, removedKey: string | null = null): FolderTrail {
  const keep = trail.paths.map((p, i) => i === 0 || !isWithin(p, trail.keys[i] ?? null, removedPath, removedKey))
  const kept = trail.paths.filter((_, i) => keep[i])
  let index = keep[trail.index] ? keep.slice(0, trail.index).filter(Boolean).length : -1
  if (index < 0) {
    // The shown folder went away: show the nearest folder before it that remains.
    index = Math.max(0, keep.slice(0, trail.index).filter(Boolean).length - 1)
  }
  return { paths: kept, keys: trail.keys.filter((_, i) => keep[i]), index }
}

/**
 * The key of the folder `levels` steps above the folder keyed `key`, or null above the top. The key
 * form never escapes '/' and writes no '/' inside an escape, so a parent's key is its child's key cut
 * at a '/', the same cut that gives the parent's shown text.
 */
export function ancestorKey(key: string, levels: number): string | null {
  let cut = key.length > 1 ? key.replace(/\/+$/, '') : key
  for (let i = 0; i < levels; i++) {
    const slash = cut.lastIndexOf('/')
    if (slash < 0 || cut === '/') return null
    cut = slash === 0 ? '/' : cut.slice(0, slash)
  }
  return cut
}

/**
 * Folders between the analysis root and the shown folder, for the breadcrumb: the root first,
 * then each folder on the way down.
 */
export function crumbs(root: string, current: string, currentKey: string | null = null): Crumb[] {
  if (samePath(root, current)) return [{ name: root, path: root, key: currentKey }]
  if (!isSameOrInside(current, root)) return [{ name: root, path: root, key: null }]
  // With a key the path is cut where its key is, at '/' only: a '\\' in a name here is no separator.
  const keyed = currentKey !== null && current.includes('/')
  const separator = !keyed && current.includes('\\') && !current.includes('/') ? '\\' : '/'
  const base = root.replace(keyed ? /\/+$/ : /[\\/]+$/, '')
  const rest = current.slice(base.length).split(keyed ? /\/+/ : /[\\/]+/).filter(Boolean)
  const keyAbove = (levels: number) => (keyed && currentKey !== null ? ancestorKey(currentKey, levels) : null)
  const out: Crumb[] = [{ name: root, path: root, key: keyAbove(rest.length) }]
  let path = base
  rest.forEach((part, i) => {
    path = `${path}${separator}${part}`
    out.push({ name: part, path, key: keyAbove(rest.length - 1 - i) })
  })
  return out
}

export interface Crumb {
  name: string
  path: string
  /** The folder's key, cut from the shown folder's key; null when the result gave none. */
  key?: string | null
}

/** How many crumbs stay in line at most: the root, the folded middle, the parent and the current folder. */
export const INLINE_CRUMBS = 4

/**
 * Keeps the root and the last folders in line and folds the rest into one menu, so a deep path
 * never squeezes the current folder out of sight.
 */
export function foldCrumbs(all: readonly Crumb[], inline = INLINE_CRUMBS): { lead: Crumb[]; folded: Crumb[]; tail: Crumb[] } {
  if (all.length <= inline) return { lead: [...all], folded: [], tail: [] }
  const tailCount = Math.max(1, inline - 2)
  return { lead: all.slice(0, 1), folded: all.slice(1, all.length - tailCount), tail: all.slice(all.length - tailCount) }
}

// ---- the list ----

export const SORT_KEYS = ['name', 'bytes', 'fileCount', 'modifiedAtMs'] as const
export type SortKey = (typeof SORT_KEYS)[number]
export type SortDirection = 'ascending' | 'descending'

const collator = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })

/** Sorts entries; equal keys keep a stable order by name, entries without a time go last. */
export function sortEntries(entries: readonly AnalysisEntry[], key: SortKey, direction: SortDirection): AnalysisEntry[] {
  const sign = direction === 'ascending' ? 1 : -1
  return [...entries].sort((a, b) => {
    let order: number
    if (key === 'name') {
      order = sign * collator.compare(a.name, b.name)
    } else if (key === 'modifiedAtMs') {
      if (a.modifiedAtMs === null || b.modifiedAtMs === null) {
        if (a.modifiedAtMs !== b.modifiedAtMs) return a.modifiedAtMs === null ? 1 : -1
        order = 0
      } else {
        order = sign * (a.modifiedAtMs - b.modifiedAtMs)
      }
    } else {
      order = sign * (a[key] - b[key])
    }
    return order !== 0 ? order : collator.compare(a.name, b.name)
  })
}

/** The share of the root's total, as a whole percent between 0 and 100. */
export function sharePercent(bytes: number, total: number): number {
  if (total <= 0 || bytes <= 0) return 0
  return Math.min(100, Math.round((bytes / total) * 100))
}
