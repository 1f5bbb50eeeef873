// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { ApplicationUninstallCandidate, ApplicationUninstallCatalog } from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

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
    await vi.waitFor(() => expect(store.iconOf('C:\\Apps\\79\\app.exe')).toBe('data:C:\\Apps\\79\\app.exe'))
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
})
