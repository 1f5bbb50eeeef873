import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { StartupArtifact, StartupCatalog, StartupChangePlan, StartupGroup } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { waitFor } from '@/testing/waiting'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const artifact = (itemId: string, displayName: string, over: Partial<StartupArtifact> = {}): StartupArtifact => ({
  itemId, sourceId: 'windows.registry.run.hkcu', sourceKind: 'registryRun', scope: 'currentUser', triggers: ['userLogon'],
  displayName, configurationPath: null, target: { kind: 'executable', path: `C:\\Apps\\${displayName}.exe`, executableName: null, arguments: [] },
  ownerName: null, publisher: null, summary: null, summarySource: 'unavailable', version: null, iconPath: null,
  identityConfidence: 'exact', configuredState: 'enabled', runtimeState: 'unknown', controlCapability: 'toggleable',
  trust: 'unknown', modifiedAtMs: null, diagnostics: [], removalSupported: false, removableOrphan: false, ...over,
})
const group = (groupId: string, items: StartupArtifact[]): StartupGroup => ({
  groupId, name: items[0]!.displayName, publisher: null, summary: null, summarySource: 'unavailable', version: null,
  iconPath: null, identityConfidence: 'exact', itemIds: items.map((i) => i.itemId), sourceKinds: ['registryRun'],
  triggers: ['userLogon'], scopes: ['currentUser'], configuredState: 'allEnabled', controlState: 'allToggleable', systemItem: false,
})

const gone = artifact('a'.repeat(64), 'Gone Helper', { diagnostics: ['missingTarget'], removalSupported: true, removableOrphan: true })
const tray = artifact('b'.repeat(64), 'Vendor Tray')
const catalog: StartupCatalog = {
  schemaVersion: 1, scanId: 'scan-1', catalogRevision: 'r', scannedAtMs: 1, complete: true, elapsedMs: 1,
  artifacts: [gone, tray], groups: [group('g1', [gone]), group('g2', [tray])], coverage: [],
  summary: { itemCount: 2, groupCount: 2, enabledCount: 2, disabledCount: 0, unknownStateCount: 0, elevationRequiredCount: 0, systemItemCount: 0 },
}
const plan = (desiredState: StartupChangePlan['desiredState'], items: StartupArtifact[]): StartupChangePlan => ({
  schemaVersion: 2, planId: `startup-plan-${desiredState}`, scanId: 'scan-1', catalogRevision: 'r', createdAtMs: 1, expiresAtMs: 2,
  desiredState, requiresConfirmation: true, skippedItems: [],
  items: items.map((i) => ({
    itemId: i.itemId, displayName: i.displayName, sourceKind: i.sourceKind, scope: i.scope, previousState: 'enabled',
    desiredState, warnings: [], requiresElevation: false,
  })),
})

// The store sends the change after its dispatch delay; the review opens once the plan is back.
async function reviewOpenedBy(click: () => Promise<void>) {
  await click()
  const dialog = await waitFor(() => {
    const shown = document.querySelector<HTMLElement>('[data-testid="confirm-dialog"]')
    if (!shown) throw new Error('the review is not open')
    return shown
  })
  await flushPromises()
  return dialog
}

describe('the startup items review', () => {
  it('runs the reviewed plan on Confirm and names what it changes; closing it runs nothing', async () => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    const pinia = createPinia()
    setActivePinia(pinia)
    const { i18n } = await import('@/shared/i18n')
    const { useStartupStore } = await import('../store/startup')
    bridge.reply('scan_startup_catalog', catalog)
    bridge.reply('prepare_startup_change', () => plan('removed', [gone]))
    bridge.reply('execute_startup_change', ({ planId }) => ({
      planId, changedCount: 1, failedCount: 0, catalog: null, historySaved: true,
      items: [{ itemId: gone.itemId, status: 'changed', configuredState: 'notApplicable', verified: true, failureReason: null }],
    }))
    bridge.reply('list_history', [])
    await useStartupStore().scan()
    const View = (await import('./StartupView.vue')).default
    const view = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()

    // Closing the review drops the plan without running it.
    let dialog = await reviewOpenedBy(() => view.find('.qm-startup-item[data-item="Gone Helper"] .danger').trigger('click'))
    expect(dialog).not.toBeNull()
    ;[...dialog!.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Cancel')!.click()
    await flushPromises()
    expect(bridge.sent('execute_startup_change')).toEqual([])
    expect(useStartupStore().pendingPlan).toBeNull()
    expect(useStartupStore().active).toBeNull()

    dialog = await reviewOpenedBy(() => view.find('.qm-startup-item[data-item="Gone Helper"] .danger').trigger('click'))
    const listed = [...dialog!.querySelectorAll('[data-testid="startup-review-items"] li')].map((li) => li.textContent?.replace(/\s+/g, ' ').trim())
    expect(listed).toEqual(['Gone Helper · Registry run key · will be removed for good'])
    ;[...dialog!.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Confirm')!.click()
    await flushPromises()
    expect(bridge.sent('execute_startup_change').map((a) => a.planId)).toEqual(['startup-plan-removed'])
    expect(useStartupStore().outcome?.kind).toBe('done')
    view.unmount()
  })
})
