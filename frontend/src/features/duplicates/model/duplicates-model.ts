import type { KeeperRule } from '@/features/settings/model/settings'
import type { DuplicateFileEntry, DuplicateFileGroup, DuplicateFileGroupsEvent, DuplicateFileScanResult } from '@/shared/contract'
import { baseName, isStrictlyInside, samePath } from '@/features/storage-scope/model/scan-locations'
import { fileCategory, type FileCategory } from '@/features/storage-results/model/file-categories'

export type { DuplicateFileEntry, DuplicateFileGroup, DuplicateFileScanResult }

/** Groups asked for per page. */
export const PAGE_LIMIT = 40

const natural = new Intl.Collator('en-US', { numeric: true })

// ---- keeper rules and selection ----

/** Entries without a time sort after those with one, whichever way times are ordered. */
function byTime(a: DuplicateFileEntry, b: DuplicateFileEntry, newestFirst: boolean): number {
  if (a.modifiedAtMs == null || b.modifiedAtMs == null) {
    return (a.modifiedAtMs == null ? 1 : 0) - (b.modifiedAtMs == null ? 1 : 0)
  }
  return newestFirst ? b.modifiedAtMs - a.modifiedAtMs : a.modifiedAtMs - b.modifiedAtMs
}

function keeperOrder(rule: KeeperRule): (a: DuplicateFileEntry, b: DuplicateFileEntry) => number {
  const byPath = (a: DuplicateFileEntry, b: DuplicateFileEntry) =>
    a.path.length - b.path.length || natural.compare(a.path, b.path)
  switch (rule) {
    case 'shortestPath':
      return (a, b) => a.path.length - b.path.length || byTime(a, b, false) || natural.compare(a.path, b.path)
    case 'shortestName':
      return (a, b) => a.name.length - b.name.length || natural.compare(a.name, b.name) || byPath(a, b)
    case 'oldestModified':
      return (a, b) => byTime(a, b, false) || byPath(a, b)
    case 'newestModified':
      return (a, b) => byTime(a, b, true) || byPath(a, b)
  }
}

/**
 * The keys of a group's copies to delete: with a protected entry every cleanable one, otherwise
 * all but the one the keeper rule keeps. Copies are named by their keys: two names can display
 * alike.
 */
export function groupSmartSelection(group: DuplicateFileGroup, rule: KeeperRule): string[] {
  const cleanable = group.entries.filter((e) => e.deletePolicy === 'cleanable')
  if (cleanable.length < group.entries.length) return cleanable.map((e) => e.entryKey)
  const [kept] = [...group.entries].sort(keeperOrder(rule))
  return group.entries.filter((e) => e !== kept).map((e) => e.entryKey)
}

export function smartSelect(groups: readonly DuplicateFileGroup[], rule: KeeperRule): Set<string> {
  return new Set(groups.flatMap((g) => groupSmartSelection(g, rule)))
}

/**
 * "Select copies" on one group: the group's copies by the rule, or none when the group already
 * has exactly that selection. Other groups keep theirs.
 */
export function toggleGroupSelection(
  selected: ReadonlySet<string>,
  group: DuplicateFileGroup,
  rule: KeeperRule,
): Set<string> {
  const chosen = groupSmartSelection(group, rule)
  const current = group.entries.filter((e) => selected.has(e.entryKey))
  const same = current.length === chosen.length && current.every((e) => chosen.includes(e.entryKey))
  const next = new Set(selected)
  for (const e of group.entries) next.delete(e.entryKey)
  if (!same) for (const key of chosen) next.add(key)
  return next
}

/**
 * Whether one entry may be ticked: never a protected one, and never the last unselected copy
 * of its group, so each group always keeps a copy.
 */
export function canTick(selected: ReadonlySet<string>, group: DuplicateFileGroup, entry: DuplicateFileEntry): boolean {
  if (entry.deletePolicy === 'protected' || selected.has(entry.entryKey)) return false
  return group.entries.some((e) => e !== entry && !selected.has(e.entryKey))
}

/** Every copy of a group selected: the back end would refuse it, so the page does too. */
export function exhaustedGroups(groups: readonly DuplicateFileGroup[], selected: ReadonlySet<string>): number {
  return groups.filter((g) => g.entries.length > 0 && g.entries.every((e) => selected.has(e.entryKey))).length
}

// ---- categories and names ----

/** A file group by its first entry's name; folder groups count as "other". */
export function groupCategory(group: DuplicateFileGroup): Exclude<FileCategory, 'all'> {
  const [first] = group.entries
  return group.kind === 'directory' || !first ? 'other' : fileCategory(first.name)
}

export function inGroupCategory(group: DuplicateFileGroup, category: FileCategory): boolean {
  return category === 'all' || groupCategory(group) === category
}

function noCategoryCounts(): Record<FileCategory, number> {
  return { all: 0, video: 0, audio: 0, image: 0, document: 0, archive: 0, aiModel: 0, other: 0 }
}

export function groupCategoryCounts(groups: readonly DuplicateFileGroup[]): Record<FileCategory, number> {
  const counts = noCategoryCounts()
  for (const g of groups) {
    counts.all += 1
    counts[groupCategory(g)] += 1
  }
  return counts
}

/** How the back end files a group by its first copy's name: null for a folder group (see `groupExtensions`). */
export function groupExtensionKey(group: DuplicateFileGroup): string | null {
  const [first] = group.entries
  if (group.kind === 'directory' || !first) return null
  const dot = first.name.lastIndexOf('.')
  if (dot <= 0 || dot === first.name.length - 1) return ''
  const extension = first.name.slice(dot + 1)
  return extension.length <= 16 && /^[A-Za-z0-9]+$/.test(extension) ? extension.toLowerCase() : ''
}

/**
 * The category counts of every group of a result, read or not, from the file groups it counts by
 * extension; the folder groups (the rest of its total) are "other".
 */
export function resultCategoryCounts(result: DuplicateFileScanResult): Record<FileCategory, number> {
  const counts = noCategoryCounts()
  let files = 0
  for (const { extension, groupCount } of result.groupExtensions) {
    counts[extension === '' ? 'other' : fileCategory(`x.${extension}`)] += groupCount
    files += groupCount
  }
  counts.other += Math.max(0, result.totalGroupCount - files)
  counts.all = Math.max(files, result.totalGroupCount)
  return counts
}

/**
 * Names to tell groups apart by: the first entry's name; where two groups share it, with the
 * parent folder's name; where that is shared too, with the full parent path; and where even
 * that is, with the start of the content hash.
 */
export function groupDisplayNames(groups: readonly DuplicateFileGroup[]): Map<string, string> {
  const names = new Map<string, string>()
  const steps: ((g: DuplicateFileGroup, name: string, parent: string) => string)[] = [
    (_g, name) => name,
    (_g, name, parent) => `${name} · ${baseName(parent)}`,
    (_g, name, parent) => `${name} · ${parent}`,
    (g, name) => `${name} · ${g.hash.slice(0, 8)}`,
  ]
  let pending = [...groups]
  for (const [index, step] of steps.entries()) {
    const labelled = pending.map((g) => [g, step(g, g.entries[0]?.name ?? '', g.entries[0]?.parentPath ?? '')] as const)
    const uses = new Map<string, number>()
    for (const [, label] of labelled) uses.set(label, (uses.get(label) ?? 0) + 1)
    const last = index === steps.length - 1
    pending = []
    for (const [g, label] of labelled) {
      if (last || uses.get(label) === 1) names.set(g.hash, label)
      else pending.push(g)
    }
  }
  return names
}

// ---- sizes ----

/** With fewer than two entries nothing; with a protected entry its cleanable copies; else all but the smallest. */
export function groupReclaimableBytes(group: DuplicateFileGroup): number {
  if (group.entries.length < 2) return 0
  const sizes = group.entries.map((e) => e.allocatedBytes)
  if (group.entries.some((e) => e.deletePolicy === 'protected')) {
    return group.entries.filter((e) => e.deletePolicy === 'cleanable').reduce((sum, e) => sum + e.allocatedBytes, 0)
  }
  return sizes.reduce((sum, s) => sum + s, 0) - Math.min(...sizes)
}

// ---- the group stream while a scan runs ----

export interface GroupStream {
  operationId: number | undefined
  lastSequence: number
  complete: boolean
}

export const freshStream = (): GroupStream => ({ operationId: undefined, lastSequence: 0, complete: false })

/**
 * Whether a batch of announced groups belongs to the running scan and is new: the first batch
 * fixes the operation; another operation's batch, a repeated or older sequence number, or a
 * batch after the result arrived is ignored. Updates the stream when the batch is taken.
 */
export function acceptBatch(stream: GroupStream, batch: Pick<DuplicateFileGroupsEvent, 'operationId' | 'sequence'>): boolean {
  if (stream.complete) return false
  if (stream.operationId !== undefined && batch.operationId !== stream.operationId) return false
  if (batch.sequence <= stream.lastSequence) return false
  stream.operationId = batch.operationId
  stream.lastSequence = batch.sequence
  return true
}

/** Appends the groups whose hash is not shown yet. */
export function mergeGroups(shown: readonly DuplicateFileGroup[], incoming: readonly DuplicateFileGroup[]): DuplicateFileGroup[] {
  const known = new Set(shown.map((g) => g.hash))
  const added: DuplicateFileGroup[] = []
  for (const g of incoming) {
    if (known.has(g.hash)) continue
    known.add(g.hash)
    added.push(g)
  }
  return [...shown, ...added]
}

// ---- deletion ----

export interface ShownDuplicates {
  result: DuplicateFileScanResult
  groups: DuplicateFileGroup[]
  /** Where the next page starts; null when every page is held. */
  nextOffset: number | null
}

/** What a group adds to the result's totals; a group of fewer than two entries holds no duplicates. */
function contribution(group: DuplicateFileGroup): { files: number; bytes: number; reclaimable: number } {
  if (group.entries.length < 2) return { files: 0, bytes: 0, reclaimable: 0 }
  return {
    files: group.entries.length * group.fileCountPerEntry,
    bytes: group.entries.reduce((sum, e) => sum + e.allocatedBytes, 0),
    reclaimable: groupReclaimableBytes(group),
  }
}

/**
 * The shown result after a deletion (the removed copies' keys): removed copies leave their
 * groups, a group left with one copy disappears and its last copy stops counting as a duplicate;
 * the totals fall by what the touched groups held (never below 0). The back end drops the same
 * groups from its session, which moves the later groups forward: the next page starts that many
 * groups earlier.
 */
export function afterDeletion(shown: ShownDuplicates, removedKeys: readonly string[]): ShownDuplicates {
  const gone = new Set(removedKeys)
  let files = 0
  let bytes = 0
  let reclaimable = 0
  let disappeared = 0
  const groups: DuplicateFileGroup[] = []
  // A touched group leaves its extension's count, and rejoins under its new first copy's.
  const extensions = new Map(shown.result.groupExtensions.map((e) => [e.extension, e.groupCount]))
  const recount = (group: DuplicateFileGroup, by: number) => {
    const key = groupExtensionKey(group)
    if (key !== null) extensions.set(key, Math.max(0, (extensions.get(key) ?? 0) + by))
  }
  for (const g of shown.groups) {
    if (!g.entries.some((e) => gone.has(e.entryKey))) {
      groups.push(g)
      continue
    }
    const kept = { ...g, entries: g.entries.filter((e) => !gone.has(e.entryKey)) }
    kept.reclaimableBytes = groupReclaimableBytes(kept)
    const before = contribution(g)
    const after = contribution(kept)
    files += before.files - after.files
    bytes += before.bytes - after.bytes
    reclaimable += before.reclaimable - after.reclaimable
    recount(g, -1)
    if (kept.entries.length >= 2) {
      groups.push(kept)
      recount(kept, 1)
    } else disappeared += 1
  }
  const r = shown.result
  const totalGroupCount = Math.max(0, r.totalGroupCount - disappeared)
  const offset = shown.nextOffset === null ? null : Math.min(Math.max(0, shown.nextOffset - disappeared), totalGroupCount)
  return {
    result: {
      ...r,
      duplicateFileCount: Math.max(0, r.duplicateFileCount - files),
      totalDuplicateBytes: Math.max(0, r.totalDuplicateBytes - bytes),
      reclaimableBytes: Math.max(0, r.reclaimableBytes - reclaimable),
      totalGroupCount,
      returnedGroupCount: groups.length,
      truncated: groups.length < totalGroupCount,
      groupExtensions: [...extensions]
        .filter(([, groupCount]) => groupCount > 0)
        .map(([extension, groupCount]) => ({ extension, groupCount })),
      groups,
    },
    groups,
    nextOffset: offset !== null && offset < totalGroupCount ? offset : null,
  }
}

// ---- scan locations ----

export type LocationState = 'cleanable' | 'protected' | 'parentProtected'

export interface DuplicateLocation {
  path: string
  state: LocationState
}

/** The chosen locations with their marks; one inside a protected location is protected through it. */
export function duplicateLocations(paths: readonly string[], protectedPaths: readonly string[]): DuplicateLocation[] {
  const guarded = paths.filter((p) => protectedPaths.some((q) => samePath(p, q)))
  return paths.map((path) => ({
    path,
    state: guarded.some((g) => samePath(g, path))
      ? 'protected'
      : guarded.some((g) => isStrictlyInside(path, g))
        ? 'parentProtected'
        : 'cleanable',
  }))
}
