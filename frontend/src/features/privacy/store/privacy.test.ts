// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { PrivacyDetailsPage, PrivacyExecutionPlan, PrivacyExecutionResult, PrivacyScanItem, PrivacyScanResult } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { waitFor } from '@/testing/waiting'

vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const { usePrivacyStore } = await import('./privacy')

const item = (token: string, over: Partial<PrivacyScanItem> = {}): PrivacyScanItem => ({
  token,
  sourceId: 'chromium',
  sourceName: 'Chromium',
  profileId: null,
  profileName: null,
  category: 'browserActivity',
  kind: 'browsingHistory',
  sensitivity: 'activity',
  impact: 'low',
  recommendation: 'recommended',
  capability: 'browserRunning',
  itemCount: 5,
  estimatedBytes: 10,
  selectedByDefault: true,
  requiresBrowserClose: true,
  synchronizationMayPropagate: false,
  ...over,
})
const scan: PrivacyScanResult = {
  schemaVersion: 6,
  scanId: 's1',
  revision: 'r',
  timeRange: 'allTime',
  scannedAtMs: 0,
  elapsedMs: 0,
  items: [item('a'), item('b', { sourceId: 'firefox', capability: 'ready', requiresBrowserClose: false })],
  coverage: [],
}
const plan: PrivacyExecutionPlan = {
  schemaVersion: 2,
  planId: 'plan-1',
  scanId: 's1',
  createdAtMs: 0,
  expiresAtMs: 300_000,
  items: [],
  browserCloseRequirements: [{ sourceId: 'chromium', sourceName: 'Chromium', processes: ['chromium'] }],
  requiresConfirmation: true,
  requiresBrowserClose: true,
}

beforeEach(() => {
  bridge.reset()
  setActivePinia(createPinia())
  bridge.reply('scan_privacy', scan)
  bridge.reply('prepare_privacy_execution', plan)
  bridge.reply('execute_privacy', ({ request }): PrivacyExecutionResult => ({
    planId: request.planId,
    historySaved: true,
    affectedItemCount: 5,
    failedItemCount: 0,
    items: [{ token: 'b', status: 'cleared', affectedItemCount: 5, verified: true, failureReason: null, leftItemCount: 0, leftReason: null }],
    scan: null,
  }))
})
afterEach(() => vi.useRealTimers())

// Details that name the scan and item they were read under, and plans with no browser to close.
function detailsByScanAndDirectPlans(): void {
  bridge.reply('get_privacy_details', ({ request }): PrivacyDetailsPage => ({
    schemaVersion: 1,
    scanId: request.scanId,
    token: request.token,
    totalItemCount: 1,
    presentation: 'list',
    entries: [{ label: `${request.scanId}:${request.token}`, itemCount: 1 }],
    nextOffset: null,
  }))
  bridge.reply('prepare_privacy_execution', { ...plan, requiresBrowserClose: false, browserCloseRequirements: [] })
}

describe('the privacy store', () => {
  it('scans the chosen range, pages details and drops an answer for an older request', async () => {
    const store = usePrivacyStore()
    store.setTimeRange('lastSevenDays')
    await store.runScan()
    expect(bridge.sent('scan_privacy')).toEqual([{ request: { timeRange: 'lastSevenDays' } }])
    expect([...store.selection].sort()).toEqual(['a', 'b'])

    let release: () => void = () => {}
    bridge.reply('get_privacy_details', ({ request }): PrivacyDetailsPage | Promise<PrivacyDetailsPage> =>
      request.token === 'a'
        ? new Promise((resolve) => {
            release = () => resolve({ schemaVersion: 1, scanId: 's1', token: 'a', totalItemCount: 5, presentation: 'list', entries: [{ label: 'old', itemCount: 1 }], nextOffset: null })
          })
        : { schemaVersion: 1, scanId: 's1', token: 'b', totalItemCount: 150, presentation: 'list', entries: [{ label: 'b1', itemCount: 1 }], nextOffset: 100 },
    )
    const stale = store.loadDetails('a')
    await store.loadDetails('b')
    release()
    await stale
    expect(store.details?.token).toBe('b')
    await store.loadDetails('b', true)
    expect(bridge.sent('get_privacy_details').map((a) => [a.request.token, a.request.offset, a.request.limit])).toEqual([
      ['a', 0, 100],
      ['b', 0, 100],
      ['b', 100, 100],
    ])
    expect(store.details?.entries.length).toBe(2)
  })

  it('quits the running browser, refreshes every second while it still runs and then executes', async () => {
    vi.useFakeTimers()
    const store = usePrivacyStore()
    await store.runScan()
    await store.prepare()
    expect(store.stage).toBe('confirm')
    await store.confirm()
    expect(store.stage).toBe('close')

    bridge.reply('close_privacy_browsers', {
      mode: 'graceful',
      matchedProcessCount: 1,
      requestedProcessCount: 1,
      remainingProcessCount: 1,
      failedTargetCount: 1,
      targets: [{ targetId: 'chromium', status: 'failed', matchedProcessCount: 1, requestedProcessCount: 1, remainingProcesses: ['chromium'] }],
      elapsedMs: 0,
    })
    let running = true
    bridge.reply('refresh_privacy_browser_status', ({ request }) => ({
      runningProcessCount: running ? 1 : 0,
      targets: request.sourceIds.map((sourceId) => ({ sourceId, runningProcesses: running ? ['chromium'] : [] })),
      elapsedMs: 0,
    }))
    await store.closePrograms(['chromium'])
    expect(store.stage).toBe('force')
    expect(bridge.sent('close_privacy_browsers')).toEqual([{ request: { planId: 'plan-1', sourceIds: ['chromium'], mode: 'graceful' } }])

    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.sent('refresh_privacy_browser_status')).toHaveLength(1)
    expect(bridge.sent('execute_privacy')).toHaveLength(0)
    // Closed by hand: the next refresh finds nothing running and the cleanup goes on.
    running = false
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.sent('execute_privacy')).toEqual([{ request: { planId: 'plan-1', excludedSourceIds: [] } }])
    expect(store.stage).toBe('idle')
    expect(store.plan).toBeNull()
    expect(store.result?.affectedItemCount).toBe(5)
    // The verified item is empty now and no longer selected.
    expect(store.scan?.items.find((i) => i.token === 'b')?.itemCount).toBe(0)
    expect([...store.selection]).toEqual(['a'])
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.sent('refresh_privacy_browser_status')).toHaveLength(2)
  })

  it('prepares what a running browser held back again and goes straight to closing it', async () => {
    const store = usePrivacyStore()
    await store.runScan()
    bridge.reply('prepare_privacy_execution', { ...plan, requiresBrowserClose: false, browserCloseRequirements: [] })
    await store.prepare()
    bridge.reply('execute_privacy', ({ request }): PrivacyExecutionResult => ({
      planId: request.planId,
      historySaved: true,
      affectedItemCount: 0,
      failedItemCount: 1,
      items: [
        { token: 'a', status: 'failed', affectedItemCount: 0, verified: false, failureReason: 'browserRunning', leftItemCount: 0, leftReason: null },
        { token: 'b', status: 'cancelled', affectedItemCount: 0, verified: false, failureReason: 'preflightBlocked', leftItemCount: 0, leftReason: null },
      ],
      scan: null,
    }))
    await store.confirm()
    expect(store.result?.failedItemCount).toBe(1)

    bridge.reply('prepare_privacy_execution', plan)
    await store.retryAfterClosing(['a', 'b', 'gone'])
    expect(bridge.sent('prepare_privacy_execution').at(-1)).toEqual({ request: { scanId: 's1', tokens: ['a', 'b'] } })
    expect(store.result).toBeNull()
    expect(store.stage).toBe('close')
  })

  it('closes the details of an item a run emptied and reads an open list again under the scan the run left', async () => {
    const store = usePrivacyStore()
    await store.runScan()
    detailsByScanAndDirectPlans()
    await store.loadDetails('b')
    await store.prepare()
    await store.confirm()
    expect(store.result?.items[0]?.status).toBe('cleared')
    expect(store.details).toBeNull()

    const left: PrivacyScanResult = { ...scan, scanId: 's2', items: [item('a'), item('b', { itemCount: 0, capability: 'empty' })] }
    bridge.reply('execute_privacy', ({ request }): PrivacyExecutionResult => ({
      planId: request.planId,
      historySaved: true,
      affectedItemCount: 0,
      failedItemCount: 1,
      items: [{ token: 'a', status: 'failed', affectedItemCount: 0, verified: false, failureReason: 'sourceChanged', leftItemCount: 0, leftReason: null }],
      scan: left,
    }))
    await store.loadDetails('a')
    await store.prepare()
    await store.confirm()
    await waitFor(() => expect(store.details?.entries).toEqual([{ label: 's2:a', itemCount: 1 }]))
    expect(bridge.sent('get_privacy_details').map((a) => [a.request.scanId, a.request.token])).toEqual([
      ['s1', 'b'],
      ['s1', 'a'],
      ['s2', 'a'],
    ])
  })

  it('lists what a run left by design, unticked, and reads its open list again under the scan the run left', async () => {
    const store = usePrivacyStore()
    await store.runScan()
    detailsByScanAndDirectPlans()
    const left: PrivacyScanResult = { ...scan, scanId: 's2', items: [item('a'), item('b', { itemCount: 1, capability: 'ready', selectedByDefault: false })] }
    bridge.reply('execute_privacy', ({ request }): PrivacyExecutionResult => ({
      planId: request.planId,
      historySaved: true,
      affectedItemCount: 4,
      failedItemCount: 0,
      items: [{ token: 'b', status: 'cleared', affectedItemCount: 4, verified: true, failureReason: null, leftItemCount: 1, leftReason: 'pinnedItemsKept' }],
      scan: left,
    }))
    store.setSelection(['b'])
    await store.loadDetails('b')
    await store.prepare()
    await store.confirm()
    expect(store.scan?.items.find((i) => i.token === 'b')?.itemCount).toBe(1)
    expect([...store.selection]).toEqual([])
    await waitFor(() => expect(store.details?.entries).toEqual([{ label: 's2:b', itemCount: 1 }]))
  })

  it('skips the running sources, and a new range or selection discards the plan', async () => {
    const store = usePrivacyStore()
    await store.runScan()
    await store.prepare()
    await store.confirm()
    await store.skipRunning()
    expect(bridge.sent('execute_privacy')).toEqual([{ request: { planId: 'plan-1', excludedSourceIds: ['chromium'] } }])

    await store.prepare()
    store.toggle('a')
    expect(store.plan).toBeNull()
    await store.prepare()
    store.setTimeRange('today')
    expect([store.plan, store.scan, store.selection.size]).toEqual([null, null, 0])
  })
})
