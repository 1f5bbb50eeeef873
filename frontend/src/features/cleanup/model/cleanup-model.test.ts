// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { CleanupActionResult, CleanupExecutionResult, CleanupRuleScanResult, CleanupScanResult } from '@/shared/contract'
import {
  chooseRule,
  emptySelection,
  foldExecution,
  groupRules,
  runFigures,
  outcomeOf,
  ruleSelectionState,
  selectableSize,
  selectedBytes,
  selectionForMode,
  selectionModeOf,
  toggleSource,
  type Selection,
} from './cleanup-model'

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
    leftOutRoots: [],
    reason: null,
    ...extra,
  }
}

function action(ruleId: string, status: CleanupActionResult['status'], releasedBytes: number, extra: Partial<CleanupActionResult> = {}): CleanupActionResult {
  return { ruleId, actionKind: 'delete', status, reasonCode: null, bytesExpected: 0, releasedBytes, affectedItemCount: releasedBytes > 0 ? 1 : 0, failedItemCount: 0, runningProcesses: [], leftOutRoots: [], ...extra }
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

  it('lists a rule with a reason to tell, yet never chooses it', () => {
    const told = [
      ...rules,
      rule('special.docker-build-cache', 'container', 0, { status: 'limited', reason: 'dockerNotRunning' }),
      rule('app.yarn-cache', 'application', 0, { status: 'limited', leftOutRoots: [{ path: '/home/u/.cache/yarn', reason: 'linked' }] }),
      rule('app.quiet', 'application', 0, { status: 'limited' }),
    ]
    const listed = groupRules(told, (id) => id).flatMap((g) => g.rules.map((r) => r.ruleId))
    expect(listed).toContain('special.docker-build-cache')
    expect(listed).toContain('app.yarn-cache')
    expect(listed).not.toContain('app.quiet')
    for (const mode of ['smart', 'all'] as const) {
      const chosen = selectionForMode(told, mode).rules
      expect(chosen.has('special.docker-build-cache')).toBe(false)
      expect(chosen.has('app.yarn-cache')).toBe(false)
    }
  })

  it('tells the selection modes apart and sums only what can be cleaned', () => {
    const smart = selectionForMode(rules, 'smart')
    expect([...smart.rules].sort()).toEqual(['app.a', 'app.b'])
    expect(selectionModeOf(rules, smart)).toBe('smart')
    expect(selectionModeOf(rules, selectionForMode(rules, 'all'))).toBe('all')
    expect(selectionModeOf(rules, emptySelection())).toBe('none')
    expect(selectionModeOf(rules, { rules: new Set(['app.a']), sources: new Map() })).toBe('manual')
    const some: Selection = { rules: new Set(['app.a', 'system.big']), sources: new Map() }
    expect(selectedBytes(rules, some)).toBe(510)
  })

  it('folds a run into the scan: completed rules become clean, partial ones shrink', () => {
    const scan = { rules, reclaimableBytes: 520, safeBytes: 520 } as unknown as CleanupScanResult
    const folded = foldExecution(scan, [
      action('app.a', 'completed', 10),
      action('system.big', 'partial', 200, { reasonCode: 'itemsSkipped', failedItemCount: 1 }),
    ], { rules: new Set(['app.a', 'system.big']), sources: new Map() })
    const byId = new Map(folded.scan.rules.map((r) => [r.ruleId, r]))
    expect(byId.get('app.a')).toMatchObject({ bytes: 0, selectable: false, status: 'clean' })
    expect(byId.get('system.big')).toMatchObject({ bytes: 300, sourcesTruncated: true, selectable: true })
    expect(folded.scan.reclaimableBytes).toBe(310)
    // The completed rule leaves the selection; the partly run one without locations stays.
    expect([...folded.selection.rules]).toEqual(['system.big'])
  })

  describe('choosing single locations', () => {
    const src = (path: string, bytes: number, blockReason: 'requiresClose' | null = null) => ({
      path, bytes, fileCount: 1, modifiedAtMs: 0, blockReason,
    })
    const threeSources = rule('app.locs', 'application', 600, {
      sources: [src('/c/a', 100), src('/c/b', 200), src('/c/c', 300)], sourceCount: 3,
    })
    const toggled = (r: CleanupRuleScanResult, paths: string[], start: Selection = emptySelection()) =>
      paths.reduce((selection, path) => toggleSource(selection, r, path), start)

    it.each([
      // [what, paths toggled from nothing, expected state, expected entry, expected bytes]
      ['one location of an unchosen rule', ['/c/a'], 'partial', { mode: 'include', paths: ['/c/a'] }, 100],
      ['then every other one: the whole rule', ['/c/a', '/c/b', '/c/c'], 'all', undefined, 600],
      ['the last listed location taken back', ['/c/a', '/c/a'], 'none', undefined, 0],
    ] as const)('%s', (_what, paths, state, entry, bytes) => {
      const selection = toggled(threeSources, [...paths])
      expect(ruleSelectionState(threeSources, selection)).toBe(state)
      expect(selection.sources.get('app.locs')).toEqual(entry && { ruleId: 'app.locs', ...entry })
      expect(selection.rules.has('app.locs')).toBe(state !== 'none')
      expect(selectedBytes([threeSources], selection)).toBe(bytes)
    })

    it('leaves out locations of a wholly chosen rule and un-chooses it when none is left', () => {
      const whole = chooseRule(emptySelection(), threeSources)
      const lessOne = toggleSource(whole, threeSources, '/c/b')
      expect(lessOne.sources.get('app.locs')).toEqual({ ruleId: 'app.locs', mode: 'exclude', paths: ['/c/b'] })
      expect(selectedBytes([threeSources], lessOne)).toBe(400)
      expect(toggled(threeSources, ['/c/a', '/c/c'], lessOne).rules.has('app.locs')).toBe(false)
    })

    it('never turns a rule with cut-off locations into a whole choice by listing paths', () => {
      const truncated = { ...threeSources, sourcesTruncated: true, bytes: 5000 }
      const selection = toggled(truncated, ['/c/a', '/c/b', '/c/c'])
      expect(ruleSelectionState(truncated, selection)).toBe('partial')
      expect(selectedBytes([truncated], selection)).toBe(600)
    })

    it('chooses only the free locations of a rule with blocked ones and counts only those', () => {
      const blocked = rule('app.blocked', 'application', 300, {
        sources: [src('/b/free', 100), src('/b/busy', 200, 'requiresClose')], sourceCount: 2,
      })
      expect(selectableSize(blocked)).toBe(100)
      const selection = chooseRule(emptySelection(), blocked)
      expect(selection.sources.get('app.blocked')).toEqual({ ruleId: 'app.blocked', mode: 'include', paths: ['/b/free'] })
      expect(ruleSelectionState(blocked, selection)).toBe('all')
      expect(toggleSource(selection, blocked, '/b/busy')).toBe(selection)
      // A running tool does not block a project folder.
      const project = { ...blocked, category: 'project' as const, group: 'project' as const }
      expect(selectableSize(project)).toBe(300)
    })

    it('keeps what a location run left out: the rule shows only the locations not cleaned', () => {
      const scan = { rules: [threeSources] } as unknown as CleanupScanResult
      const selection = toggled(threeSources, ['/c/a'])
      const folded = foldExecution(scan, [action('app.locs', 'completed', 100)], selection)
      expect(folded.scan.rules[0]).toMatchObject({ bytes: 500, sourceCount: 2, status: 'found', selectable: true })
      expect(folded.scan.rules[0]!.sources.map((s) => s.path)).toEqual(['/c/b', '/c/c'])
      expect(folded.selection.rules.size).toBe(0)
    })
  })

  it('names each outcome the way the result list shows it', () => {
    expect(outcomeOf(action('a', 'completed', 5))).toBe('done')
    expect(outcomeOf(action('a', 'completed', 0))).toBe('noChange')
    expect(outcomeOf(action('a', 'blocked', 0, { reasonCode: 'cancelled' }))).toBe('cancelled')
    expect(outcomeOf(action('a', 'blocked', 0, { reasonCode: 'runningProcesses' }))).toBe('skipped')
    expect(outcomeOf(action('a', 'blocked', 0, { reasonCode: 'itemsSkipped' }))).toBe('skipped')
    expect(outcomeOf(action('a', 'partial', 9, { reasonCode: 'mountedFileSystem' }))).toBe('done')
    expect(outcomeOf(action('a', 'partial', 1, { reasonCode: 'itemsSkipped' }))).toBe('incomplete')
  })

  describe('what is skipped on purpose is not a failure', () => {
    const chrome = rule('browser.chrome-cache', 'browser', 40, { status: 'requiresClose', requiresAppClose: true, runningProcesses: ['chrome'] })
    const pip = rule('app.pip-cache', 'application', 5000)

    it('does not recommend a rule its running application would make the cleanup skip', () => {
      const held = [chrome, pip, rule('project.node', 'project', 70, { status: 'requiresClose' })]
      expect([...selectionForMode(held, 'smart').rules].sort()).toEqual(['app.pip-cache', 'project.node'])
      // Chosen on purpose, it still can be: "all" takes it.
      expect(selectionForMode(held, 'all').rules.has('browser.chrome-cache')).toBe(true)
    })

    it('counts skipped items apart from failures and drops a rule cleaned around its mount', () => {
      const actions = [
        action('browser.chrome-cache', 'blocked', 0, { reasonCode: 'runningProcesses', failedItemCount: 1 }),
        action('app.pip-cache', 'partial', 5000, { reasonCode: 'mountedFileSystem', failedItemCount: 1 }),
        action('app.tmp', 'partial', 3, { reasonCode: 'itemsSkipped', failedItemCount: 2 }),
      ]
      // Each figure counts rows: one skipped, the one cleaned around its mount done, one failed.
      expect(runFigures({ actions, releasedBytes: 5003 } as CleanupExecutionResult, undefined)).toEqual({ released: 5003, processed: 1, skipped: 1, failed: 1 })
      const scan = { rules: [chrome, pip] } as unknown as CleanupScanResult
      const folded = foldExecution(scan, actions.slice(0, 2), { rules: new Set(['browser.chrome-cache', 'app.pip-cache']), sources: new Map() })
      const byId = new Map(folded.scan.rules.map((r) => [r.ruleId, r]))
      expect(byId.get('app.pip-cache')).toMatchObject({ bytes: 0, selectable: false, status: 'clean' })
      expect(byId.get('browser.chrome-cache')).toMatchObject({ bytes: 40, status: 'requiresClose' })
      expect([...folded.selection.rules]).toEqual(['browser.chrome-cache'])
      expect(groupRules(folded.scan.rules, (id) => id).flatMap((g) => g.rules.map((r) => r.ruleId))).toEqual(['browser.chrome-cache'])
    })

    it('keeps the locations a run cleaned around a mount left out', () => {
      const source = (path: string, bytes: number) => ({ path, bytes, fileCount: 1, modifiedAtMs: 0, blockReason: null })
      const twoPlaces = rule('app.pip-cache', 'application', 300, { sources: [source('/p/http', 100), source('/p/wheels', 200)], sourceCount: 2 })
      const selection = toggleSource(emptySelection(), twoPlaces, '/p/http')
      const folded = foldExecution({ rules: [twoPlaces] } as unknown as CleanupScanResult, [
        action('app.pip-cache', 'partial', 100, { reasonCode: 'mountedFileSystem', failedItemCount: 1 }),
      ], selection)
      expect(folded.scan.rules[0]).toMatchObject({ bytes: 200, sourceCount: 1, status: 'found', selectable: true })
      expect(folded.selection.rules.size).toBe(0)
    })
  })
})
