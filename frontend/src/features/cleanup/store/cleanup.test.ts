// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type {
  ApplicationLeftoverCandidate,
  ApplicationLeftoverExecutionResult,
  ApplicationLeftoverScanResult,
  CleanupActionResult,
  CleanupExecutionProgressEvent,
  CleanupExecutionResult,
  CleanupRuleScanResult,
  CleanupScanResult,
} from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { MemoryStore } from '@/testing/memory-store'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({ store: undefined as unknown as MemoryStore }))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async () => {},
  resolveStandardFolder: async () => '',
  chooseFolders: async () => [],
}))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const rule = (ruleId: string, bytes: number, recommendedSelected = true): CleanupRuleScanResult => ({
  ruleId,
  category: 'application',
  group: 'application',
  risk: 'safe',
  defaultSelected: false,
  recommendedSelected,
  bytes,
  fileCount: 1,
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
})

const scanAnswer: CleanupScanResult = {
  schemaVersion: '1.9',
  customScanId: null,
  missingCustomRootCount: 0,
  scannedAtMs: 90_000,
  disk: { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
  rules: [rule('app.a', 100), rule('app.b', 50), rule('app.c', 10, false)],
  applicationIcons: [],
  warningCount: 0,
  safeBytes: 160,
  reclaimableBytes: 160,
  applicabilityElapsedMs: 0,
  applicableRuleCount: 3,
  filteredRuleCount: 0,
  inventoryApplicationCount: 0,
  inventoryProcessCount: 0,
  elapsedMs: 1_500,
}

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const noLeftovers: ApplicationLeftoverScanResult = {
  schemaVersion: 1, scannedAtMs: 1, supported: true, inventoryComplete: true, accessLimited: false,
  candidates: [], totalBytes: 0, totalFileCount: 0, skippedCount: 0, elapsedMs: 1,
}

async function freshStore() {
  vi.resetModules()
  fake.store = new MemoryStore({})
  bridge.reset()
  // No application left anything behind unless a test says so.
  bridge.reply('scan_application_leftovers', { ...noLeftovers })
  setActivePinia(createPinia())
  const { useCleanupStore } = await import('./cleanup')
  return useCleanupStore()
}

const action = (ruleId: string, releasedBytes: number, over: Partial<CleanupActionResult> = {}): CleanupActionResult => ({
  ruleId, actionKind: 'delete', status: 'completed', reasonCode: null, bytesExpected: releasedBytes, releasedBytes,
  affectedItemCount: 1, failedItemCount: 0, runningProcesses: [], leftOutRoots: [], ...over,
})

const executionAnswer = (actions: CleanupActionResult[]): CleanupExecutionResult => {
  const sum = (key: 'releasedBytes' | 'affectedItemCount' | 'failedItemCount') => actions.reduce((s, a) => s + a[key], 0)
  return {
    planId: 'plan-1', planHash: 'h', expectedBytes: sum('releasedBytes'), releasedBytes: sum('releasedBytes'),
    affectedItemCount: sum('affectedItemCount'), failedItemCount: sum('failedItemCount'), dryRun: false, actions,
    historySaved: false,
    record: {
      schemaVersion: 2, operationId: 'op', category: 'deepCleanup', startedAtMs: 0, finishedAtMs: 1, outcome: 'completed',
      dryRun: false, selectedItemCount: actions.length, affectedItemCount: sum('affectedItemCount'), expectedBytes: 0,
      releasedBytes: sum('releasedBytes'), releasedBytesIsEstimate: false, failedItemCount: sum('failedItemCount'),
      details: { type: 'deepCleanup', payload: { cleanup: { selectedRuleIds: actions.map((a) => a.ruleId), expectedBytes: 0, actions }, applicationLeftovers: null } },
    },
  }
}

const progress = (over: Partial<CleanupExecutionProgressEvent>): CleanupExecutionProgressEvent => ({
  stage: 'cleaning', plannedRuleIds: [], currentRuleId: null, currentItemPath: null, currentRuleAffectedItemCount: 0,
  currentRuleReleasedBytes: 0, completedRuleResults: [], validatedRuleCount: 0, completedRuleCount: 0, totalRuleCount: 0,
  checkedItemCount: 0, checkedBytes: 0, affectedItemCount: 0, releasedBytes: 0, elapsedMs: 0, ...over,
})

const cancelled: CommandError = { code: 'operationCancelled', retryable: false, details: {} }

const candidate = (candidateId: string, bytes: number, defaultSelected: boolean): ApplicationLeftoverCandidate => ({
  candidateId, applicationIdentifier: `app-${candidateId}`, applicationName: `App ${candidateId}`, source: 'applicationSupport',
  path: `/home/u/.config/${candidateId}`, bytes, fileCount: 2, modifiedAtMs: null, confidence: 'high', defaultSelected,
  evidence: [], snapshotFingerprint: `fp-${candidateId}`, sharedWith: null,
})
const leftoverScan: ApplicationLeftoverScanResult = {
  schemaVersion: 1, scannedAtMs: 1, supported: true, inventoryComplete: true, accessLimited: false,
  candidates: [candidate('one', 40, true), candidate('two', 7, false)], totalBytes: 47, totalFileCount: 4, skippedCount: 0, elapsedMs: 1,
}

describe('cleanup store', () => {
  beforeEach(() => vi.restoreAllMocks())

  it('offers application leftovers after a scan and cleans them in the same run, under the same id', async () => {
    const cleanup = await freshStore()
    const deleted: ApplicationLeftoverExecutionResult = {
      planId: 'leftovers', expectedBytes: 40, releasedBytes: 40, affectedItemCount: 2, failedItemCount: 0, dryRun: false,
      actions: [{ candidateId: 'one', applicationIdentifier: 'app-one', applicationName: 'App one', status: 'completed', reason: null, expectedBytes: 40, releasedBytes: 40, path: 'C:\\Users\\ada\\AppData\\Roaming\\App one' }],
      historySaved: false,
    }
    bridge
      .reply('scan_cleanup_candidates', scanAnswer)
      .reply('scan_application_leftovers', leftoverScan)
      .reply('execute_cleanup', { ...executionAnswer([action('app.a', 100), action('app.b', 50)]), historySaved: true })
      .reply('execute_application_leftovers', deleted)
    await cleanup.startScan()
    // The smart choice takes the leftovers marked for it, and the figures count them.
    expect([...cleanup.leftoverChoice]).toEqual(['one'])
    expect(cleanup.selectionMode).toBe('smart')
    expect(cleanup.selectedSize).toBe(190)
    cleanup.toggleLeftover('two')
    expect(cleanup.selectionMode).toBe('manual')
    cleanup.choose('none')
    expect(cleanup.leftoverChoice.size).toBe(0)
    cleanup.toggleLeftover('one')
    expect(cleanup.selectionMode).toBe('manual')
    cleanup.choose('smart')

    await cleanup.execute()
    const rulesSent = bridge.sent('execute_cleanup')[0]!
    const leftoversSent = bridge.sent('execute_application_leftovers')[0]!
    expect(leftoversSent.deepCleanupOperationId).toBe(rulesSent.deepCleanupOperationId)
    expect(leftoversSent.reviewedItems).toEqual([
      { candidateId: 'one', expectedBytes: 40, expectedFileCount: 2, expectedSnapshotFingerprint: 'fp-one' },
    ])
    expect(cleanup.leftoverResult).toEqual(deleted)
    // Both parts are one history entry: the part that could not write it makes the one warning.
    const { useNotificationStore } = await import('@/features/notifications/store/notifications')
    const warnings = () => useNotificationStore().notifications.filter((n) => n.kind === 'warning').map((n) => n.title)
    expect(warnings()).toEqual(['This run could not be written to the history; what it changed stands.'])
    expect(cleanup.leftoverCandidates.map((c) => c.candidateId)).toEqual(['two'])
    expect(cleanup.leftoverChoice.size).toBe(0)

    // Leftovers alone are a cleanup too; a scan of the user's own rules alone looks for none.
    cleanup.toggleLeftover('two')
    await cleanup.execute()
    expect(bridge.sent('execute_cleanup')).toHaveLength(1)
    expect(bridge.sent('execute_application_leftovers')).toHaveLength(2)
    expect(warnings()).toHaveLength(2)
    await cleanup.startScan({ mode: 'custom', rules: [], includeStandardRules: false })
    expect(bridge.sent('scan_application_leftovers')).toHaveLength(1)
    expect(cleanup.leftoverCandidates).toEqual([])
  })

  it('scans, selects the recommended rules and executes exactly the chosen ones', async () => {
    const cleanup = await freshStore()
    bridge.reply('scan_cleanup_candidates', scanAnswer).reply('execute_cleanup', executionAnswer([action('app.a', 100)]))
    await cleanup.startScan()
    expect([...cleanup.selected].sort()).toEqual(['app.a', 'app.b'])
    expect(cleanup.selectionMode).toBe('smart')
    cleanup.toggleRule('app.b')
    expect(cleanup.selectedSize).toBe(100)
    await cleanup.execute()
    const sent = bridge.sent('execute_cleanup')[0]!
    expect(sent.request.ruleIds).toEqual(['app.a'])
    // The request's own keys and no others: the program dates the scan itself.
    expect(Object.keys(sent.request)).toEqual(['ruleIds', 'dryRun', 'projectRoots', 'sourceSelections'])
    expect(sent.deepCleanupOperationId).toMatch(/^[0-9a-f-]{36}$/)
    expect(cleanup.rules.find((r) => r.ruleId === 'app.a')).toMatchObject({ status: 'clean', bytes: 0 })
    expect(cleanup.selected.size).toBe(0)
    expect(cleanup.operation).toBe('idle')
  })

  it('sends a stop asked for before the first progress as soon as that progress arrives', async () => {
    const cleanup = await freshStore()
    const running = deferred<CleanupExecutionResult>()
    bridge.reply('scan_cleanup_candidates', scanAnswer).reply('execute_cleanup', () => running.promise)
    await cleanup.startScan()
    const execution = cleanup.execute()
    await waitFor(() => expect(bridge.listeners.has('cleanup-execution-progress')).toBe(true))
    await cleanup.cancelExecution()
    expect(bridge.sent('cancel_cleanup_execution')).toHaveLength(0)
    bridge.emit('cleanup-execution-progress', progress({ plannedRuleIds: ['app.a', 'app.b'] }))
    expect(bridge.sent('cancel_cleanup_execution')).toHaveLength(1)
    running.reject(cancelled)
    await execution
    expect(cleanup.operation).toBe('idle')
    expect(bridge.listeners.has('cleanup-execution-progress')).toBe(false)
  })

  it('runs a custom scan without reading exclusions and cleans chosen locations under its scan id', async () => {
    const cleanup = await freshStore()
    fake.store.values.set('scanExclusionPreferences', { schemaVersion: 2, folders: [{ path: '/home/u/keep', scopes: ['cleanup'] }] })
    const customRule: CleanupRuleScanResult = {
      ...rule('custom.rule-1', 300),
      category: 'custom',
      group: 'custom',
      sources: [
        { path: '/data/a', bytes: 100, fileCount: 1, modifiedAtMs: 0, blockReason: null },
        { path: '/data/b', bytes: 200, fileCount: 1, modifiedAtMs: 0, blockReason: null },
      ],
      sourceCount: 2,
    }
    bridge.reply('scan_cleanup_candidates', { ...scanAnswer, customScanId: 7, rules: [customRule] }).reply('execute_cleanup', executionAnswer([]))
    const rules = [{ schemaVersion: 1, id: 'rule-1', name: 'Data', roots: ['/data'], namePatterns: ['*.tmp'], minimumBytes: null, maximumBytes: null, modifiedTime: { mode: 'any' as const }, recursive: true, removeEmptyDirectories: false }]
    await cleanup.startScan({ mode: 'custom', rules, includeStandardRules: false })
    expect(bridge.sent('scan_cleanup_candidates')[0]).toMatchObject({ excludedPaths: [], scanScope: { mode: 'custom', includeStandardRules: false } })
    expect(fake.store.log).not.toContain('get:scanExclusionPreferences')
    cleanup.toggleLocation('custom.rule-1', '/data/b')
    expect(cleanup.selectedSize).toBe(100)
    await cleanup.execute()
    expect(bridge.sent('execute_cleanup')[0]).toMatchObject({
      request: { ruleIds: ['custom.rule-1'], sourceSelections: [{ ruleId: 'custom.rule-1', mode: 'exclude', paths: ['/data/b'] }] },
      scanScope: { mode: 'custom', rules, includeStandardRules: false, scanId: 7 },
      excludedPaths: [],
    })
  })

  it('asks for the volumes again instead of rescanning when a chosen volume is gone', async () => {
    const cleanup = await freshStore()
    let disks = [{ name: 'data', mountPoint: '/mnt/data', totalBytes: 10, availableBytes: 5, usedBytes: 5 }]
    bridge.reply('scan_cleanup_candidates', scanAnswer).reply('list_disks', () => disks)
    await cleanup.startScan({ mode: 'selectedVolumes', volumeMountPoints: ['/mnt/data'] })
    await cleanup.startScan()
    expect(bridge.sent('scan_cleanup_candidates')).toHaveLength(2)
    expect(bridge.sent('scan_cleanup_candidates')[1]).toMatchObject({ scanScope: { mode: 'selectedVolumes', volumeMountPoints: ['/mnt/data'] } })
    disks = []
    await cleanup.startScan()
    expect(bridge.sent('scan_cleanup_candidates')).toHaveLength(2)
    expect(cleanup.volumeChoiceRequest).toBe(1)
    expect(cleanup.operation).toBe('idle')
  })

  it('loads the icons of the running applications the scan resolved, by process name', async () => {
    const cleanup = await freshStore()
    bridge.reply('scan_cleanup_candidates', { ...scanAnswer, applicationIcons: [
      { processName: 'Editor', iconPath: '/opt/editor.png' },
      { processName: 'helper', iconPath: '/opt/editor.png' },
      { processName: 'viewer', iconPath: '/opt/viewer.png' },
    ] })
    bridge.reply('get_application_icons', ({ paths }) => paths.filter((p) => p === '/opt/editor.png').map((path) => ({ path, dataUrl: 'data:image/png;base64,AA==' })))
    await cleanup.startScan()
    await waitFor(() => expect(cleanup.iconOf('editor')).toBe('data:image/png;base64,AA=='))
    expect(bridge.sent('get_application_icons')).toEqual([{ paths: ['/opt/editor.png', '/opt/viewer.png'] }])
    expect(cleanup.iconOf('helper')).toBe('data:image/png;base64,AA==')
    expect(cleanup.iconOf('viewer')).toBeUndefined()
  })

  it('ignores stored custom rules that break a rule and refuses to save invalid ones', async () => {
    const cleanup = await freshStore()
    const rule1 = { schemaVersion: 1, id: 'r1', name: 'Logs', roots: ['/logs'], namePatterns: ['**'], minimumBytes: null, maximumBytes: null, modifiedTime: { mode: 'any' }, recursive: true }
    fake.store.values.set('customCleanupPreferences', { schemaVersion: 1, includeStandardRules: false, rules: [rule1] })
    await cleanup.loadCustomPreferences()
    expect(cleanup.customPreferences).toEqual({ schemaVersion: 1, includeStandardRules: true, rules: [] })
    await expect(cleanup.saveCustomPreferences({ schemaVersion: 1, includeStandardRules: true, rules: [rule1] as never })).rejects.toThrow(/patternInvalid/)
    expect(fake.store.log).not.toContain('set:customCleanupPreferences')
    const fixed = { ...rule1, namePatterns: ['*.log'] }
    await cleanup.saveCustomPreferences({ schemaVersion: 1, includeStandardRules: true, rules: [fixed] as never })
    expect(fake.store.values.get('customCleanupPreferences')).toMatchObject({ rules: [{ id: 'r1', namePatterns: ['*.log'], removeEmptyDirectories: false }] })
  })

  it('does not clean a project folder after the exclusions changed since the scan', async () => {
    const cleanup = await freshStore()
    bridge.reply('scan_cleanup_candidates', { ...scanAnswer, rules: [{ ...rule('project.node', 100), category: 'project', group: 'project' }] })
    await cleanup.startScan()
    fake.store.values.set('scanExclusionPreferences', { schemaVersion: 2, folders: [{ path: '/work/app', scopes: ['cleanup'] }] })
    await cleanup.execute()
    expect(bridge.sent('execute_cleanup')).toHaveLength(0)
    expect(cleanup.notice).toBe('cleanup.exclusionsChanged')
    expect(cleanup.operation).toBe('idle')
  })
})
