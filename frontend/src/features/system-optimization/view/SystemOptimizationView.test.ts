import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { SystemSettingItem, SystemSettingsCatalog } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const item = (settingId: string, over: Partial<SystemSettingItem> = {}): SystemSettingItem => ({
  settingId, category: 'productivity', selectionKind: 'oneClick', riskLevel: 'standard', status: 'recommended',
  selectedByDefault: false, restoreAvailable: false, requiresRestart: false, requiresElevation: false, diagnostic: null, ...over,
})
const catalog: SystemSettingsCatalog = {
  schemaVersion: 1, scanId: 's1', catalogRevision: 'r', platform: 'windows', scannedAtMs: 1, elapsedMs: 1_260,
  recoveryAvailable: false,
  items: [
    item('windows.explorer.show-file-extensions', { requiresElevation: true, restoreAvailable: true }),
    item('windows.security.disable-defender', { category: 'privacy', riskLevel: 'high' }),
  ],
  summary: { itemCount: 2, recommendedCount: 2, optimizedCount: 0, selectedCount: 0, unavailableCount: 0 },
}

describe('the system optimization view', () => {
  it('offers a retry after a failed check, then shows the catalog with its totals and badge hints', { timeout: 30_000 }, async () => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    const pinia = createPinia()
    setActivePinia(pinia)
    const { i18n } = await import('@/shared/i18n')
    const { useSystemOptimizationStore } = await import('../store/system-optimization')
    bridge.reply('scan_system_settings', () => Promise.reject({ code: 'operationFailed', message: 'no registry' }))
    await expect(useSystemOptimizationStore().ensureLoaded()).rejects.toBeTruthy()

    const View = (await import('./SystemOptimizationView.vue')).default
    const view = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    expect(view.text()).toContain('System optimization could not be checked')

    bridge.reply('scan_system_settings', catalog)
    await view.find('[data-testid="so-retry-scan"]').trigger('click')
    await flushPromises()
    expect(view.find('[data-testid="so-retry-scan"]').exists()).toBe(false)
    expect(view.find('[data-testid="so-summary"]').text()).toContain('2 settings')
    expect(view.find('[data-testid="so-checked-in"]').text()).toBe('Checked in 1.3 s')
    const titles = (id: string) => view.findAll(`[data-setting="${id}"] .qm-badge[title]`).map((b) => b.attributes('title'))
    expect(titles('windows.explorer.show-file-extensions')).toEqual([
      'Windows asks for administrator permission when the change is applied',
      'The value it had before is kept and can be put back with Restore Previous Settings',
    ])
    expect(titles('windows.security.disable-defender')).toEqual([
      'Weakens the protection of this computer; you are asked to confirm before it is applied',
    ])

    // A cancelled check is not a failure: the view keeps the catalog it has.
    bridge.reply('scan_system_settings', () => Promise.reject({ code: 'operationCancelled', message: 'cancelled' }))
    await view.find('[data-testid="so-scan"]').trigger('click')
    await flushPromises()
    expect(useSystemOptimizationStore().scanFailed).toBe(false)
    view.unmount()
  })
})
