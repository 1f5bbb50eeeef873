import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { SystemSettingItem, SystemSettingsCatalog, SystemSettingsChangeResult } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const item = (settingId: string, over: Partial<SystemSettingItem> = {}): SystemSettingItem => ({
  settingId, category: 'productivity', selectionKind: 'oneClick', riskLevel: 'standard', status: 'recommended',
  selectedByDefault: false, restoreAvailable: false, requiresRestart: false, requiresElevation: false, diagnostic: null, unconfirmedOriginal: null, ...over,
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

// A fresh store with a quiet console; `mountView` shows the page over it.
async function fresh() {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n } = await import('@/shared/i18n')
  const { useSystemOptimizationStore } = await import('../store/system-optimization')
  const store = useSystemOptimizationStore()
  const mountView = async () => {
    const View = (await import('./SystemOptimizationView.vue')).default
    const view = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    return view
  }
  return { store, mountView }
}

// The page after a check that found `first`; a change is planned for what was selected.
async function checkedPage(first: SystemSettingsCatalog) {
  const { store, mountView } = await fresh()
  bridge.reply('scan_system_settings', first)
  bridge.reply('prepare_system_settings_change', ({ selection }) => ({ planId: 'p', items: selection.items }) as never)
  bridge.reply('list_history', [])
  await store.scan()
  return { store, view: await mountView() }
}

describe('the system optimization view', () => {
  it('offers a retry after a failed check, then shows the catalog with its totals and badge hints', async () => {
    const { store, mountView } = await fresh()
    bridge.reply('scan_system_settings', () => Promise.reject({ code: 'operationFailed', message: 'no registry' }))
    await expect(store.ensureLoaded()).rejects.toBeTruthy()

    const view = await mountView()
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
    expect(store.scanFailed).toBe(false)
    view.unmount()
  })

  it('says why a setting cannot be read, which changes failed and why, and that a restart is due', async () => {
    const extensions = 'windows.explorer.show-file-extensions'
    const seconds = 'windows.taskbar.show-seconds'
    const first: SystemSettingsCatalog = {
      ...catalog,
      items: [
        item(extensions, { requiresRestart: true }),
        item(seconds),
        item('windows.storage.enable-storage-sense', { status: 'unavailable', diagnostic: 'accessDenied' }),
      ],
    }
    const after: SystemSettingsCatalog = { ...first, scanId: 's2', items: first.items.map((i) => (i.settingId === extensions ? { ...i, status: 'optimized' } : i)) }
    const result: SystemSettingsChangeResult = {
      planId: 'p', changedCount: 1, failedCount: 1, requiresRestart: true, recoveryAvailable: true, catalog: after, historySaved: true,
      items: [
        { settingId: extensions, verified: true, status: 'changed', failureReason: null },
        { settingId: seconds, verified: false, status: 'failed', failureReason: 'verificationFailed' },
      ],
    }
    bridge.reply('execute_system_settings_change', result)
    const { store, view } = await checkedPage(first)
    expect(view.find('[data-setting="windows.storage.enable-storage-sense"] [data-testid="so-diagnostic"]').text()).toBe(
      'Its current value could not be read: access was denied',
    )
    expect(view.find(`[data-setting="${extensions}"]`).text()).toContain('Takes effect after a restart')
    expect(view.find('[data-testid="so-restart"]').exists()).toBe(false)

    store.toggle(extensions, true)
    store.toggle(seconds, true)
    await store.apply()
    await flushPromises()
    expect(view.find(`[data-setting="${seconds}"] [data-testid="so-failure"]`).text()).toBe('The new value did not hold when it was checked')
    expect(view.find(`[data-setting="${extensions}"] [data-testid="so-failure"]`).exists()).toBe(false)
    expect(view.find('[data-testid="so-restart"]').text()).toBe('Restart the computer for some changes to take effect')

    // A new check replaces what the last change said.
    bridge.reply('scan_system_settings', { ...after, scanId: 's3' })
    await store.scan()
    await flushPromises()
    expect(view.findAll('[data-testid="so-failure"]')).toHaveLength(0)
    expect(view.find('[data-testid="so-restart"]').exists()).toBe(false)
    view.unmount()
  })
})

describe('restoring settings', () => {
  const extensions = 'windows.explorer.show-file-extensions'
  const before: SystemSettingsCatalog = { ...catalog, recoveryAvailable: true, items: [item(extensions, { status: 'optimized', restoreAvailable: true })] }
  // The page over `before`, whose restore puts the one setting back and answers `historySaved`.
  function restorablePage(historySaved: boolean) {
    const after: SystemSettingsCatalog = { ...before, scanId: 's2', recoveryAvailable: false, items: [item(extensions)] }
    bridge.reply('execute_system_settings_change', {
      planId: 'p', changedCount: 1, failedCount: 0, requiresRestart: false, recoveryAvailable: false, catalog: after, historySaved,
      items: [{ settingId: extensions, verified: true, status: 'changed', failureReason: null }],
    })
    return checkedPage(before)
  }

  it('shows the preset that keeps things as they are afterwards, not an empty custom choice', async () => {
    const { store, view } = await restorablePage(true)

    await store.restore()
    await flushPromises()
    const checked = view.findAll('.qm-so-modes [aria-checked="true"]').map((chip) => chip.attributes('data-mode'))
    expect(checked).toEqual(['unchanged'])
    expect(store.desired.size).toBe(0)
    view.unmount()
  })

  // The settings were put back all the same; the user learns the history page will not show it.
  it('warns when the restore could not be written to the history', async () => {
    const { view } = await restorablePage(false)

    await view.find('[data-testid="so-restore"]').trigger('click')
    await flushPromises()
    const confirm = [...document.body.querySelectorAll<HTMLButtonElement>('.qm-modal button')].find((b) => b.textContent?.includes('Restore'))
    confirm!.click()
    await flushPromises()

    const { useNotificationStore } = await import('@/features/notifications/store/notifications')
    expect(useNotificationStore().notifications.map(({ kind, title }) => ({ kind, title }))).toEqual([
      { kind: 'success', title: 'Restored 1 setting' },
      { kind: 'warning', title: 'This run could not be written to the history; what it changed stands.' },
    ])
    view.unmount()
  })

  // An original the program cannot vouch for (its recovery key was lost) is shown with its value and
  // offered to Restore only after the user confirms it.
  it('offers an unconfirmed original to Restore once the user confirms it', async () => {
    const original = '{"type":"integer","value":1}'
    const unconfirmed: SystemSettingsCatalog = { ...catalog, items: [item(extensions, { status: 'optimized', unconfirmedOriginal: original })] }
    const confirmed: SystemSettingsCatalog = { ...before, scanId: 's2' }
    const asked: unknown[] = []
    bridge.reply('confirm_system_settings_recovery', (args) => {
      asked.push(args)
      return confirmed
    })
    const { view } = await checkedPage(unconfirmed)
    expect(view.find('[data-testid="so-restore"]').attributes('disabled')).toBeDefined()
    expect(view.find(`[data-setting="${extensions}"] [data-testid="so-unconfirmed"]`).text()).toBe('Recorded original not confirmed')

    await view.find('[data-testid="so-confirm-original"]').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('.qm-modal')?.textContent).toContain('“Show file extensions”: 1.')
    const confirm = [...document.body.querySelectorAll<HTMLButtonElement>('.qm-modal button')].find((b) => b.textContent?.includes('Confirm original'))
    confirm!.click()
    await flushPromises()

    expect(asked).toEqual([{ settingId: extensions }])
    expect(view.find('[data-testid="so-unconfirmed"]').exists()).toBe(false)
    expect(view.find('[data-testid="so-restore"]').attributes('disabled')).toBeUndefined()
    view.unmount()
  })

  // A restore that changed nothing leaves the choice the user had, not an empty custom one.
  it.each([
    ['the change fails', { prepare: 'plan', execute: 'reject' }],
    ['there is nothing left to restore', { prepare: 'empty', execute: 'reject' }],
  ] as const)('keeps the chosen preset when %s', async (_case, { prepare }) => {
    bridge.reply('execute_system_settings_change', () => Promise.reject({ code: 'operationFailed', message: 'registry refused' }))
    const { store, view } = await checkedPage(before)
    bridge.reply('prepare_system_settings_change', ({ selection }) => ({ planId: 'p', items: prepare === 'plan' ? selection.items : [] }) as never)

    await view.find('[data-testid="so-restore"]').trigger('click')
    await flushPromises()
    const confirm = [...document.body.querySelectorAll<HTMLButtonElement>('.qm-modal button')].find((b) => b.textContent?.includes('Restore'))
    expect(confirm, 'the restore confirmation').toBeTruthy()
    confirm!.click()
    await flushPromises()

    const checked = view.findAll('.qm-so-modes [aria-checked="true"]').map((chip) => chip.attributes('data-mode'))
    expect(checked).toEqual(['unchanged'])
    expect([...store.desired]).toEqual([extensions])
    view.unmount()
  })
})
