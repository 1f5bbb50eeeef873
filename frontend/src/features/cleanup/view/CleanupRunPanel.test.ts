import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type {
  CleanupActionResult,
  CleanupExecutionProgressEvent,
  CleanupExecutionResult,
  CleanupRuleScanResult,
  CleanupScanResult,
} from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { waitFor } from '@/testing/waiting'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const rule = (ruleId: string, bytes: number): CleanupRuleScanResult => ({
  ruleId, category: 'application', group: 'application', risk: 'safe', defaultSelected: true, recommendedSelected: true,
  bytes, fileCount: 1, available: true, selectable: true, status: 'found', runningProcesses: [], requiresAppClose: false,
  sources: [], sourceCount: 0, sourcesTruncated: false, scanElapsedMs: 0, leftOutRoots: [], reason: null,
})
const scan: CleanupScanResult = {
  schemaVersion: '1.9', customScanId: null, missingCustomRootCount: 0, scannedAtMs: 1,
  disk: { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
  rules: [rule('app.pip-cache', 300), rule('app.npm-cache', 200)], applicationIcons: [], warningCount: 0, safeBytes: 500,
  reclaimableBytes: 500, applicabilityElapsedMs: 0, applicableRuleCount: 2, filteredRuleCount: 0,
  inventoryApplicationCount: 0, inventoryProcessCount: 0, elapsedMs: 1,
}
const progress: CleanupExecutionProgressEvent = {
  stage: 'cleaning', plannedRuleIds: ['app.pip-cache', 'app.npm-cache'], currentRuleId: 'app.pip-cache',
  currentItemPath: null, currentRuleAffectedItemCount: 0, currentRuleReleasedBytes: 0, completedRuleResults: [],
  validatedRuleCount: 2, completedRuleCount: 0, totalRuleCount: 2, checkedItemCount: 40, checkedBytes: 5 * 1024 * 1024,
  affectedItemCount: 3, releasedBytes: 1024, elapsedMs: 61_000,
}
const action = (ruleId: string, over: Partial<CleanupActionResult>): CleanupActionResult => ({
  ruleId, actionKind: 'delete', status: 'completed', reasonCode: null, bytesExpected: 300, releasedBytes: 300,
  affectedItemCount: 3, failedItemCount: 0, runningProcesses: [], leftOutRoots: [], ...over,
})

describe('a running deep cleanup', () => {
  it('asks before stopping, then says it is stopping, and its result says it was cancelled', async () => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    const pinia = createPinia()
    setActivePinia(pinia)
    const { i18n } = await import('@/shared/i18n')
    const { useCleanupStore } = await import('../store/cleanup')
    let finish!: (result: CleanupExecutionResult) => void
    bridge.reply('scan_cleanup_candidates', scan)
    bridge.reply('scan_application_leftovers', { schemaVersion: 1, scannedAtMs: 1, supported: true, inventoryComplete: true, accessLimited: false, candidates: [], totalBytes: 0, totalFileCount: 0, skippedCount: 0, elapsedMs: 1 })
    bridge.reply('execute_cleanup', () => new Promise<CleanupExecutionResult>((done) => (finish = done)))
    const cleanup = useCleanupStore()
    await cleanup.startScan()
    const running = cleanup.execute()
    await waitFor(() => expect(bridge.listeners.has('cleanup-execution-progress')).toBe(true))
    bridge.emit('cleanup-execution-progress', progress)

    const Panel = (await import('./CleanupRunPanel.vue')).default
    const panel = mount(Panel, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    expect(panel.find('[data-testid="cleanup-checked"]').text()).toBe('5.00 MB')
    expect(panel.findAll('dt').map((dt) => dt.text())).toEqual(['Elapsed time', 'Processed', 'Space released', 'Data checked'])
    expect(panel.find('[data-testid="cleanup-elapsed"]').text()).toBe('1:01')
    expect(panel.find('[data-rule="app.pip-cache"]').text()).toContain('Processing')
    // Three files went so far, while no row is done yet: the figure counts the rows below.
    expect(panel.find('[data-testid="cleanup-run-processed"]').text()).toBe('0')
    bridge.emit('cleanup-execution-progress', {
      ...progress, currentRuleId: null, completedRuleCount: 1,
      completedRuleResults: [{ ruleId: 'app.pip-cache', status: 'completed', affectedItemCount: 3, releasedBytes: 1024 }],
    })
    await flushPromises()
    expect(panel.find('[data-rule="app.pip-cache"]').text()).toContain('Done')
    expect(panel.find('[data-testid="cleanup-run-processed"]').text()).toBe('1')

    await panel.find('[data-testid="cleanup-cancel"]').trigger('click')
    await flushPromises()
    const confirm = document.querySelector('[data-testid="confirm-dialog"]')!
    expect(confirm.textContent).toContain('Stop this cleanup?')
    expect(bridge.sent('cancel_cleanup_execution')).toHaveLength(0)
    ;(confirm.querySelector('.qm-button.danger') as HTMLButtonElement).click()
    await flushPromises()
    expect(bridge.sent('cancel_cleanup_execution')).toHaveLength(1)
    expect(panel.text()).toContain('Stopping cleanup…')
    // What has not started will not: the next rule reads as cancelled, not as waiting.
    expect(panel.find('[data-rule="app.npm-cache"]').text()).toContain('Cancelled')

    finish({
      planId: 'p', planHash: 'h', expectedBytes: 500, releasedBytes: 300, affectedItemCount: 3, failedItemCount: 0,
      dryRun: false, historySaved: false,
      actions: [action('app.pip-cache', {}), action('app.npm-cache', { status: 'blocked', reasonCode: 'cancelled', releasedBytes: 0, affectedItemCount: 0 })],
      record: {
        schemaVersion: 2, operationId: 'op', category: 'deepCleanup', startedAtMs: 0, finishedAtMs: 1, outcome: 'cancelled',
        dryRun: false, selectedItemCount: 2, affectedItemCount: 3, expectedBytes: 500, releasedBytes: 300,
        releasedBytesIsEstimate: false, failedItemCount: 0, details: { type: 'deepCleanup', payload: { cleanup: null, applicationLeftovers: null } },
      },
    })
    await running
    panel.unmount()
    expect(cleanup.lastRunStopped).toBe(true)
    const Result = (await import('./CleanupResultPanel.vue')).default
    const result = mount(Result, { props: { result: cleanup.lastResult!, stopped: cleanup.lastRunStopped }, global: { plugins: [pinia, i18n] } })
    expect(result.find('[data-testid="cleanup-result-title"]').text()).toBe('Cleanup cancelled')
    expect(result.text()).toContain('Completed items remain cleaned; items not yet started were skipped')
    expect(result.find('[data-rule="app.npm-cache"]').text()).toContain('Cancelled')
    result.unmount()
  })
})
