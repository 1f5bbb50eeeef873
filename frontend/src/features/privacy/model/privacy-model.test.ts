// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { PrivacyExecutionPlanItem, PrivacyExecutionResult, PrivacyScanItem, PrivacyScanResult } from '@/shared/contract'
import {
  BLOCKED_STATES,
  defaultSelection,
  foldPrivacyExecution,
  isSelectable,
  keepSelectable,
  planConsequences,
  shownGroups,
  sourceCapability,
  unclearedRows,
} from './privacy-model'
import english from '@labels/en-US.json'

const item = (token: string, over: Partial<PrivacyScanItem> = {}): PrivacyScanItem => ({
  token,
  sourceId: 'chromium',
  sourceName: 'Chromium',
  profileId: 'chromium:Default',
  profileName: 'Person 1',
  category: 'browserActivity',
  kind: 'browsingHistory',
  sensitivity: 'activity',
  impact: 'low',
  recommendation: 'recommended',
  capability: 'ready',
  itemCount: 5,
  estimatedBytes: 100,
  selectedByDefault: true,
  requiresBrowserClose: false,
  synchronizationMayPropagate: false,
  ...over,
})

const scanOf = (items: PrivacyScanItem[]): PrivacyScanResult => ({
  schemaVersion: 6,
  scanId: 's1',
  revision: 'r1',
  timeRange: 'allTime',
  scannedAtMs: 0,
  elapsedMs: 0,
  items,
  coverage: [...new Set(items.map((i) => i.sourceId))].map((sourceId) => ({
    sourceId,
    sourceName: sourceId,
    iconPath: null,
    capability: 'ready' as const,
    itemCount: items.filter((i) => i.sourceId === sourceId).reduce((n, i) => n + i.itemCount, 0),
  })),
})

describe('privacy selection', () => {
  it.each([
    { over: {}, selectable: true },
    { over: { itemCount: 0 }, selectable: false },
    { over: { capability: 'empty' as const, itemCount: 0 }, selectable: false },
    { over: { capability: 'browserRunning' as const, itemCount: 0 }, selectable: true },
    { over: { capability: 'applicationRunning' as const }, selectable: true },
    { over: { capability: 'schemaUnsupported' as const }, selectable: false },
    { over: { capability: 'unavailable' as const }, selectable: false },
    { over: { recommendation: 'reviewOnly' as const }, selectable: false },
    { over: { recommendation: 'unsupported' as const, capability: 'browserRunning' as const }, selectable: false },
    { over: { recommendation: 'manual' as const }, selectable: true },
  ])('$over is selectable: $selectable', ({ over, selectable }) => {
    expect(isSelectable(item('t', over))).toBe(selectable)
  })

  it('starts with the default items that can be chosen and keeps only selectable tokens', () => {
    const scan = scanOf([
      item('a'),
      item('b', { selectedByDefault: false }),
      item('c', { capability: 'unavailable' }),
      item('d', { capability: 'browserRunning' }),
    ])
    expect([...defaultSelection(scan)].sort()).toEqual(['a', 'd'])
    expect([...keepSelectable(new Set(['a', 'b', 'c', 'gone']), scan)].sort()).toEqual(['a', 'b'])
  })
})

describe('privacy sources', () => {
  it('groups browsers before applications and system sources, each source by profile', () => {
    const scan = scanOf([
      item('v', { sourceId: 'vim', sourceName: 'Vim', category: 'applicationActivity', profileId: null, profileName: null, kind: 'editorLocalHistory' }),
      item('h'),
      item('c', { kind: 'cookies', category: 'browserAccountState' }),
      item('w', { profileName: 'Work' }),
      item('s', { sourceId: 'shell', category: 'systemActivity', profileId: null, profileName: null, kind: 'shellHistory' }),
    ])
    const groups = shownGroups(scan)
    expect(groups.map((g) => g.id)).toEqual(['browsers', 'applications', 'system'])
    const [chromium] = groups[0]!.sources
    expect(chromium!.profiles.map((p) => [p.profileName, p.items.map((i) => i.token)])).toEqual([
      ['Person 1', ['h', 'c']],
      ['Work', ['w']],
    ])
    expect(shownGroups(scanOf([]))).toEqual([])
  })

  it.each([
    { states: ['ready', 'browserRunning', 'unsupported'], counts: [1, 1, 1], expected: 'unsupported' },
    { states: ['ready', 'applicationRunning', 'browserRunning'], counts: [0, 0, 0], expected: 'applicationRunning' },
    { states: ['schemaUnsupported', 'permissionRequired'], counts: [0, 0], expected: 'schemaUnsupported' },
    { states: ['ready', 'empty'], counts: [3, 0], expected: 'ready' },
    { states: ['empty', 'empty'], counts: [0, 0], expected: 'empty' },
  ] as const)('a source with $states is $expected', ({ states, counts, expected }) => {
    expect(sourceCapability(states.map((capability, i) => item(`t${i}`, { capability, itemCount: counts[i] })))).toBe(expected)
  })
})

describe('folding a privacy run', () => {
  const scan = scanOf([item('a'), item('b', { kind: 'cookies' }), item('c', { kind: 'downloadHistory', capability: 'browserRunning' })])
  const result = (items: PrivacyExecutionResult['items'], withScan: PrivacyScanResult | null = null): PrivacyExecutionResult => ({
    planId: 'p',
    historySaved: true,
    affectedItemCount: 5,
    failedItemCount: items.filter((i) => i.status === 'failed').length,
    items,
    scan: withScan,
  })

  it('takes the back end scan when the run sent one', () => {
    const fresh = scanOf([item('z')])
    expect(foldPrivacyExecution(scan, result([], fresh))).toBe(fresh)
  })

  it('empties only the verified cleared or unchanged items and recomputes each source', () => {
    const folded = foldPrivacyExecution(
      scan,
      result([
        { token: 'a', status: 'cleared', affectedItemCount: 5, verified: true, failureReason: null, leftItemCount: 0, leftReason: null },
        { token: 'b', status: 'cleared', affectedItemCount: 5, verified: false, failureReason: null, leftItemCount: 0, leftReason: null },
        { token: 'c', status: 'failed', affectedItemCount: 0, verified: false, failureReason: 'browserRunning', leftItemCount: 0, leftReason: null },
      ]),
    )
    const a = folded.items.find((i) => i.token === 'a')!
    expect([a.itemCount, a.estimatedBytes, a.selectedByDefault, a.capability]).toEqual([0, 0, false, 'empty'])
    expect(folded.items.find((i) => i.token === 'b')!.itemCount).toBe(5)
    expect(folded.coverage[0]).toMatchObject({ capability: 'browserRunning', itemCount: 10 })
  })

  it('keeps what a cleared item left by design, ready, and counts it for its source', () => {
    const folded = foldPrivacyExecution(
      scan,
      result([{ token: 'a', status: 'cleared', affectedItemCount: 3, verified: true, failureReason: null, leftItemCount: 2, leftReason: 'pinnedItemsKept' }]),
    )
    const a = folded.items.find((i) => i.token === 'a')!
    expect([a.itemCount, a.selectedByDefault, a.capability]).toEqual([2, false, 'ready'])
    expect(folded.coverage[0]).toMatchObject({ itemCount: 12 })
  })

  it('lists the failed and stopped items in plan order with their plan entry', () => {
    const planned = ['a', 'b', 'c'].map((token) => ({ token, sourceName: 'Chromium', kind: 'cookies' }) as PrivacyExecutionPlanItem)
    const rows = unclearedRows(
      result([
        { token: 'c', status: 'cancelled', affectedItemCount: 0, verified: false, failureReason: 'operationCancelled', leftItemCount: 0, leftReason: null },
        { token: 'a', status: 'cleared', affectedItemCount: 5, verified: true, failureReason: null, leftItemCount: 0, leftReason: null },
        { token: 'b', status: 'failed', affectedItemCount: 0, verified: false, failureReason: 'sourceChanged', leftItemCount: 0, leftReason: null },
        { token: 'gone', status: 'failed', affectedItemCount: 0, verified: false, failureReason: null, leftItemCount: 0, leftReason: null },
      ]),
      planned,
    )
    expect(rows.map((row) => [row.token, row.status, row.failureReason, row.planItem?.token ?? null])).toEqual([
      ['b', 'failed', 'sourceChanged', 'b'],
      ['c', 'cancelled', 'operationCancelled', 'c'],
      ['gone', 'failed', null, null],
    ])
  })

  // The confirmation names what the chosen items change, and only the kinds chosen: shell and
  // browsing history alone warn of nothing; saved passwords warn of themselves, not of form entries.
  it('names each consequence of the plan with the kinds chosen that have it', () => {
    const planned = (kind: PrivacyExecutionPlanItem['kind'], impact: PrivacyExecutionPlanItem['impact']) =>
      ({ token: kind, kind, impact }) as PrivacyExecutionPlanItem
    expect(planConsequences([planned('shellHistory', 'workflow'), planned('browsingHistory', 'low')])).toEqual([])
    expect(
      planConsequences([
        planned('savedPasswords', 'dataLoss'),
        planned('cookies', 'signOut'),
        planned('shellHistory', 'workflow'),
        planned('editorLocalHistory', 'dataLoss'),
        planned('savedPasswords', 'dataLoss'),
      ]),
    ).toEqual([
      { impact: 'signOut', kinds: ['cookies'] },
      { impact: 'dataLoss', kinds: ['savedPasswords', 'editorLocalHistory'] },
    ])
    const reasons = english.privacy.stateReasons as Record<string, string>
    expect(BLOCKED_STATES.filter((state) => !reasons[state])).toEqual([])
  })
})
