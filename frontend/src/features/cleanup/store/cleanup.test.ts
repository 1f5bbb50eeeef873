import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'

const fake = vi.hoisted(() => ({
  store: undefined as unknown as MemoryStore,
  invoke: vi.fn(),
  listeners: new Map<string, (event: { payload: unknown }) => void>(),
}))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async () => {},
  resolveStandardFolder: async () => '',
  chooseFolders: async () => [],
}))
vi.mock('@/bridge', () => ({
  invoke: fake.invoke,
  listen: async (event: string, handler: (event: { payload: unknown }) => void) => {
    fake.listeners.set(event, handler)
    return () => fake.listeners.delete(event)
  },
  Channel: class {},
}))

const rule = (ruleId: string, bytes: number, recommendedSelected = true) => ({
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
})

const scanAnswer = {
  schemaVersion: '1.9',
  customScanId: null,
  missingCustomRootCount: 0,
  scannedAtMs: 1,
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
  elapsedMs: 1,
}

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((res) => {
    resolve = res
  })
  return { promise, resolve }
}

async function freshStore() {
  vi.resetModules()
  fake.store = new MemoryStore({})
  fake.invoke.mockReset()
  fake.listeners.clear()
  setActivePinia(createPinia())
  const { useCleanupStore } = await import('./cleanup')
  return useCleanupStore()
}

const calls = (name: string) => fake.invoke.mock.calls.filter((c) => c[0] === name).map((c) => c[1])

describe('cleanup store', () => {
  beforeEach(() => vi.restoreAllMocks())

  it('scans, selects the recommended rules and executes exactly the chosen ones', async () => {
    const cleanup = await freshStore()
    fake.invoke.mockImplementation(async (name: string) => {
      if (name === 'scan_cleanup_candidates') return scanAnswer
      if (name === 'execute_cleanup') {
        return {
          planId: 'plan-1', planHash: 'h', expectedBytes: 100, releasedBytes: 100, affectedItemCount: 1,
          failedItemCount: 0, dryRun: false, historySaved: false, record: {},
          actions: [{ ruleId: 'app.a', actionKind: 'delete', status: 'completed', reasonCode: null, bytesExpected: 100,
            releasedBytes: 100, affectedItemCount: 1, failedItemCount: 0, runningProcesses: [] }],
        }
      }
      return null
    })
    await cleanup.startScan()
    expect([...cleanup.selected].sort()).toEqual(['app.a', 'app.b'])
    expect(cleanup.selectionMode).toBe('smart')
    cleanup.toggleRule('app.b')
    expect(cleanup.selectedSize).toBe(100)
    await cleanup.execute()
    const sent = calls('execute_cleanup')[0] as { request: { ruleIds: string[] }; deepCleanupOperationId: string }
    expect(sent.request.ruleIds).toEqual(['app.a'])
    expect(sent.deepCleanupOperationId).toMatch(/^[0-9a-f-]{36}$/)
    expect(cleanup.rules.find((r) => r.ruleId === 'app.a')).toMatchObject({ status: 'clean', bytes: 0 })
    expect(cleanup.selected.size).toBe(0)
    expect(cleanup.operation).toBe('idle')
  })

  it('sends a stop asked for before the first progress as soon as that progress arrives', async () => {
    const cleanup = await freshStore()
    const running = deferred<unknown>()
    fake.invoke.mockImplementation(async (name: string) => {
      if (name === 'scan_cleanup_candidates') return scanAnswer
      if (name === 'execute_cleanup') return running.promise
      return null
    })
    await cleanup.startScan()
    const execution = cleanup.execute()
    await vi.waitFor(() => expect(fake.listeners.has('cleanup-execution-progress')).toBe(true))
    await cleanup.cancelExecution()
    expect(calls('cancel_cleanup_execution')).toHaveLength(0)
    fake.listeners.get('cleanup-execution-progress')!({ payload: { plannedRuleIds: ['app.a', 'app.b'], completedRuleResults: [] } })
    expect(calls('cancel_cleanup_execution')).toHaveLength(1)
    running.resolve(Promise.reject({ code: 'operationCancelled', retryable: false, details: {} }))
    await execution
    expect(cleanup.operation).toBe('idle')
    expect(fake.listeners.has('cleanup-execution-progress')).toBe(false)
  })
})
