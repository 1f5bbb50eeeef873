// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { OperationRecord } from '@/shared/contract'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/shared/host', () => ({ openStore: async () => ({}), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

// The record as the back end declares it: a change of its shape breaks this test.
const stored: OperationRecord = {
  schemaVersion: 2,
  operationId: 'x',
  category: 'largeFileCleanup',
  startedAtMs: 1,
  finishedAtMs: 2,
  outcome: 'completed',
  dryRun: false,
  selectedItemCount: 1,
  affectedItemCount: 1,
  expectedBytes: 5,
  releasedBytes: 5,
  releasedBytesIsEstimate: false,
  failedItemCount: 0,
  details: { type: 'largeFileCleanup', payload: { items: [{ path: '/a', status: 'deleted' }], omittedItemCount: 0 } },
}

describe('history list', () => {
  beforeEach(async () => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })

  it('empties the list when clearing succeeds and ignores a list that answers after it', async () => {
    const { useHistoryStore } = await import('./history')
    const history = useHistoryStore()
    fake.invoke.mockResolvedValueOnce([stored])
    await history.ensureLoaded()
    expect(history.records).toHaveLength(1)

    let answerLate!: (value: unknown) => void
    fake.invoke.mockImplementation((cmd: string) =>
      cmd === 'list_history' ? new Promise((resolve) => (answerLate = resolve)) : Promise.resolve(null),
    )
    const reload = history.refresh()
    await history.clear()
    answerLate([stored])
    await reload
    expect(history.records).toEqual([])
    expect(history.busy).toBe(false)
  })

  it('keeps the list when clearing fails', async () => {
    const { useHistoryStore } = await import('./history')
    const history = useHistoryStore()
    fake.invoke.mockResolvedValueOnce([stored])
    await history.refresh()
    fake.invoke.mockRejectedValueOnce({ code: 'persistenceFailed', retryable: true, details: { operation: 'clear_history' } })
    await expect(history.clear()).rejects.toMatchObject({ code: 'persistenceFailed' })
    expect(history.records).toHaveLength(1)
  })
})
