import type {
  StartupArtifact,
  StartupCatalog,
  StartupChangeResult,
  StartupDesiredState,
  StartupGroup,
  StartupSourceKind,
  WindowsStartupTool,
} from '@/shared/contract'

export const PAGE_SIZE = 120
export const BATCH_LIMIT = 256
export const DISPATCH_DELAY_MS = 350

export type StartupFilter = 'all' | 'enabled' | 'disabled' | 'leftovers'
export const STARTUP_FILTERS: readonly StartupFilter[] = ['all', 'enabled', 'disabled', 'leftovers']
export type GroupSwitchState = 'enabled' | 'disabled' | 'mixed'

/** An item can be switched when the user may change it and its state is known. */
export function isSwitchable(item: StartupArtifact): boolean {
  return (
    (item.controlCapability === 'toggleable' || item.controlCapability === 'elevationRequired') &&
    (item.configuredState === 'enabled' || item.configuredState === 'disabled')
  )
}

/** A leftover starts something that is gone. */
export function isLeftover(item: StartupArtifact): boolean {
  return item.diagnostics.includes('missingTarget')
}

function matchesFilter(item: StartupArtifact, filter: StartupFilter): boolean {
  if (filter === 'enabled') return item.configuredState === 'enabled'
  if (filter === 'disabled') return item.configuredState === 'disabled'
  if (filter === 'leftovers') return isLeftover(item)
  return true
}

function matchesSearch(item: StartupArtifact, needle: string): boolean {
  if (needle === '') return true
  return [item.displayName, item.ownerName, item.publisher, item.target.path, item.configurationPath]
    .filter((text): text is string => typeof text === 'string')
    .some((text) => text.toLocaleLowerCase().includes(needle))
}

export interface ShownGroup {
  group: StartupGroup
  items: StartupArtifact[]
}

/**
 * Where a group stands in the list: the user's own programs first, then entries only the advanced
 * autorun locations hold (shell extensions, helper objects), then what belongs to the system.
 */
function groupRank(group: StartupGroup): number {
  if (group.systemItem) return 2
  return group.sourceKinds.every((kind) => kind === 'advancedAutoRun') ? 1 : 0
}

const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

/** The groups with the items the filter and search keep, the user's own first, then by name; empty groups go. */
export function shownGroups(catalog: StartupCatalog | null, filter: StartupFilter, search: string): ShownGroup[] {
  if (!catalog) return []
  const byId = new Map(catalog.artifacts.map((item) => [item.itemId, item]))
  const needle = search.trim().toLocaleLowerCase()
  const groups: ShownGroup[] = []
  for (const group of catalog.groups) {
    const items = group.itemIds
      .map((id) => byId.get(id))
      .filter((item): item is StartupArtifact => item !== undefined && matchesFilter(item, filter) && matchesSearch(item, needle))
    if (items.length > 0) groups.push({ group, items })
  }
  return groups.sort((a, b) => groupRank(a.group) - groupRank(b.group) || byName.compare(a.group.name, b.group.name))
}

/** "enabled" when every switchable item is, "disabled" when none is, else "mixed". */
export function groupSwitchState(items: readonly StartupArtifact[]): GroupSwitchState {
  const switchable = items.filter(isSwitchable)
  const enabled = switchable.filter((item) => item.configuredState === 'enabled').length
  if (switchable.length > 0 && enabled === switchable.length) return 'enabled'
  if (enabled === 0) return 'disabled'
  return 'mixed'
}

export interface StartupBatch {
  itemIds: string[]
  desiredState: StartupDesiredState
  review: boolean
}

/**
 * Adds a request to the queue: it joins the last queued batch of the same target and review flag
 * while that stays within the limit, else starts new batches. Items of the active batch are refused.
 */
export function enqueue(
  queue: readonly StartupBatch[],
  active: StartupBatch | null,
  itemIds: readonly string[],
  desiredState: StartupDesiredState,
  review: boolean,
): StartupBatch[] {
  const busy = new Set(active?.itemIds ?? [])
  const wanted = [...new Set(itemIds)].filter((id) => !busy.has(id))
  const next = queue.map((batch) => ({ ...batch, itemIds: [...batch.itemIds] }))
  let rest = wanted
  const last = next.at(-1)
  if (last && last.desiredState === desiredState && last.review === review && last.itemIds.length < BATCH_LIMIT) {
    const room = BATCH_LIMIT - last.itemIds.length
    last.itemIds.push(...rest.slice(0, room))
    rest = rest.slice(room)
  }
  for (let i = 0; i < rest.length; i += BATCH_LIMIT) {
    next.push({ itemIds: rest.slice(i, i + BATCH_LIMIT), desiredState, review })
  }
  return next
}

const TOOL_OF_SOURCE: Partial<Record<StartupArtifact['sourceKind'], WindowsStartupTool>> = {
  service: 'services',
  scheduledTask: 'taskScheduler',
}

/** The Windows tool that manages every item of a group, when they all come from the one kind it manages. */
export function windowsToolFor(items: readonly StartupArtifact[]): WindowsStartupTool | undefined {
  const tools = new Set(items.map((item) => TOOL_OF_SOURCE[item.sourceKind]))
  const [tool] = tools
  return tools.size === 1 ? tool : undefined
}

/** Whether a change failed only because a service needs administrator rights the program lacks. */
export function serviceNeedsAdministrator(result: StartupChangeResult, items: readonly StartupArtifact[]): boolean {
  const kinds = new Map(items.map((item) => [item.itemId, item.sourceKind]))
  return result.items.some((r) => r.failureReason === 'permissionDenied' && kinds.get(r.itemId) === 'service')
}

// The Windows sources the scan reads, by the kind of item each holds; a source that yielded no
// item can still be named this way when it could not be read.
const SOURCE_KINDS: readonly [prefix: string, kind: StartupSourceKind][] = [
  ['windows.registry.run', 'registryRun'],
  ['windows.startup_folder', 'startupFolder'],
  ['windows.scheduled_tasks', 'scheduledTask'],
  ['windows.services', 'service'],
  ['windows.packaged_startup_tasks', 'packagedStartupTask'],
  ['windows.advanced_autoruns', 'advancedAutoRun'],
]

/** The kind of item a source holds: from an item it yielded, else from its id; null when unknown. */
export function sourceKindOf(sourceId: string, artifacts: readonly StartupArtifact[]): StartupSourceKind | null {
  const found = artifacts.find((item) => item.sourceId === sourceId)
  if (found) return found.sourceKind
  const row = SOURCE_KINDS.find(([prefix]) => sourceId === prefix || sourceId.startsWith(`${prefix}.`))
  return row ? row[1] : null
}
