import type { KeeperRule } from '@/features/settings/model/settings'
import type { DuplicateFileEntry, DuplicateFileGroup } from '@/shared/contract'

const natural = new Intl.Collator('en-US', { numeric: true })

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
 * The keys of the copies to delete: in a group with a protected entry every
 * cleanable one, otherwise all but the one the keeper rule keeps. A protected
 * entry is never chosen. Copies are named by their keys, since two names can
 * display alike.
 */
export function smartSelect(groups: readonly DuplicateFileGroup[], rule: KeeperRule): Set<string> {
  const chosen = new Set<string>()
  for (const group of groups) {
    const cleanable = group.entries.filter((e) => e.deletePolicy === 'cleanable')
    if (cleanable.length < group.entries.length) {
      for (const e of cleanable) chosen.add(e.entryKey)
      continue
    }
    const [kept] = [...group.entries].sort(keeperOrder(rule))
    for (const e of group.entries) if (e !== kept) chosen.add(e.entryKey)
  }
  return chosen
}

/** Appends the groups whose hash is not shown yet. */
export function mergeGroups(shown: readonly DuplicateFileGroup[], incoming: readonly DuplicateFileGroup[]): DuplicateFileGroup[] {
  const known = new Set(shown.map((g) => g.hash))
  return [...shown, ...incoming.filter((g) => !known.has(g.hash))]
}

/** Every copy of a group selected: the back end would refuse it, so the page does too. */
export function exhaustedGroups(groups: readonly DuplicateFileGroup[], selected: ReadonlySet<string>): number {
  return groups.filter((g) => g.entries.length > 0 && g.entries.every((e) => selected.has(e.entryKey))).length
}

/** The groups after a deletion (the removed copies' keys): removed copies leave, groups of fewer than two copies disappear. */
export function withoutRemoved(groups: readonly DuplicateFileGroup[], removedKeys: readonly string[]): DuplicateFileGroup[] {
  const gone = new Set(removedKeys)
  return groups
    .map((g) => ({ ...g, entries: g.entries.filter((e) => !gone.has(e.entryKey)) }))
    .filter((g) => g.entries.length >= 2)
}
