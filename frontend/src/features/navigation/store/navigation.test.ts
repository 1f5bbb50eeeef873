// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'

const fake = vi.hoisted(() => ({
  store: undefined as unknown as MemoryStore,
  nativeLines: [] as string[],
  invoke: vi.fn(),
  platform: 'linux',
}))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async (_level: number, line: string) => {
    fake.nativeLines.push(line)
  },
  appVersion: async () => '1.0.0',
  osPlatform: async () => fake.platform,
  resolveStandardFolder: async () => '',
}))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

/** A page with the views' data registered as the program does, but no bundles to fetch. */
async function freshPage(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  fake.nativeLines = []
  setActivePinia(createPinia())
  const { useNavigationStore } = await import('./navigation')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  const { useStorageScopeStore } = await import('@/features/storage-scope/store/storage-scope')
  const { registerViewData } = await import('@/main/views')
  registerViewData()
  return { app: useNavigationStore(), errors: useErrorStore(), scope: useStorageScopeStore() }
}

describe('navigation', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.invoke.mockReset()
    fake.platform = 'linux'
  })

  it('ends on the last requested view even when an earlier one loads last', async () => {
    fake.platform = 'windows'
    const { app } = await freshPage()
    await app.loadPlatform()
    const pending = new Map<string, () => void>()
    for (const view of ['privacy', 'system-maintenance'] as const) {
      app.registerView(view, { load: () => new Promise<void>((resolve) => pending.set(view, resolve)) })
    }
    const second = app.navigate('privacy')
    const third = app.navigate('system-maintenance')
    pending.get('system-maintenance')!()
    await third
    pending.get('privacy')!()
    await second
    expect(app.currentView).toBe('system-maintenance')
  })

  it('offers the views of the platform the host presents', async () => {
    const cases = [
      { platform: 'linux', requested: 'startup', shown: 'cleanup' },
      { platform: 'linux', requested: 'system-optimization', shown: 'cleanup' },
      { platform: 'linux', requested: 'system-maintenance', shown: 'cleanup' },
      { platform: 'linux', requested: 'privacy', shown: 'privacy' },
      { platform: 'windows', requested: 'startup', shown: 'startup' },
      { platform: 'windows', requested: 'application-uninstall', shown: 'application-uninstall' },
    ] as const
    for (const c of cases) {
      fake.platform = c.platform
      const { app } = await freshPage()
      await app.loadPlatform()
      await app.navigate(c.requested)
      expect(app.currentView, `${c.platform} ${c.requested}`).toBe(c.shown)
    }
  })

  it('keeps the view and reports the error when a view cannot load', async () => {
    const { app, errors } = await freshPage()
    fake.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'list_history') throw { code: 'persistenceFailed', retryable: false, details: {} }
      return []
    })
    await expect(app.navigate('history')).resolves.toBe(false)
    expect(app.currentView).toBe('cleanup')
    expect(errors.errorCode).toBe('persistenceFailed')
  })

  it('runs the hooks of the view shown only, after it is shown, until they are removed', async () => {
    const { app } = await freshPage()
    const seen: string[] = []
    const remove = app.registerView('privacy', { shown: () => seen.push(app.currentView) })
    app.registerView('system-maintenance', { shown: () => seen.push('wrong view') })
    await app.navigate('privacy')
    remove()
    await app.navigate('privacy')
    expect(seen).toEqual(['privacy'])
  })

  it('loads the disks before the scan locations, once per page, and keeps them parsed', async () => {
    const disk = { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 4, usedBytes: 6 }
    const { app, scope } = await freshPage({ storageScopePreferences: { roots: ['/'] } })
    fake.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'list_disks') return [disk, { name: 'no mount point' }]
      if (cmd === 'get_system_disk') return { ...disk, usedBytes: -1 }
      return null
    })
    await app.navigate('large-files')
    await app.navigate('analysis')
    const disksAsked = fake.invoke.mock.calls.map((c) => c[0]).filter((c) => c === 'list_disks' || c === 'get_system_disk')
    expect(disksAsked.sort()).toEqual(['get_system_disk', 'list_disks'])
    expect(scope.disks).toEqual([disk])
    expect(scope.systemDisk).toEqual({ ...disk, usedBytes: 0 })
  })
})
