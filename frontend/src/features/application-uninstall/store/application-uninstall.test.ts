// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { ApplicationUninstallCandidate, ApplicationUninstallCatalog } from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { waitFor } from '@/testing/waiting'

vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const { useApplicationUninstallStore, ICON_BATCH_LIMIT } = await import('./application-uninstall')
const { useErrorStore } = await import('@/features/notifications/store/errors')

const candidate = (i: number): ApplicationUninstallCandidate =>
  ({
    applicationId: `application-${i}`,
    name: `App ${i}`,
    primaryIdentifier: `app${i}`,
    publisher: null,
    systemKind: 'unclassified',
    capability: 'ready',
    recordState: 'installed',
    sourceIdentities: [],
    totalBytes: 0,
    installedAtMs: null,
    iconPath: i % 10 === 0 ? null : `C:\\Apps\\${i}\\app.exe`,
  }) as unknown as ApplicationUninstallCandidate

const catalog = (count: number): ApplicationUninstallCatalog =>
  ({ catalogRevision: 'r1', candidates: Array.from({ length: count }, (_, i) => candidate(i)), readyCount: count }) as ApplicationUninstallCatalog

beforeEach(() => {
  bridge.reset()
  setActivePinia(createPinia())
})

describe('the uninstall catalog store', () => {
  it('asks for the icons of the catalog in batches the back end accepts', async () => {
    bridge.reply('scan_application_uninstall_catalog', catalog(80))
    bridge.reply('get_application_icons', ({ paths }) => paths.map((path) => ({ path, dataUrl: `data:${path}` })))
    const store = useApplicationUninstallStore()
    await store.scan()
    await waitFor(() => expect(store.iconOf('C:\\Apps\\79\\app.exe')).toBe('data:C:\\Apps\\79\\app.exe'))
    const batches = bridge.sent('get_application_icons').map((a) => a.paths.length)
    expect(batches).toEqual([ICON_BATCH_LIMIT, ICON_BATCH_LIMIT, 8])
    expect(store.iconOf(null)).toBeUndefined()
  })

  it('keeps the shown catalog and reports nothing when a scan is cancelled', async () => {
    bridge.reply('scan_application_uninstall_catalog', catalog(2))
    const store = useApplicationUninstallStore()
    await store.scan()
    const cancelled: CommandError = { code: 'operationCancelled', retryable: false, details: {} }
    bridge.reply('scan_application_uninstall_catalog', () => Promise.reject(cancelled))
    await store.scan()
    expect(store.catalog?.candidates).toHaveLength(2)
    expect(store.scanning).toBe(false)
    expect(useErrorStore().hasError).toBe(false)
  })

  it('shows the scan progress it hears while scanning', async () => {
    const store = useApplicationUninstallStore()
    bridge.reply('scan_application_uninstall_catalog', () => {
      bridge.emit('application-uninstall-progress', { currentStage: 'checkingProcesses' } as never)
      expect(store.progress?.currentStage).toBe('checkingProcesses')
      return catalog(1)
    })
    await store.scan()
    expect(bridge.listeners.size).toBe(0)
  })

  it('logs an opened detail panel with the catalog revision, not a closed one', async () => {
    bridge.reply('scan_application_uninstall_catalog', catalog(2))
    bridge.reply('get_application_icons', [])
    bridge.reply('log_application_uninstall_details', null)
    const store = useApplicationUninstallStore()
    await store.scan()
    store.toggleDetails('application-1')
    store.toggleDetails('application-1')
    store.toggleDetails('application-0')
    expect(bridge.sent('log_application_uninstall_details')).toEqual([
      { applicationId: 'application-1', catalogRevision: 'r1' },
      { applicationId: 'application-0', catalogRevision: 'r1' },
    ])
  })

  it('says how to reach the installed apps settings when they cannot be opened, until the next try opens them', async () => {
    const store = useApplicationUninstallStore()
    const failed: CommandError = { code: 'operationFailed', retryable: true, details: { operation: 'open_windows_installed_apps' } }
    bridge.reply('open_windows_installed_apps', () => Promise.reject(failed))
    await store.openWindowsSettings()
    expect(store.settingsFailed).toBe(true)
    bridge.reply('open_windows_installed_apps', null)
    await store.openWindowsSettings()
    expect(store.settingsFailed).toBe(false)
    expect(bridge.sent('open_windows_installed_apps')).toHaveLength(2)
  })

  it('tells a machine without the settings page by its reason, not by the directions to it', async () => {
    const store = useApplicationUninstallStore()
    const unavailable: CommandError = {
      code: 'operationFailed',
      retryable: false,
      details: { operation: 'open_windows_installed_apps', reason: 'windowsSettingsUnavailable' },
    }
    bridge.reply('open_windows_installed_apps', () => Promise.reject(unavailable))
    await store.openWindowsSettings()
    expect(store.settingsFailed).toBe(false)
    expect(useErrorStore().errorReason).toBe('windowsSettingsUnavailable')
  })
})

describe('removing an application record', () => {
  const registered = [{ source: 'windowsRegistry', identifier: 'key' }]
  const entry = (i: number, patch: Partial<ApplicationUninstallCandidate>): ApplicationUninstallCandidate =>
    ({ ...candidate(i), platform: 'windowsRegistry', sourceIdentities: registered, components: [], ...patch }) as ApplicationUninstallCandidate
  const stale = entry(1, { recordState: 'orphanedRegistration', capability: 'viewOnly' })
  const broken = entry(2, { capability: 'viewOnly', uninstallDiagnostic: 'executableMissing' } as never)
  const removable = entry(3, { components: [{ componentId: 'c', risk: 'required', defaultSelected: true }] as never })

  const scanned = async () => {
    bridge.reply('scan_application_uninstall_catalog', {
      catalogRevision: 'r1',
      candidates: [stale, broken, removable],
      readyCount: 1,
    } as unknown as ApplicationUninstallCatalog)
    bridge.reply('get_application_icons', [])
    const store = useApplicationUninstallStore()
    await store.scan()
    return store
  }
  const shownIds = (store: ReturnType<typeof useApplicationUninstallStore>) =>
    store.catalog?.candidates.map((c) => c.applicationId)

  it('deletes the confirmed entry, shows progress while it runs, and drops it from the list and a prepared plan', async () => {
    const store = await scanned()
    store.toggleSelected(removable)
    bridge.reply('prepare_application_uninstall_batch', {
      plan: { plans: [] },
      preview: { failedItemCount: 0, failedApplicationCount: 0, results: [] },
    } as never)
    await store.prepare()
    store.dismissConfirm()

    store.askRemoveRecord(broken)
    expect(store.recordRemoval).toMatchObject({ applicationId: broken.applicationId, state: 'confirming' })
    expect(bridge.sent('remove_application_record')).toHaveLength(0)
    let busyWhileRemoving = false
    bridge.reply('remove_application_record', () => {
      busyWhileRemoving = store.busy && store.recordRemoval?.state === 'removing'
      return null
    })
    await store.removeRecord()

    expect(busyWhileRemoving).toBe(true)
    expect(bridge.sent('remove_application_record')).toEqual([{ applicationId: broken.applicationId }])
    expect(shownIds(store)).toEqual([stale.applicationId, removable.applicationId])
    expect(store.recordRemoval).toBeNull()
    expect(store.removedRecord).toBe(broken.name)
    expect(store.preparation).toBeNull()
    expect(store.busy).toBe(false)
  })

  it('offers removal only for a Windows entry it cannot uninstall, and never beside a run', async () => {
    const store = await scanned()
    const refusals = [
      removable,
      entry(4, { platform: 'linuxPackage', capability: 'viewOnly' }),
      // Known only to a package manager: there is no registration to delete.
      entry(5, { capability: 'viewOnly', sourceIdentities: [{ source: 'scoop', identifier: 'jq' }] }),
    ]
    for (const refused of refusals) {
      store.askRemoveRecord(refused)
      expect(store.recordRemoval).toBeNull()
    }
    store.toggleSelected(removable)
    bridge.reply('prepare_application_uninstall_batch', {
      plan: { plans: [] },
      preview: { failedItemCount: 0, failedApplicationCount: 0, results: [] },
    } as never)
    await store.prepare()
    store.askRemoveRecord(stale)
    expect(store.recordRemoval).toBeNull()
  })

  it('keeps the entry and says why when the removal fails; a declined prompt is no failure', async () => {
    const failed = (code: string, details: Record<string, string> = {}) => () =>
      Promise.reject({ code, retryable: false, details: { operation: 'remove_application_record', ...details } })
    const cases = [
      { answer: failed('operationFailed', { reason: 'itemChanged', mutationState: 'mayHaveChanged' }), shown: 'changed' },
      { answer: failed('operationFailed', { mutationState: 'mayHaveChanged' }), shown: 'mayHaveChanged' },
      { answer: failed('permissionDenied'), shown: 'permission' },
      { answer: failed('operationBusy'), shown: 'busy' },
      { answer: failed('invalidInput'), shown: 'unsupported' },
      { answer: () => Promise.reject(new Error('bridge lost')), shown: 'failed' },
      { answer: failed('operationCancelled'), shown: null },
    ]
    const store = await scanned()
    for (const c of cases) {
      store.askRemoveRecord(stale)
      bridge.reply('remove_application_record', c.answer)
      await store.removeRecord()
      expect(store.recordRemoval?.failure ?? null, c.shown ?? 'cancelled').toBe(c.shown)
      expect(shownIds(store)).toContain(stale.applicationId)
      expect(store.busy).toBe(false)
      store.dismissRecordRemoval()
    }
    expect(store.removedRecord).toBeNull()
  })
})
