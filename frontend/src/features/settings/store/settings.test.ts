import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({
  store: undefined as unknown as MemoryStore,
  nativeLines: [] as string[],
  invoke: vi.fn(),
  platform: 'linux',
  storeChanged: undefined as undefined | ((change: { path: string; key: string; value: unknown; exists: boolean }) => void),
}))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async (_level: number, line: string) => {
    fake.nativeLines.push(line)
  },
  appVersion: async () => '1.0.0',
  osPlatform: async () => fake.platform,
  listenToStoreChanges: async (handler: typeof fake.storeChanged) => {
    fake.storeChanged = handler
    return () => {}
  },
}))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const DEFAULTS = {
  language: 'ko-KR',
  theme: 'system',
  largeFileMinimumBytes: 104_857_600,
  duplicateFileMinimumBytes: 204_800,
  duplicateKeeperRule: 'shortestPath',
}

async function fresh(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  fake.nativeLines = []
  setActivePinia(createPinia())
  const { useSettingsStore } = await import('./settings')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  return { app: useSettingsStore(), errors: useErrorStore() }
}

describe('app settings record', () => {
  beforeEach(() => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['ko-KR', 'en-US'])
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('uses defaults in the detected language when nothing is stored, and applies them', async () => {
    const { app, errors } = await fresh()
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    expect(document.documentElement.lang).toBe('ko-KR')
    expect(document.documentElement.dataset.theme).toMatch(/^(light|dark)$/)
  })

  it('deletes an invalid stored record and falls back to defaults', async () => {
    const { app, errors } = await fresh({ settings: { ...DEFAULTS, language: 'ja-JP', sidebar: 'wide' } })
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    await waitFor(() => expect(fake.store.saved).toEqual({}))
    expect(fake.nativeLines).toContain('[settings] saved_settings_invalid')
  })

  it('reads a decimal preset as the binary one without rewriting the record', async () => {
    const stored = { ...DEFAULTS, theme: 'dark', largeFileMinimumBytes: 100_000_000 }
    const { app, errors } = await fresh({ settings: stored })
    await app.loadSettings()
    expect(app.settings.largeFileMinimumBytes).toBe(104_857_600)
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(fake.store.saved).toEqual({ settings: stored })
  })

  it('keeps the stored record when it cannot be read', async () => {
    const stored = { ...DEFAULTS, language: 'zh-TW' }
    const { app, errors } = await fresh({ settings: stored })
    fake.store.failing.add('get:settings')
    await app.loadSettings()
    expect(app.settings).toEqual(DEFAULTS)
    expect(fake.store.values.get('settings')).toEqual(stored)
    expect(fake.nativeLines[0]).toMatch(/^\[settings\] saved_settings_load_failed context=/)
  })

  it('refuses an invalid record before changing anything', async () => {
    const { app, errors } = await fresh()
    await app.loadSettings()
    await expect(app.saveSettings({ ...app.settings, largeFileMinimumBytes: 123 })).rejects.toThrow('refused')
    expect(app.settings).toEqual(DEFAULTS)
    expect(fake.store.log.filter((op) => op.startsWith('set'))).toEqual([])
  })

  it('applies a new language at once and writes the record after', async () => {
    const { app, errors } = await fresh()
    await app.loadSettings()
    fake.store.delays = { save: 20 }
    const saving = app.saveSettings({ ...app.settings, language: 'ja-JP' })
    expect(document.documentElement.lang).toBe('ja-JP')
    expect(fake.store.saved).toEqual({})
    await saving
    expect(fake.store.saved).toEqual({ settings: { ...DEFAULTS, language: 'ja-JP' } })
  })

  it('writes only what it changed, so another page\'s change stays in the file and is shown', async () => {
    const { app } = await fresh({ settings: DEFAULTS })
    await app.loadSettings()
    // Another page switched the theme after this one read the record.
    fake.store.values.set('settings', { ...DEFAULTS, theme: 'dark' })
    await app.saveSettings({ ...app.settings, language: 'ja-JP' })
    const both = { ...DEFAULTS, theme: 'dark', language: 'ja-JP' }
    expect(fake.store.saved).toEqual({ settings: both })
    expect(app.settings).toEqual(both)
    expect(document.documentElement.dataset.theme).toBe('dark')
  })

  it('shows what another page saved, but not while its own change is on its way', async () => {
    const { app } = await fresh({ settings: DEFAULTS })
    await app.loadSettings()
    const path = '/home/ada/.config/app.quillmere.desktop/settings.json'
    const otherPage = (value: Record<string, unknown>) => {
      fake.store.values.set('settings', value)
      fake.storeChanged!({ path, key: 'settings', value, exists: true })
    }
    otherPage({ ...DEFAULTS, theme: 'dark' })
    expect(document.documentElement.dataset.theme).toBe('dark')
    // Other documents and records this build refuses change nothing.
    fake.storeChanged!({ path: '/x/installation.json', key: 'settings', value: { ...DEFAULTS, language: 'en-US' }, exists: true })
    fake.storeChanged!({ path, key: 'settings', value: { theme: 'light' }, exists: true })
    expect(app.settings).toEqual({ ...DEFAULTS, theme: 'dark' })

    fake.store.delays = { save: 20 }
    const saving = app.saveSettings({ ...app.settings, language: 'ja-JP' })
    otherPage({ ...DEFAULTS, theme: 'dark', duplicateKeeperRule: 'newestModified' })
    expect(app.settings.language).toBe('ja-JP')
    expect(app.settings.duplicateKeeperRule).toBe('shortestPath')
    // The save's answer brings the other page's change along.
    await saving
    expect(app.settings).toEqual({ ...DEFAULTS, theme: 'dark', language: 'ja-JP', duplicateKeeperRule: 'newestModified' })
  })

  it('takes back a change it could not write, shows the stored record and says the settings were not saved', async () => {
    const stored = { ...DEFAULTS, theme: 'dark' }
    const { app, errors } = await fresh({ settings: stored })
    await app.loadSettings()
    fake.store.failing.add('save')
    const failed = app.saveSettings({ ...app.settings, theme: 'light', language: 'ja-JP' })
    expect(document.documentElement.dataset.theme).toBe('light')
    await expect(failed).rejects.toThrow('save failed')
    expect(app.settings).toEqual(stored)
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(document.documentElement.lang).toBe('ko-KR')
    expect(errors.settingsNotSaved).toBe(true)
    expect(errors.errorCode).toBe('persistenceFailed')
    expect(fake.store.values.get('settings')).toEqual(stored)
    expect(fake.nativeLines.some((l) => l.startsWith('[settings] saved_settings_save_failed'))).toBe(true)
  })
})
