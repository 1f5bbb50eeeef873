import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { CleanupActionResult, CleanupExecutionResult, CleanupRuleScanResult, CleanupScanResult } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const rule = (ruleId: string, bytes: number, over: Partial<CleanupRuleScanResult> = {}): CleanupRuleScanResult => ({
  ruleId, category: 'application', group: 'application', risk: 'safe', defaultSelected: true, recommendedSelected: true,
  bytes, fileCount: 1, available: true, selectable: true, status: 'found', runningProcesses: [], requiresAppClose: false,
  sources: [], sourceCount: 0, sourcesTruncated: false, scanElapsedMs: 0, leftOutRoots: [], reason: null, ...over,
})
// A recommended rule that is only recoverable: the safe figure is smaller than what the selection starts with.
const scan: CleanupScanResult = {
  schemaVersion: '1.9', customScanId: null, missingCustomRootCount: 0, scannedAtMs: 1,
  disk: { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
  rules: [
    rule('app.pip-cache', 300),
    rule('app.npm-cache', 700, { risk: 'recoverable' }),
    rule('app.chrome-cache', 50, { requiresAppClose: true, runningProcesses: ['chromium'], status: 'requiresClose' }),
    rule('app.yarn-cache', 900, { recommendedSelected: false }),
  ],
  applicationIcons: [], warningCount: 0, safeBytes: 350, reclaimableBytes: 1950, applicabilityElapsedMs: 0,
  applicableRuleCount: 4, filteredRuleCount: 0, inventoryApplicationCount: 0, inventoryProcessCount: 0, elapsedMs: 1,
}
const action = (ruleId: string, over: Partial<CleanupActionResult>): CleanupActionResult => ({
  ruleId, actionKind: 'delete', status: 'completed', reasonCode: null, bytesExpected: 300, releasedBytes: 300,
  affectedItemCount: 3, failedItemCount: 0, runningProcesses: [], leftOutRoots: [], ...over,
})

async function scanned() {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n } = await import('@/shared/i18n')
  const { useCleanupStore } = await import('../store/cleanup')
  bridge.reply('scan_cleanup_candidates', scan)
  bridge.reply('scan_application_leftovers', { schemaVersion: 1, scannedAtMs: 1, supported: true, inventoryComplete: true, accessLimited: false, candidates: [], totalBytes: 0, totalFileCount: 0, skippedCount: 0, elapsedMs: 1 })
  const cleanup = useCleanupStore()
  await cleanup.startScan()
  return { pinia, i18n, cleanup }
}

describe('the deep cleanup texts', () => {
  it('shows the recommended figure the selection starts from, not the safe one', async () => {
    const { cleanup } = await scanned()
    // The Chrome cache, held by the running browser, would be skipped: it is not recommended.
    expect(cleanup.recommendedSize).toBe(1000)
    expect(cleanup.selectedSize).toBe(cleanup.recommendedSize)
    expect(cleanup.selected.has('app.chrome-cache')).toBe(false)
    expect(cleanup.selectedItems).toBe(2)
  })

  it('names the applications to close by their own names', async () => {
    const { pinia, i18n, cleanup } = await scanned()
    cleanup.toggleRule('app.chrome-cache')
    const Dialog = (await import('./CleanupConfirmDialog.vue')).default
    const dialog = mount(Dialog, { props: { open: true }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    const row = document.querySelector('[data-testid="cleanup-close-app"]')!
    expect(document.querySelector('[data-testid="cleanup-close-app-name"]')!.textContent!.trim()).toBe('Chromium')
    expect(row.textContent).toContain('Chrome cache')
    expect(row.textContent).not.toContain('(chromium)')
    expect(document.querySelector('.qm-cleanup-close > p')!.textContent).toBe(
      'Save your work first. Selected apps close before cleanup; items still in use are skipped',
    )
    dialog.unmount()
  })

  it('confirms the chosen application leftovers as one row among the rules and reports them beside the rules', async () => {
    const { pinia, i18n, cleanup } = await scanned()
    cleanup.leftovers = {
      schemaVersion: 1, scannedAtMs: 1, supported: true, inventoryComplete: true, accessLimited: false, totalBytes: 800,
      totalFileCount: 3, skippedCount: 0, elapsedMs: 1,
      candidates: [
        { candidateId: 'c1', applicationIdentifier: 'orbit', applicationName: 'Orbit Paint', source: 'applicationSupport', path: '/h/.config/orbit',
          bytes: 800, fileCount: 3, modifiedAtMs: null, confidence: 'high', defaultSelected: true, evidence: [], snapshotFingerprint: 'f', sharedWith: null },
      ],
    }
    cleanup.toggleLeftover('c1')
    const Dialog = (await import('./CleanupConfirmDialog.vue')).default
    const dialog = mount(Dialog, { props: { open: true }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    const rows = [...document.querySelectorAll('[data-testid="cleanup-confirm-list"] > li')].map((li) => li.getAttribute('data-row'))
    expect(rows).toEqual(['app-leftovers', 'app.npm-cache', 'app.pip-cache'])
    expect(document.querySelector('[data-row="app-leftovers"]')!.textContent).toContain(
      '1 leftover locations from 1 apps · Selected app leftovers are deleted permanently and cannot be recovered',
    )
    // The folders that go are named, each with the application that left it.
    const folders = [...document.querySelectorAll('[data-testid="cleanup-confirm-folder"]')].map((f) => f.textContent!.trim())
    expect(folders).toEqual(['Orbit Paint · /h/.config/orbit'])
    expect(document.querySelector('[data-testid="cleanup-confirm-total"]')!.textContent).toBe('1.76 KB')
    // The figures agree with the rows: all the scan offers counts the leftovers too.
    expect(cleanup.reclaimableSize).toBe(1950 + 800)
    expect(cleanup.selectedItems).toBe(3)
    dialog.unmount()

    const Result = (await import('./CleanupResultPanel.vue')).default
    const panel = mount(Result, {
      props: {
        stopped: false,
        leftovers: {
          planId: 'l', expectedBytes: 800, releasedBytes: 800, affectedItemCount: 3, failedItemCount: 0, dryRun: false, historySaved: true,
          actions: [{ candidateId: 'c1', applicationIdentifier: 'orbit', applicationName: 'Orbit Paint', status: 'completed', reason: null, expectedBytes: 800, releasedBytes: 800, path: 'C:\\Users\\ada\\AppData\\Roaming\\Orbit Paint' }],
        },
      },
      global: { plugins: [pinia, i18n] },
    })
    expect(panel.find('[data-testid="cleanup-released"]').text()).toBe('800 B')
    expect(panel.find('[data-testid="cleanup-result-leftovers"]').text()).toContain('Deleted 1 items and released 800 B; skipped 0')
    panel.unmount()
  })

  it('shows a rule stopped before it measured anything without an estimate, and why a mount stayed', async () => {
    const { pinia, i18n } = await scanned()
    const result: CleanupExecutionResult = {
      planId: 'p', planHash: 'h', expectedBytes: 300, releasedBytes: 200, affectedItemCount: 3, failedItemCount: 2,
      dryRun: false, historySaved: false,
      actions: [
        action('app.pip-cache', { status: 'partial', reasonCode: 'mountedFileSystem', releasedBytes: 200, failedItemCount: 1 }),
        action('app.npm-cache', { status: 'blocked', reasonCode: 'runningProcesses', bytesExpected: 0, releasedBytes: 0, affectedItemCount: 0, failedItemCount: 1 }),
        action('app.yarn-cache', {
          status: 'failed', reasonCode: 'itemsSkipped', releasedBytes: 0, affectedItemCount: 0, failedItemCount: 1,
          leftOutRoots: [{ path: '/h/.cache/yarn', reason: 'linked' }],
        }),
      ],
      record: {
        schemaVersion: 2, operationId: 'op', category: 'deepCleanup', startedAtMs: 0, finishedAtMs: 1, outcome: 'completedWithWarnings',
        dryRun: false, selectedItemCount: 2, affectedItemCount: 3, expectedBytes: 300, releasedBytes: 200,
        releasedBytesIsEstimate: false, failedItemCount: 2, details: { type: 'deepCleanup', payload: { cleanup: null, applicationLeftovers: null } },
      },
    }
    const Result = (await import('./CleanupResultPanel.vue')).default
    const panel = mount(Result, { props: { result, stopped: false }, global: { plugins: [pinia, i18n] } })
    const estimated = (id: string) => panel.find(`[data-rule="${id}"] [data-testid="cleanup-result-estimated"]`).text()
    expect(estimated('app.pip-cache')).toBe('300 B')
    expect(estimated('app.npm-cache')).toBe('—')
    expect(panel.find('[data-rule="app.pip-cache"]').text()).toContain('Another file system is mounted inside')
    expect(panel.find('[data-rule="app.pip-cache"] [data-testid="cleanup-result-outcome"]').text()).toBe('Done')
    expect(panel.find('[data-rule="app.npm-cache"] [data-testid="cleanup-result-outcome"]').text()).toBe('Skipped')
    expect(panel.find('[data-rule="app.npm-cache"]').text()).toContain('Close the listed apps, then try again.')
    // The rule cleaned around its mount reads done; the one whose app still runs was skipped and
    // the one whose location was refused at run time failed: both count as skipped or failed.
    expect(panel.find('[data-testid="cleanup-processed"]').text()).toBe('1')
    const figures = panel.findAll('.qm-cleanup-result-figures dt').map((dt) => dt.text())
    expect(figures).toEqual(['Data removed', 'Items processed', 'Skipped or failed'])
    expect(panel.find('[data-testid="cleanup-skipped-or-failed"]').text()).toBe('2')
    // A location the run found swapped for a link is named, with why it was not cleaned.
    const left = panel.find('[data-rule="app.yarn-cache"] [data-testid="cleanup-result-left-out"]')
    expect(left.text()).toContain('/h/.cache/yarn')
    expect(left.text()).toContain('Not cleaned: this folder is a link')
    panel.unmount()
  })
})
