import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { CleanupScanResult } from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { MemoryStore } from '@/testing/memory-store'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({ store: undefined as unknown as MemoryStore }))
vi.mock('@/shared/host', () => ({ openStore: async () => fake.store, writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const rules = {
  schemaVersion: 1,
  includeStandardRules: false,
  rules: [
    {
      schemaVersion: 1, id: 'custom-sweep', name: 'Sweep', roots: ['/data/scratch', '/proc'], namePatterns: ['*.tmp'],
      minimumBytes: null, maximumBytes: null, modifiedTime: { mode: 'any' }, recursive: true, removeEmptyDirectories: false,
    },
  ],
}
const scanned: CleanupScanResult = {
  schemaVersion: '1.9', customScanId: 4, missingCustomRootCount: 0, scannedAtMs: 1,
  disk: { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
  rules: [], applicationIcons: [], warningCount: 0, safeBytes: 0, reclaimableBytes: 0, applicabilityElapsedMs: 0,
  applicableRuleCount: 0, filteredRuleCount: 0, inventoryApplicationCount: 0, inventoryProcessCount: 0, elapsedMs: 1,
}
const refusal = (details: Record<string, string>): CommandError => ({
  code: 'invalidInput',
  retryable: false,
  details: { operation: 'scan_cleanup_candidates', ...details },
})

async function openDialog(language = 'en-US') {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  // The settings document keeps the store it opened first; each test puts the rules back.
  fake.store ??= new MemoryStore()
  fake.store.values.set('customCleanupPreferences', structuredClone(rules))
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n, applyLanguage } = await import('@/shared/i18n')
  applyLanguage(language)
  const { useCleanupStore } = await import('../store/cleanup')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  const cleanup = useCleanupStore()
  await cleanup.loadCustomPreferences()
  expect(cleanup.customPreferences.rules[0]?.roots).toEqual(['/data/scratch', '/proc'])
  const Dialog = (await import('./CleanupCustomRulesDialog.vue')).default
  const dialog = mount(Dialog, {
    props: { open: true, 'onUpdate:open': (open: boolean) => void dialog.setProps({ open }) },
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
  })
  await flushPromises()
  const find = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`)
  const saveAndScan = async () => {
    find('cleanup-custom-save-scan')!.click()
    await flushPromises()
  }
  return { cleanup, errors: useErrorStore(), dialog, find, saveAndScan }
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('the custom cleanup dialog when the scan refuses one of its folders', () => {
  it('stays open on that folder, names it and its class, and shows no separate failure', async () => {
    const { errors, dialog, find, saveAndScan } = await openDialog()
    bridge.reply('scan_cleanup_candidates', () => Promise.reject(refusal({ reason: 'customRootProtected', path: '/proc' })))
    await saveAndScan()
    await waitFor(() => expect(find('cleanup-custom-refusal')).not.toBeNull())

    expect(dialog.props('open')).toBe(true)
    expect(find('cleanup-custom-dialog')).not.toBeNull()
    const refused = find('cleanup-custom-root-refused')!
    expect(refused.querySelector('.qm-cleanup-custom-root')!.textContent).toBe('/proc')
    expect(refused.textContent).toContain('Protected location')
    expect(find('cleanup-custom-refusal')!.textContent!.trim()).toMatch(/^“\/proc” is, or holds, your home folder, .* nothing was scanned\./)
    expect(document.querySelectorAll('[data-testid="cleanup-custom-root-refused"]')).toHaveLength(1)
    expect(errors.hasError).toBe(false)

    // Once the folder is taken out of the rule, nothing points at it any more.
    ;(refused.querySelector('button') as HTMLButtonElement).click()
    await flushPromises()
    expect(find('cleanup-custom-refusal')).toBeNull()
    expect(find('cleanup-custom-root-refused')).toBeNull()
  })

  it('says a refusal of each class in its own words, in the interface language', async () => {
    const cases = [
      { reason: 'customRootLinked', language: 'en-US', folderClass: 'Link', text: /^“\/proc” is a link, or lies inside one\./ },
      { reason: 'customRootNotFolder', language: 'ja-JP', folderClass: 'フォルダーではありません', text: /^「\/proc」はフォルダーではなくファイル/ },
      { reason: undefined, language: 'en-US', folderClass: 'Not checked', text: /^“\/proc” could not be checked, so nothing was scanned\./ },
    ]
    for (const c of cases) {
      const { find, saveAndScan, dialog } = await openDialog(c.language)
      const details: Record<string, string> = c.reason ? { reason: c.reason, path: '/proc' } : { path: '/proc' }
      bridge.reply('scan_cleanup_candidates', () => Promise.reject(refusal(details)))
      await saveAndScan()
      await waitFor(() => expect(find('cleanup-custom-refusal'), c.language).not.toBeNull())
      expect(find('cleanup-custom-root-refused')!.textContent, String(c.reason)).toContain(c.folderClass)
      expect(find('cleanup-custom-refusal')!.textContent!.trim(), String(c.reason)).toMatch(c.text)
      dialog.unmount()
      document.body.innerHTML = ''
    }
  })

  it('closes once a scan of sound folders is under way, and a refusal naming no folder is the usual failure', async () => {
    const { cleanup, errors, dialog, saveAndScan } = await openDialog()
    bridge.reply('scan_cleanup_candidates', scanned)
    await saveAndScan()
    await waitFor(() => expect(dialog.props('open')).toBe(false))
    expect(cleanup.scan?.customScanId).toBe(4)
    expect(cleanup.customRootRefusal).toBeUndefined()

    await dialog.setProps({ open: true })
    bridge.reply('scan_cleanup_candidates', () => Promise.reject(refusal({ reason: 'customRootProtected' })))
    await saveAndScan()
    await waitFor(() => expect(errors.hasError).toBe(true))
    expect(errors.errorReason).toBe('customRootProtected')
    expect(dialog.props('open')).toBe(false)
  })
})
