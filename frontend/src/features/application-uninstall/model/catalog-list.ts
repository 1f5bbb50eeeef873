import type {
  ApplicationIdentitySource,
  ApplicationSystemKind,
  ApplicationUninstallCandidate,
  ApplicationUninstallCapability,
} from '@/shared/contract'

export type CatalogFilter = 'all' | 'ready' | 'running' | 'unavailable'
export const CATALOG_FILTERS: readonly CatalogFilter[] = ['all', 'ready', 'running', 'unavailable']
export type CatalogSortKey = 'name' | 'status' | 'size' | 'date'
export const CATALOG_SORT_KEYS: readonly CatalogSortKey[] = ['name', 'status', 'size', 'date']
export interface CatalogSort {
  key: CatalogSortKey
  descending: boolean
}
export const DEFAULT_SORT: CatalogSort = { key: 'name', descending: false }

// Parts of Windows itself and runtimes other programs need: listed only on request.
const SYSTEM_KINDS: ReadonlySet<ApplicationSystemKind> = new Set([
  'windowsSystemPackage',
  'windowsBuiltinApp',
  'sharedRuntime',
  'windowsSharedPackage',
])

const STATUS_ORDER: readonly ApplicationUninstallCapability[] = [
  'ready',
  'requiresElevation',
  'applicationRunning',
  'uninstallerRunning',
  'viewOnly',
  'protectedApplication',
]

export function isSystemItem(candidate: ApplicationUninstallCandidate): boolean {
  return SYSTEM_KINDS.has(candidate.systemKind)
}

export function isActionable(candidate: ApplicationUninstallCandidate): boolean {
  return candidate.capability === 'ready' || candidate.capability === 'requiresElevation'
}

function matchesFilter(candidate: ApplicationUninstallCandidate, filter: CatalogFilter): boolean {
  if (filter === 'ready') return isActionable(candidate)
  if (filter === 'running') return candidate.capability === 'applicationRunning'
  if (filter === 'unavailable') return !isActionable(candidate) && candidate.capability !== 'applicationRunning'
  return true
}

function matchesSearch(candidate: ApplicationUninstallCandidate, needle: string): boolean {
  if (needle === '') return true
  return [candidate.name, candidate.publisher, candidate.primaryIdentifier].some(
    (text) => typeof text === 'string' && text.toLocaleLowerCase().includes(needle),
  )
}

const names = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

/** Sizes and dates that are missing go last whichever way the column sorts. */
function compareMissingLast(a: number | null, b: number | null, descending: boolean): number {
  if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1
  return descending ? b - a : a - b
}

function compareBy(sort: CatalogSort): (a: ApplicationUninstallCandidate, b: ApplicationUninstallCandidate) => number {
  const byName = (a: ApplicationUninstallCandidate, b: ApplicationUninstallCandidate) => names.compare(a.name, b.name)
  const sign = sort.descending ? -1 : 1
  const primary = (a: ApplicationUninstallCandidate, b: ApplicationUninstallCandidate): number => {
    switch (sort.key) {
      case 'name':
        return sign * byName(a, b)
      case 'status':
        return sign * (STATUS_ORDER.indexOf(statusKey(a)) - STATUS_ORDER.indexOf(statusKey(b)))
      case 'size':
        return compareMissingLast(a.totalBytes || null, b.totalBytes || null, sort.descending)
      case 'date':
        return compareMissingLast(a.installedAtMs, b.installedAtMs, sort.descending)
    }
  }
  return (a, b) => primary(a, b) || byName(a, b)
}

// A stale entry sorts with the other entries nothing can be done with.
function statusKey(candidate: ApplicationUninstallCandidate): ApplicationUninstallCapability {
  return candidate.recordState === 'orphanedRegistration' ? 'viewOnly' : candidate.capability
}

export type SourceFilter = ApplicationIdentitySource | 'all'

export interface CatalogView {
  showSystem: boolean
  filter: CatalogFilter
  source: SourceFilter
  search: string
  sort: CatalogSort
}

/** The candidates the list shows, in the order it shows them. */
export function shownCandidates(
  candidates: readonly ApplicationUninstallCandidate[],
  view: CatalogView,
): ApplicationUninstallCandidate[] {
  const needle = view.search.trim().toLocaleLowerCase()
  return candidates
    .filter(
      (c) =>
        (view.showSystem || !isSystemItem(c)) &&
        (view.source === 'all' || sourcesOf(c).includes(view.source)) &&
        matchesFilter(c, view.filter) &&
        matchesSearch(c, needle),
    )
    .sort(compareBy(view.sort))
}

/** A click on a column: the same column turns round, another starts names ascending and the rest descending. */
export function nextSort(current: CatalogSort, key: CatalogSortKey): CatalogSort {
  if (current.key === key) return { key, descending: !current.descending }
  return { key, descending: key !== 'name' }
}

export type StatusLabel = 'staleEntry' | 'closeApp' | 'ready' | 'viewOnly' | 'protected' | 'uninstallerRunning'

/** What the row says about the application: elevation is asked for when it runs, so it reads as ready. */
export function statusLabel(candidate: ApplicationUninstallCandidate): StatusLabel {
  if (candidate.recordState === 'orphanedRegistration') return 'staleEntry'
  switch (candidate.capability) {
    case 'applicationRunning':
      return 'closeApp'
    case 'ready':
    case 'requiresElevation':
      return 'ready'
    case 'viewOnly':
      return 'viewOnly'
    case 'protectedApplication':
      return 'protected'
    // An uninstaller an earlier run started still works on it: nothing is offered until it ends.
    case 'uninstallerRunning':
      return 'uninstallerRunning'
  }
}

/** Every source that knows the application, each once, in the inventory's order. */
export function sourcesOf(candidate: ApplicationUninstallCandidate): ApplicationIdentitySource[] {
  return [...new Set(candidate.sourceIdentities.map((identity) => identity.source))]
}

/** The sources present in a catalog, for the source filter's choices. */
export function catalogSources(candidates: readonly ApplicationUninstallCandidate[]): ApplicationIdentitySource[] {
  return [...new Set(candidates.flatMap(sourcesOf))].sort()
}
