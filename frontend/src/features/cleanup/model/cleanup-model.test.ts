import { describe, expect, it } from 'vitest'
import type { CleanupActionResult, CleanupRuleScanResult, CleanupScanResult } from '@/shared/contract'
import { foldExecution, groupRules, outcomeOf, rulesForMode, selectedBytes, selectionModeOf } from './cleanup-model'

function rule(ruleId: string, group: CleanupRuleScanResult['group'], bytes: number, extra: Partial<CleanupRuleScanResult> = {}): CleanupRuleScanResult {
  return {
    ruleId,
    category: group === 'userCache' ? 'application' : (group as CleanupRuleScanResult['category']),
    group,
    risk: 'safe',
    defaultSelected: false,
    recommendedSelected: true,
    bytes,
    fileCount: bytes > 0 ? 1 : 0,
    available: true,
    selectable: bytes > 0,
    status: bytes > 0 ? 'found' : 'clean',
    runningProcesses: [],
    requiresAppClose: false,
    sources: [],
    sourceCount: 0,
    sourcesTruncated: false,
    scanElapsedMs: 0,
    ...extra,
  }
}

function action(ruleId: string, status: CleanupActionResult['status'], releasedBytes: number, extra: Partial<CleanupActionResult> = {}): CleanupActionResult {
  return { ruleId, actionKind: 'delete', status, reasonCode: null, bytesExpected: 0, releasedBytes, affectedItemCount: releasedBytes > 0 ? 1 : 0, failedItemCount: 0, runningProcesses: [], ...extra }
}

const rules = [
  rule('app.b', 'application', 10),
  rule('app.a', 'application', 10),
  rule('system.big', 'system', 500, { recommendedSelected: false }),
  rule('app.clean', 'application', 0),
  rule('special.elevated', 'system', 0, { status: 'requiresElevation' }),
]

describe('cleanup model', () => {
  it('groups listed rules in the fixed order, largest first and ties by name', () => {
    const groups = groupRules(rules, (id) => id)
    expect(groups.map((g) => g.group)).toEqual(['system', 'application'])
    expect(groups[0]!.rules.map((r) => r.ruleId)).toEqual(['system.big', 'special.elevated'])
    expect(groups[1]!.rules.map((r) => r.ruleId)).toEqual(['app.a', 'app.b'])
  })

  it('tells the selection modes apart and sums only what can be cleaned', () => {
    const smart = rulesForMode(rules, 'smart')
    expect([...smart].sort()).toEqual(['app.a', 'app.b'])
    expect(selectionModeOf(rules, smart)).toBe('smart')
    expect(selectionModeOf(rules, rulesForMode(rules, 'all'))).toBe('all')
    expect(selectionModeOf(rules, new Set())).toBe('none')
    expect(selectionModeOf(rules, new Set(['app.a']))).toBe('manual')
    expect(selectedBytes(rules, new Set(['app.a', 'system.big', 'app.clean']))).toBe(510)
  })

  it('folds a run into the scan: completed rules become clean, partial ones shrink', () => {
    const scan = { rules, reclaimableBytes: 520, safeBytes: 520 } as unknown as CleanupScanResult
    const folded = foldExecution(scan, [
      action('app.a', 'completed', 10),
      action('system.big', 'partial', 200, { reasonCode: 'itemsSkipped', failedItemCount: 1 }),
    ])
    const byId = new Map(folded.rules.map((r) => [r.ruleId, r]))
    expect(byId.get('app.a')).toMatchObject({ bytes: 0, selectable: false, status: 'clean' })
    expect(byId.get('system.big')).toMatchObject({ bytes: 300, sourcesTruncated: true, selectable: true })
    expect(folded.reclaimableBytes).toBe(310)
  })

  it('names each outcome the way the result list shows it', () => {
    expect(outcomeOf(action('a', 'completed', 5))).toBe('done')
    expect(outcomeOf(action('a', 'completed', 0))).toBe('noChange')
    expect(outcomeOf(action('a', 'blocked', 0, { reasonCode: 'cancelled' }))).toBe('cancelled')
    expect(outcomeOf(action('a', 'blocked', 0, { reasonCode: 'runningProcesses' }))).toBe('skipped')
    expect(outcomeOf(action('a', 'partial', 1, { reasonCode: 'itemsSkipped' }))).toBe('incomplete')
  })
})
