import type {
  ApplicationLeftoverExecutionResult,
  CleanupActionResult,
  CleanupExecutionResult,
  CleanupRuleScanResult,
  CleanupScanResult,
  CleanupSourceDetail,
} from '@/shared/contract'
import { leftAroundMount, tallyRows, type RowTally } from '@/shared/cleanup-outcomes'

export { outcomeOf, type RuleOutcome } from '@/shared/cleanup-outcomes'

/** The order the groups are shown in; a group without listed rules is left out. */
export const GROUP_ORDER = [
  'custom',
  'system',
  'userCache',
  'application',
  'browser',
  'applicationOptimization',
  'ai',
  'development',
  'xcode',
  'container',
  'project',
] as const

export type GroupId = (typeof GROUP_ORDER)[number]
export type SelectionMode = 'smart' | 'all' | 'none' | 'manual'

export interface RuleGroup {
  group: GroupId
  rules: CleanupRuleScanResult[]
  bytes: number
}

/**
 * A rule is listed when it can be cleaned or asks for an administrator check, and also when it has
 * a reason to tell (a service that is not running, a location left out): otherwise it would vanish
 * without a word.
 */
export function isListed(rule: CleanupRuleScanResult): boolean {
  return rule.selectable || rule.status === 'requiresElevation' || rule.reason != null || rule.leftOutRoots.length > 0
}

/** The listed rules by group, largest first, ties by name; empty groups are left out. */
export function groupRules(rules: readonly CleanupRuleScanResult[], nameOf: (id: string) => string): RuleGroup[] {
  const groups: RuleGroup[] = []
  for (const group of GROUP_ORDER) {
    const listed = rules
      .filter((rule) => rule.group === group && isListed(rule))
      .sort((a, b) => b.bytes - a.bytes || nameOf(a.ruleId).localeCompare(nameOf(b.ruleId)))
    if (listed.length > 0) groups.push({ group, rules: listed, bytes: listed.reduce((sum, r) => sum + r.bytes, 0) })
  }
  return groups
}

/** A choice of some of a rule's locations: only these (include) or all but these (exclude). */
export interface SourceSelection {
  ruleId: string
  mode: 'include' | 'exclude'
  paths: string[]
}

/** The chosen rules and, per chosen rule, at most one location entry; no entry means all locations. */
export interface Selection {
  rules: ReadonlySet<string>
  sources: ReadonlyMap<string, SourceSelection>
}

export type RuleSelectionState = 'all' | 'partial' | 'none'

export const emptySelection = (): Selection => ({ rules: new Set(), sources: new Map() })

/**
 * A location can be chosen on its own when nothing blocks it; a project folder whose tool is
 * running still can, since the project cleaner waits for the tool itself.
 */
export function canChooseSource(rule: CleanupRuleScanResult, source: CleanupSourceDetail): boolean {
  if (!rule.selectable) return false
  return source.blockReason == null || (rule.category === 'project' && source.blockReason === 'requiresClose')
}

function choosableSources(rule: CleanupRuleScanResult): CleanupSourceDetail[] {
  return rule.sources.filter((source) => canChooseSource(rule, source))
}

/** Truncated lists hide locations, so they always count as wholly choosable. */
function wholeRuleChoosable(rule: CleanupRuleScanResult): boolean {
  return rule.sourcesTruncated || rule.sources.every((source) => canChooseSource(rule, source))
}

export function selectableSize(rule: CleanupRuleScanResult): number {
  if (!rule.selectable) return 0
  if (wholeRuleChoosable(rule)) return rule.bytes
  return choosableSources(rule).reduce((sum, source) => sum + source.bytes, 0)
}

function listedSum(rule: CleanupRuleScanResult, paths: readonly string[], key: 'bytes' | 'fileCount'): number {
  const listed = new Set(paths)
  return rule.sources.filter((source) => listed.has(source.path)).reduce((sum, source) => sum + source[key], 0)
}

function chosenAmount(rule: CleanupRuleScanResult, entry: SourceSelection | undefined, key: 'bytes' | 'fileCount'): number {
  if (!entry) return rule[key]
  const listed = listedSum(rule, entry.paths, key)
  return entry.mode === 'include' ? listed : Math.max(0, rule[key] - listed)
}

export function ruleSelectionState(rule: CleanupRuleScanResult, selection: Selection): RuleSelectionState {
  if (!selection.rules.has(rule.ruleId)) return 'none'
  const entry = selection.sources.get(rule.ruleId)
  if (!entry) return 'all'
  if (entry.mode === 'exclude' && entry.paths.length === 0) return 'all'
  if (entry.mode === 'include' && !rule.sourcesTruncated) {
    const listed = new Set(entry.paths)
    const choosable = choosableSources(rule)
    if (choosable.length > 0 && choosable.every((source) => listed.has(source.path))) return 'all'
  }
  return entry.paths.length > 0 ? 'partial' : 'none'
}

function withRule(selection: Selection, ruleId: string, entry: SourceSelection | undefined | null): Selection {
  const rules = new Set(selection.rules)
  const sources = new Map(selection.sources)
  sources.delete(ruleId)
  if (entry === null) {
    rules.delete(ruleId)
  } else {
    rules.add(ruleId)
    if (entry) sources.set(ruleId, entry)
  }
  return { rules, sources }
}

/** Chooses a whole rule: without entry when every location can go, else only the ones that can. */
export function chooseRule(selection: Selection, rule: CleanupRuleScanResult): Selection {
  if (!rule.selectable) return selection
  if (wholeRuleChoosable(rule)) return withRule(selection, rule.ruleId, undefined)
  const paths = choosableSources(rule).map((source) => source.path)
  if (paths.length === 0) return selection
  return withRule(selection, rule.ruleId, { ruleId: rule.ruleId, mode: 'include', paths })
}

export function unchooseRule(selection: Selection, ruleId: string): Selection {
  return withRule(selection, ruleId, null)
}

export function toggleRuleChoice(selection: Selection, rule: CleanupRuleScanResult): Selection {
  return ruleSelectionState(rule, selection) === 'none' ? chooseRule(selection, rule) : unchooseRule(selection, rule.ruleId)
}

/** Toggles one location of a rule; a location that cannot be chosen leaves the selection as it is. */
export function toggleSource(selection: Selection, rule: CleanupRuleScanResult, path: string): Selection {
  const source = rule.sources.find((s) => s.path === path)
  if (!source || !canChooseSource(rule, source)) return selection
  const { ruleId } = rule
  if (!selection.rules.has(ruleId)) return withRule(selection, ruleId, { ruleId, mode: 'include', paths: [path] })
  const entry = selection.sources.get(ruleId) ?? { ruleId, mode: 'exclude' as const, paths: [] }
  const paths = entry.paths.includes(path) ? entry.paths.filter((p) => p !== path) : [...entry.paths, path]
  if (paths.length === 0) return withRule(selection, ruleId, entry.mode === 'include' ? null : undefined)
  const listed = new Set(paths)
  const coversAll =
    !rule.sourcesTruncated && rule.sources.length > 0 && rule.sources.every((s) => listed.has(s.path))
  if (coversAll) return withRule(selection, ruleId, entry.mode === 'exclude' ? null : undefined)
  return withRule(selection, ruleId, { ruleId, mode: entry.mode, paths })
}

/**
 * A rule whose application holds its files and was running at the scan: unless the user closes it
 * first, a cleanup skips it. A project folder is not, since its cleaner waits for the tool itself.
 */
export function heldByRunningApplication(rule: CleanupRuleScanResult): boolean {
  return rule.status === 'requiresClose' && rule.category !== 'project'
}

/**
 * The rules a selection mode chooses, each as a whole. The recommended set leaves out what a
 * cleanup would certainly skip, so a default clean does not end with it.
 */
export function selectionForMode(rules: readonly CleanupRuleScanResult[], mode: 'smart' | 'all' | 'none'): Selection {
  let selection = emptySelection()
  if (mode === 'none') return selection
  for (const rule of rules) {
    if (selectableSize(rule) <= 0) continue
    if (mode === 'all' || (rule.recommendedSelected && !heldByRunningApplication(rule))) selection = chooseRule(selection, rule)
  }
  return selection
}

function sameSelection(rules: readonly CleanupRuleScanResult[], a: Selection, b: Selection): boolean {
  if (a.rules.size !== b.rules.size || ![...a.rules].every((id) => b.rules.has(id))) return false
  return rules.every((rule) => !a.rules.has(rule.ruleId) || ruleSelectionState(rule, a) === ruleSelectionState(rule, b))
}

export function selectionModeOf(rules: readonly CleanupRuleScanResult[], selection: Selection): SelectionMode {
  if (selection.rules.size === 0) return 'none'
  if (sameSelection(rules, selection, selectionForMode(rules, 'smart'))) return 'smart'
  if (sameSelection(rules, selection, selectionForMode(rules, 'all'))) return 'all'
  return 'manual'
}

export function ruleSelectedBytes(rule: CleanupRuleScanResult, selection: Selection): number {
  return selection.rules.has(rule.ruleId) ? chosenAmount(rule, selection.sources.get(rule.ruleId), 'bytes') : 0
}

export function selectedBytes(rules: readonly CleanupRuleScanResult[], selection: Selection): number {
  return rules.reduce((sum, rule) => sum + ruleSelectedBytes(rule, selection), 0)
}

/** Totals from the selectable rules, as the back end computes them. */
export function withTotals(scan: CleanupScanResult): CleanupScanResult {
  const selectable = scan.rules.filter((rule) => rule.selectable)
  return {
    ...scan,
    reclaimableBytes: selectable.reduce((sum, rule) => sum + rule.bytes, 0),
    safeBytes: selectable.filter((rule) => rule.risk === 'safe').reduce((sum, rule) => sum + rule.bytes, 0),
  }
}

export interface FoldedExecution {
  scan: CleanupScanResult
  selection: Selection
}

/**
 * A finished run folded into the scan shown and the selection. A rule whose every action completed
 * keeps only the locations that were left out of the run (or is clean); one that ran only in part
 * keeps its place with what it released taken off, its locations no longer known.
 */
export function foldExecution(
  scan: CleanupScanResult,
  actions: readonly CleanupActionResult[],
  selection: Selection = emptySelection(),
): FoldedExecution {
  const byRule = new Map<string, CleanupActionResult[]>()
  for (const action of actions) byRule.set(action.ruleId, [...(byRule.get(action.ruleId) ?? []), action])
  let next = selection
  const rules = scan.rules.map((rule): CleanupRuleScanResult => {
    const ruleActions = byRule.get(rule.ruleId)
    if (!ruleActions) return rule
    const entry = selection.rules.has(rule.ruleId) ? selection.sources.get(rule.ruleId) : undefined
    // Cleaned around a mount inside is cleaned all the same: what stays was never the rule's to free.
    if (ruleActions.every((action) => action.status === 'completed' || leftAroundMount(action))) {
      next = unchooseRule(next, rule.ruleId)
      const listed = new Set(entry?.paths ?? [])
      const left = entry ? rule.sources.filter((s) => (entry.mode === 'include' ? !listed.has(s.path) : listed.has(s.path))) : []
      const bytes = left.reduce((sum, s) => sum + s.bytes, 0)
      if (left.length === 0 || bytes === 0) {
        return { ...rule, bytes: 0, fileCount: 0, sources: [], sourceCount: 0, selectable: false, status: 'clean' }
      }
      return {
        ...rule,
        bytes,
        fileCount: left.reduce((sum, s) => sum + s.fileCount, 0),
        sources: left,
        sourceCount: left.length,
        sourcesTruncated: false,
        status: left.some((s) => s.blockReason === 'requiresClose') ? 'requiresClose' : 'found',
      }
    }
    const released = ruleActions.reduce((sum, action) => sum + action.releasedBytes, 0)
    const affected = ruleActions.reduce((sum, action) => sum + action.affectedItemCount, 0)
    if (released === 0 && affected === 0) return rule
    const bytes = Math.max(0, rule.bytes - released)
    // Down to nothing it measured: nothing is left to offer.
    if (bytes === 0) {
      next = unchooseRule(next, rule.ruleId)
      return { ...rule, bytes: 0, fileCount: 0, sources: [], sourceCount: 0, selectable: false, status: 'clean' }
    }
    if (entry) next = unchooseRule(next, rule.ruleId)
    return {
      ...rule,
      bytes,
      fileCount: Math.max(0, rule.fileCount - affected),
      sources: [],
      sourcesTruncated: true,
    }
  })
  return { scan: withTotals({ ...scan, rules }), selection: next }
}

/**
 * The figures of one run, its rules and its application leftovers together: the space freed, and
 * the rows counted by how they ended, so each figure equals the rows that read that way (a rule
 * skipped while its application ran, or cleaned around a mount, is not a failure).
 */
export function runFigures(
  result: CleanupExecutionResult | undefined,
  leftovers: ApplicationLeftoverExecutionResult | undefined,
): RowTally & { released: number } {
  return {
    released: (result?.releasedBytes ?? 0) + (leftovers?.releasedBytes ?? 0),
    ...tallyRows(result?.actions ?? [], leftovers?.actions.map((a) => a.status) ?? []),
  }
}

/**
 * The footer's mode with the application leftovers beside the rules: leftovers chosen alone read
 * as "manual", "smart" holds only with exactly the leftovers chosen by default, "all" only with
 * every leftover.
 */
export function combinedSelectionMode(
  rulesMode: SelectionMode,
  leftovers: readonly { candidateId: string; defaultSelected: boolean }[],
  chosen: ReadonlySet<string>,
): SelectionMode {
  if (leftovers.length === 0) return rulesMode
  const defaults = leftovers.filter((c) => c.defaultSelected).map((c) => c.candidateId)
  switch (rulesMode) {
    case 'none':
      return chosen.size === 0 ? 'none' : 'manual'
    case 'smart':
      return chosen.size === defaults.length && defaults.every((id) => chosen.has(id)) ? 'smart' : 'manual'
    case 'all':
      return leftovers.every((c) => chosen.has(c.candidateId)) ? 'all' : 'manual'
    default:
      return 'manual'
  }
}

/** The leftovers a selection mode chooses: the default ones for "smart", every one for "all". */
export function leftoversForMode(
  leftovers: readonly { candidateId: string; defaultSelected: boolean }[],
  mode: 'smart' | 'all' | 'none',
): Set<string> {
  if (mode === 'none') return new Set()
  return new Set(leftovers.filter((c) => mode === 'all' || c.defaultSelected).map((c) => c.candidateId))
}

/**
 * Whether an action's estimate is a measurement: a rule or cleaner stopped before it measured
 * anything reports 0 expected, which is not "nothing to free".
 */
export function estimateMeasured(action: CleanupActionResult): boolean {
  return action.bytesExpected > 0 || (action.status !== 'blocked' && action.status !== 'failed')
}

/** A fresh id for one deep cleanup, shared by every step that lands in its history entry. */
export function newOperationId(): string {
  return globalThis.crypto.randomUUID()
}
