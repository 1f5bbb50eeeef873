import type { CleanupActionResult, CleanupRuleScanResult, CleanupScanResult } from '@/shared/contract'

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

/** A rule is listed when it can be cleaned or asks for an administrator check. */
export function isListed(rule: CleanupRuleScanResult): boolean {
  return rule.selectable || rule.status === 'requiresElevation'
}

export function selectableSize(rule: CleanupRuleScanResult): number {
  return rule.selectable ? rule.bytes : 0
}

/** The listed rules by group, largest first, ties by id; empty groups are left out. */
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

/** The rules a selection mode chooses. */
export function rulesForMode(rules: readonly CleanupRuleScanResult[], mode: 'smart' | 'all'): Set<string> {
  return new Set(
    rules
      .filter((rule) => selectableSize(rule) > 0 && (mode === 'all' || rule.recommendedSelected))
      .map((rule) => rule.ruleId),
  )
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  return a.size === b.size && [...a].every((id) => b.has(id))
}

export function selectionModeOf(rules: readonly CleanupRuleScanResult[], selected: ReadonlySet<string>): SelectionMode {
  if (selected.size === 0) return 'none'
  if (sameSet(selected, rulesForMode(rules, 'smart'))) return 'smart'
  if (sameSet(selected, rulesForMode(rules, 'all'))) return 'all'
  return 'manual'
}

export function selectedBytes(rules: readonly CleanupRuleScanResult[], selected: ReadonlySet<string>): number {
  return rules.filter((rule) => selected.has(rule.ruleId)).reduce((sum, rule) => sum + selectableSize(rule), 0)
}

export function selectedFileCount(rules: readonly CleanupRuleScanResult[], selected: ReadonlySet<string>): number {
  return rules.filter((rule) => selected.has(rule.ruleId) && rule.selectable).reduce((sum, r) => sum + r.fileCount, 0)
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

/**
 * A finished run folded into the scan shown: a rule whose every action completed is clean now;
 * one that ran only in part keeps its place with what it released taken off.
 */
export function foldExecution(scan: CleanupScanResult, actions: readonly CleanupActionResult[]): CleanupScanResult {
  const byRule = new Map<string, CleanupActionResult[]>()
  for (const action of actions) byRule.set(action.ruleId, [...(byRule.get(action.ruleId) ?? []), action])
  const rules = scan.rules.map((rule): CleanupRuleScanResult => {
    const ruleActions = byRule.get(rule.ruleId)
    if (!ruleActions) return rule
    if (ruleActions.every((action) => action.status === 'completed')) {
      return { ...rule, bytes: 0, fileCount: 0, sources: [], sourceCount: 0, selectable: false, status: 'clean' }
    }
    const released = ruleActions.reduce((sum, action) => sum + action.releasedBytes, 0)
    const affected = ruleActions.reduce((sum, action) => sum + action.affectedItemCount, 0)
    if (released === 0 && affected === 0) return rule
    return {
      ...rule,
      bytes: Math.max(0, rule.bytes - released),
      fileCount: Math.max(0, rule.fileCount - affected),
      sources: [],
      sourcesTruncated: true,
    }
  })
  return withTotals({ ...scan, rules })
}

export type RuleOutcome = 'done' | 'noChange' | 'incomplete' | 'cancelled' | 'skipped'

export function outcomeOf(action: CleanupActionResult): RuleOutcome {
  if (action.reasonCode === 'cancelled') return 'cancelled'
  if (action.status === 'blocked') return 'skipped'
  if (action.status === 'completed' || action.status === 'previewed') {
    return action.affectedItemCount === 0 && action.releasedBytes === 0 && action.status === 'completed'
      ? 'noChange'
      : 'done'
  }
  return 'incomplete'
}

/** A fresh id for one deep cleanup, shared by every step that lands in its history entry. */
export function newOperationId(): string {
  return globalThis.crypto.randomUUID()
}
