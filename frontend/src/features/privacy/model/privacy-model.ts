import type {
  PrivacyCapabilityState,
  PrivacyClearStatus,
  PrivacyDataKind,
  PrivacyExecutionPlanItem,
  PrivacyExecutionResult,
  PrivacyScanItem,
  PrivacyScanResult,
  PrivacySourceCoverage,
  PrivacyTimeRange,
} from '@/shared/contract'

export const TIME_RANGES: readonly PrivacyTimeRange[] = ['lastHour', 'today', 'lastSevenDays', 'allTime']
export const DEFAULT_TIME_RANGE: PrivacyTimeRange = 'allTime'
export const DETAILS_PAGE_SIZE = 100
export const STATUS_REFRESH_MS = 1000

const BLOCKED_BY_PROGRAM: readonly PrivacyCapabilityState[] = ['browserRunning', 'applicationRunning']

/** The states in which an item found at the scan is not cleared, each with a reason the page gives. */
export const BLOCKED_STATES: readonly PrivacyCapabilityState[] = [
  'schemaUnsupported',
  'permissionRequired',
  'temporaryFolderUnavailable',
  'unavailable',
  'unsupported',
  'browserRunning',
  'applicationRunning',
]

/** The consequences a confirmation names, each with the kinds of the chosen items that have it (and no others). */
export function planConsequences(
  items: readonly PrivacyExecutionPlanItem[],
): Array<{ impact: 'signOut' | 'dataLoss'; kinds: PrivacyDataKind[] }> {
  return (['signOut', 'dataLoss'] as const).flatMap((impact) => {
    const kinds = [...new Set(items.filter((item) => item.impact === impact).map((item) => item.kind))]
    return kinds.length ? [{ impact, kinds }] : []
  })
}

/** An item can be chosen when it is offered for clearing and holds traces, or is only held by a running program. */
export function isSelectable(item: PrivacyScanItem): boolean {
  if (item.recommendation === 'reviewOnly' || item.recommendation === 'unsupported') return false
  if (BLOCKED_BY_PROGRAM.includes(item.capability)) return true
  return item.capability === 'ready' && item.itemCount > 0
}

/** The tokens a fresh scan starts with: what is selected by default and can be chosen. */
export function defaultSelection(scan: PrivacyScanResult): Set<string> {
  return new Set(scan.items.filter((item) => item.selectedByDefault && isSelectable(item)).map((item) => item.token))
}

/** Keeps only the tokens that still name a selectable item. */
export function keepSelectable(selection: ReadonlySet<string>, scan: PrivacyScanResult): Set<string> {
  const selectable = new Set(scan.items.filter(isSelectable).map((item) => item.token))
  return new Set([...selection].filter((token) => selectable.has(token)))
}

export type SourceGroupId = 'browsers' | 'applications' | 'system'

export interface ShownSource {
  coverage: PrivacySourceCoverage
  /** The source's items by profile (a source without profiles has one entry keyed by null). */
  profiles: Array<{ profileName: string | null; items: PrivacyScanItem[] }>
}

export interface ShownGroup {
  id: SourceGroupId
  sources: ShownSource[]
}

function groupOf(item: PrivacyScanItem): SourceGroupId {
  if (item.category === 'browserActivity' || item.category === 'browserAccountState') return 'browsers'
  return item.category === 'applicationActivity' ? 'applications' : 'system'
}

/** The sources of a scan, browsers first, then applications and system sources; empty groups go. */
export function shownGroups(scan: PrivacyScanResult | null): ShownGroup[] {
  if (!scan) return []
  const order: SourceGroupId[] = ['browsers', 'applications', 'system']
  const bySource = new Map<string, PrivacyScanItem[]>()
  for (const item of scan.items) bySource.set(item.sourceId, [...(bySource.get(item.sourceId) ?? []), item])
  const groups = new Map<SourceGroupId, ShownSource[]>()
  for (const coverage of scan.coverage) {
    const items = bySource.get(coverage.sourceId) ?? []
    if (items.length === 0) continue
    const profiles: ShownSource['profiles'] = []
    for (const item of items) {
      const profile = profiles.find((p) => p.profileName === item.profileName)
      if (profile) profile.items.push(item)
      else profiles.push({ profileName: item.profileName, items: [item] })
    }
    const group = groupOf(items[0]!)
    groups.set(group, [...(groups.get(group) ?? []), { coverage, profiles }])
  }
  return order.filter((id) => groups.has(id)).map((id) => ({ id, sources: groups.get(id) ?? [] }))
}

const STATE_ORDER: readonly PrivacyCapabilityState[] = [
  'schemaUnsupported',
  'permissionRequired',
  'temporaryFolderUnavailable',
  'unavailable',
  'unsupported',
  'applicationRunning',
  'browserRunning',
]

/** A source's state from its items: the first blocking state present, else ready with traces or empty. */
export function sourceCapability(items: readonly PrivacyScanItem[]): PrivacyCapabilityState {
  for (const state of STATE_ORDER) if (items.some((item) => item.capability === state)) return state
  return items.some((item) => item.itemCount > 0) ? 'ready' : 'empty'
}

/** The items a run carried out (verified cleared, or found unchanged), by token, with what each left by design. */
export function carriedOut(result: PrivacyExecutionResult): Map<string, number> {
  return new Map(
    result.items
      .filter((item) => item.verified && (item.status === 'cleared' || item.status === 'unchanged'))
      .map((item) => [item.token, item.leftItemCount]),
  )
}

/**
 * The scan after a run: the back end's own updated scan when it sent one; otherwise the items it
 * carried out hold what they left by design (the pinned clipboard items), or become empty, and each
 * source's state is worked out again.
 */
export function foldPrivacyExecution(scan: PrivacyScanResult, result: PrivacyExecutionResult): PrivacyScanResult {
  if (result.scan) return result.scan
  const done = carriedOut(result)
  const items = scan.items.map((item) => {
    const left = done.get(item.token)
    if (left === undefined) return item
    const kept = { ...item, itemCount: left, estimatedBytes: 0, selectedByDefault: false }
    return left > 0 ? kept : { ...kept, capability: 'empty' as const }
  })
  const coverage = scan.coverage.map((source) => {
    const own = items.filter((item) => item.sourceId === source.sourceId)
    if (own.length === 0) return source
    return { ...source, capability: sourceCapability(own), itemCount: own.reduce((n, item) => n + item.itemCount, 0) }
  })
  return { ...scan, items, coverage }
}

/** Traces and bytes of the chosen items. */
export function selectionTotals(scan: PrivacyScanResult | null, selection: ReadonlySet<string>): { count: number; items: number; bytes: number } {
  const chosen = scan?.items.filter((item) => selection.has(item.token)) ?? []
  return {
    count: chosen.length,
    items: chosen.reduce((n, item) => n + item.itemCount, 0),
    bytes: chosen.reduce((n, item) => n + item.estimatedBytes, 0),
  }
}

/** Result items with the plan entry each stands for, in plan order. */
function inPlanOrder<T extends { token: string }>(
  items: readonly T[],
  planItems: readonly PrivacyExecutionPlanItem[],
): Array<T & { planItem: PrivacyExecutionPlanItem | null }> {
  const order = new Map(planItems.map((item, index) => [item.token, index]))
  return items
    .map((item) => ({ ...item, planItem: planItems[order.get(item.token) ?? -1] ?? null }))
    .sort((a, b) => (order.get(a.token) ?? Infinity) - (order.get(b.token) ?? Infinity))
}

/** One cleared item that left some of the entries the scan counted in place, and the reason code why. */
export interface LeftRow {
  token: string
  planItem: PrivacyExecutionPlanItem | null
  count: number
  reason: string | null
}

/** The items whose clear left entries in place by design, in plan order, each with its plan entry. */
export function leftRows(result: PrivacyExecutionResult, planItems: readonly PrivacyExecutionPlanItem[]): LeftRow[] {
  const left = result.items
    .filter((item) => item.leftItemCount > 0)
    .map((item) => ({ token: item.token, count: item.leftItemCount, reason: item.leftReason }))
  return inPlanOrder(left, planItems)
}

/** One item of an execution that did not end cleared, with what the plan said it was. */
export interface UnclearedRow {
  token: string
  planItem: PrivacyExecutionPlanItem | null
  status: PrivacyClearStatus
  failureReason: string | null
}

/** The items the result reports as failed or stopped, in plan order, each with its plan entry. */
export function unclearedRows(result: PrivacyExecutionResult, planItems: readonly PrivacyExecutionPlanItem[]): UnclearedRow[] {
  const uncleared = result.items
    .filter((item) => item.status === 'failed' || item.status === 'cancelled')
    .map((item) => ({ token: item.token, status: item.status, failureReason: item.failureReason }))
  return inPlanOrder(uncleared, planItems)
}
