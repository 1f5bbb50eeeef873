// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { ApplicationLeftoverCandidate, ApplicationLeftoverExecutionResult, ApplicationLeftoverScanResult } from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const { useApplicationLeftoverStore } = await import('./application-leftovers')
const { useErrorStore } = await import('@/features/notifications/store/errors')
const { leftoverOutcome } = await import('../model/leftovers')

const candidate = (id: string, defaultSelected = true): ApplicationLeftoverCandidate =>
  ({
    candidateId: id,
    applicationName: `App ${id}`,
    path: `C:\\Program Files\\${id}`,
    bytes: 100,
    fileCount: 2,
    defaultSelected,
    snapshotFingerprint: `fp-${id}`,
  }) as unknown as ApplicationLeftoverCandidate

const scanResult = (...candidates: ApplicationLeftoverCandidate[]): ApplicationLeftoverScanResult =>
  ({ supported: true, candidates }) as unknown as ApplicationLeftoverScanResult

const executed = (...statuses: string[]): ApplicationLeftoverExecutionResult =>
  ({
    releasedBytes: 100 * statuses.filter((s) => s === 'completed').length,
    affectedItemCount: statuses.filter((s) => s === 'completed').length,
    failedItemCount: statuses.filter((s) => s === 'failed').length,
    historySaved: true,
    actions: statuses.map((status, i) => ({ candidateId: `c${i}`, status })),
  }) as unknown as ApplicationLeftoverExecutionResult

const failure = (code: CommandError['code']): CommandError => ({ code, retryable: false, details: {} })

beforeEach(() => {
  bridge.reset()
  setActivePinia(createPinia())
})

async function scanned(...candidates: ApplicationLeftoverCandidate[]) {
  bridge.reply('scan_application_leftovers', scanResult(...candidates))
  const store = useApplicationLeftoverStore()
  await store.scan()
  return store
}

describe('the leftovers review', () => {
  it('starts with the folders the back end selects by default and sends back exactly what it showed', async () => {
    const store = await scanned(candidate('a'), candidate('b', false), candidate('c'))
    expect([...store.chosen]).toEqual(['a', 'c'])
    store.toggle('c')
    store.toggle('b')
    // An id the scan never showed cannot be chosen.
    store.toggle('elsewhere')
    bridge.reply('execute_application_leftovers', executed('completed', 'completed'))
    await store.remove()
    const [sent] = bridge.sent('execute_application_leftovers')
    expect(sent!.reviewedItems).toEqual([
      { candidateId: 'a', expectedBytes: 100, expectedFileCount: 2, expectedSnapshotFingerprint: 'fp-a' },
      { candidateId: 'b', expectedBytes: 100, expectedFileCount: 2, expectedSnapshotFingerprint: 'fp-b' },
    ])
    expect(sent!.dryRun).toBe(false)
    expect(sent!.deepCleanupOperationId).toMatch(/^[0-9a-f-]{36}$/)
    // The result replaces the list: nothing of it can be sent a second time.
    expect(store.found).toBeNull()
    await store.remove()
    expect(bridge.sent('execute_application_leftovers')).toHaveLength(1)
  })

  it.each([
    ['a refused scan', 'scan', failure('operationBusy')],
    ['a refused deletion', 'remove', failure('operationFailed')],
  ] as const)('reports %s and keeps nothing half-done', async (_, step, error) => {
    bridge.reply('scan_application_leftovers', () => (step === 'scan' ? Promise.reject(error) : scanResult(candidate('a'))))
    bridge.reply('execute_application_leftovers', () => Promise.reject(error))
    const store = useApplicationLeftoverStore()
    await store.scan()
    await store.remove()
    expect(useErrorStore().hasError).toBe(true)
    expect(store.result).toBeNull()
    expect(store.deleting).toBe(false)
    // A failed deletion leaves the reviewed list in place so the user can try again.
    expect(store.found?.candidates.length ?? 0).toBe(step === 'scan' ? 0 : 1)
    expect(bridge.sent('execute_application_leftovers')).toHaveLength(step === 'scan' ? 0 : 1)
  })

  it('sends nothing when no folder is chosen', async () => {
    const store = await scanned(candidate('a', false))
    await store.remove()
    expect(bridge.sent('execute_application_leftovers')).toHaveLength(0)
  })
})

describe('the outcome of a deletion', () => {
  it.each([
    [['completed', 'completed'], { removed: 2, failed: 0, releasedBytes: 200 }],
    [['completed', 'failed'], { removed: 1, failed: 1, releasedBytes: 100 }],
    [['cancelled', 'failed'], { removed: 0, failed: 1, releasedBytes: 0 }],
  ])('%j', (statuses, outcome) => {
    expect(leftoverOutcome(executed(...statuses))).toEqual(outcome)
  })
})
