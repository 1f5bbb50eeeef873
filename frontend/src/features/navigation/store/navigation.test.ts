import { flushPromises, mount } from '@vue/test-utils'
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
}))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const DEFAULTS = {
  language: 'ko-KR',
  theme: 'system',
  largeFileMinimumBytes: 104_857_600,
  duplicateFileMinimumBytes: 204_800,
  duplicateKeeperRule: 'shortestPath',
}

async function freshApp(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  fake.nativeLines = []
  setActivePinia(createPinia())
  const { useAppStore } = await import('./app')
  return useAppStore()
}

describe('app settings record', () => {
  beforeEach(() => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['ko-KR', 'en-US'])
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('uses defaults in the detected language when nothing is stored, and applies them', async () => {
    const app = await freshApp()
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    expect(document.documentElement.lang).toBe('ko-KR')
    expect(document.documentElement.dataset.theme).toMatch(/^(light|dark)$/)
  })

  it('deletes an invalid stored record and falls back to defaults', async () => {
    const app = await freshApp({ settings: { ...DEFAULTS, language: 'ja-JP', sidebar: 'wide' } })
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    await vi.waitFor(() => expect(fake.store.saved).toEqual({}))
    expect(fake.nativeLines).toContain('[settings] saved_settings_invalid')
  })

  it('reads a decimal preset as the binary one without rewriting the record', async () => {
    const stored = { ...DEFAULTS, theme: 'dark', largeFileMinimumBytes: 100_000_000 }
    const app = await freshApp({ settings: stored })
    await app.loadSettings()
    expect(app.settings.largeFileMinimumBytes).toBe(104_857_600)
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(fake.store.saved).toEqual({ settings: stored })
  })

  it('keeps the stored record when it cannot be read', async () => {
    const stored = { ...DEFAULTS, language: 'zh-TW' }
    const app = await freshApp({ settings: stored })
    fake.store.failing.add('get:settings')
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    expect(fake.store.values.get('settings')).toEqual(stored)
    expect(fake.nativeLines[0]).toMatch(/^\[settings\] saved_settings_load_failed context=/)
  })

  it('refuses an invalid record before changing anything', async () => {
    const app = await freshApp()
    await app.loadSettings()
    await expect(app.saveSettings({ ...app.settings, largeFileMinimumBytes: 123 })).rejects.toThrow('refused')
    expect(app.settings).toEqual(DEFAULTS)
    expect(fake.store.log.filter((op) => op.startsWith('set'))).toEqual([])
  })

  it('applies a new language at once and writes the record after', async () => {
    const app = await freshApp()
    await app.loadSettings()
    fake.store.delays = { save: 20 }
    const saving = app.saveSettings({ ...app.settings, language: 'ja-JP' })
    expect(document.documentElement.lang).toBe('ja-JP')
    expect(fake.store.saved).toEqual({})
    await saving
    expect(fake.store.saved).toEqual({ settings: { ...DEFAULTS, language: 'ja-JP' } })
  })

  it('reports a failed write and keeps the new record in force', async () => {
    const app = await freshApp()
    await app.loadSettings()
    fake.store.failing.add('save')
    await expect(app.saveSettings({ ...app.settings, theme: 'light' })).rejects.toThrow('save failed')
    expect(app.settings.theme).toBe('light')
    expect(app.errorCode).toBe('operationFailed')
    expect(fake.nativeLines.some((l) => l.startsWith('[settings] saved_settings_save_failed'))).toBe(true)
  })
})

describe('app navigation and errors', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.invoke.mockReset()
  })

  it('ends on the last requested view even when an earlier one loads last', async () => {
    const app = await freshApp()
    const pending = new Map<string, () => void>()
    app.setViewLoader((view) => new Promise<void>((resolve) => pending.set(view, resolve)))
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
      { platform: 'linux', requested: 'system-maintenance', shown: 'system-maintenance' },
      { platform: 'windows', requested: 'startup', shown: 'startup' },
      { platform: 'windows', requested: 'application-uninstall', shown: 'application-uninstall' },
    ] as const
    for (const c of cases) {
      fake.platform = c.platform
      const app = await freshApp()
      await app.loadPlatform()
      await app.navigate(c.requested)
      expect(app.currentView, `${c.platform} ${c.requested}`).toBe(c.shown)
    }
  })

  it('keeps the view and reports the error when a view cannot load', async () => {
    const app = await freshApp()
    fake.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'list_history') throw { code: 'persistenceFailed', retryable: false, details: {} }
      return []
    })
    await expect(app.navigate('history')).resolves.toBe(false)
    expect(app.currentView).toBe('cleanup')
    expect(app.errorCode).toBe('persistenceFailed')
  })

  it('loads the disks before the scan locations, once per page', async () => {
    const app = await freshApp({ storageScopePreferences: { roots: ['/'] } })
    fake.invoke.mockImplementation(async (cmd: string) => (cmd === 'list_disks' ? [{ mount: '/' }] : { mount: '/' }))
    await app.navigate('large-files')
    await app.navigate('analysis')
    expect(fake.invoke.mock.calls.map((c) => c[0]).sort()).toEqual(['get_system_disk', 'list_disks'])
    expect(app.disks).toEqual([{ mount: '/' }])
  })

  it('defers a busy error with an info line and fails others with an error line', async () => {
    const app = await freshApp()
    app.reportError({ code: 'operationBusy', retryable: true, details: { reason: 'scanResourcesReleasing' } })
    expect([app.errorCode, app.errorReason]).toEqual(['operationBusy', 'scanResourcesReleasing'])
    app.reportError(new Error('socket closed'))
    expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', undefined])
    expect(fake.nativeLines).toEqual([
      '[application-shell] operation_deferred context={"code":"operationBusy","reason":"scanResourcesReleasing"}',
      '[application-shell] operation_failed context={"code":"operationFailed","diagnostic":"socket closed"}',
    ])
    await app.navigate('privacy')
    expect(app.hasError).toBe(false)
  })

  it('ignores the dismissal of an error that has since been replaced', async () => {
    const app = await freshApp()
    app.reportError(new Error('first'))
    const shown = app.errorSerial
    app.reportError({ code: 'permissionDenied', retryable: false, details: {} })
    app.clearError(shown)
    expect(app.errorCode).toBe('permissionDenied')
    app.clearError(app.errorSerial)
    expect(app.hasError).toBe(false)
  })
})

describe('error notification', () => {
  it('shows the reason title of a busy error in the interface language', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const app = await freshApp()
    const { i18n } = await import('@/shared/i18n')
    const { ToastProvider } = await import('reka-ui')
    const NotificationArea = (await import('@/main/components/NotificationArea.vue')).default
    i18n.global.locale.value = 'en-US'
    const wrapper = mount(
      { components: { ToastProvider, NotificationArea }, template: '<ToastProvider><NotificationArea /></ToastProvider>' },
      { global: { plugins: [i18n] }, attachTo: document.body },
    )
    app.reportError({ code: 'operationBusy', retryable: true, details: { reason: 'scanResourcesReleasing' } })
    await flushPromises()
    expect(document.body.textContent).toContain('Previous scan is finishing')
    app.reportError({ code: 'permissionDenied', retryable: false, details: { reason: 'unknownThing' } })
    await flushPromises()
    expect(document.body.textContent).toContain('Permission denied')
    expect(document.body.textContent).not.toContain('Previous scan is finishing')
    wrapper.unmount()
  })
})
