// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'

const plugins = vi.hoisted(() => ({
  openUrl: vi.fn(async () => undefined),
  get: vi.fn(),
  load: vi.fn(async () => 7),
}))
vi.mock('@/bridge/plugins', () => ({
  opener: { openUrl: plugins.openUrl },
  store: { load: plugins.load, get: plugins.get },
  app: {},
  os: {},
  log: vi.fn(),
  currentWindow: {},
}))

import { setTransport } from '@/bridge/core'
import { openExternalUrl, openStore } from './host'

describe('openExternalUrl', () => {
  beforeEach(() => plugins.openUrl.mockClear())

  it.each(['https://example.org/help?x=1', 'http://example.org/', 'mailto:team@example.org'])('opens %s', async (url) => {
    await openExternalUrl(url)
    expect(plugins.openUrl).toHaveBeenCalledWith(url)
  })

  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'ftp://example.org/', '/relative/path', 'not a url'])(
    'refuses %s',
    async (url) => {
      await expect(openExternalUrl(url)).rejects.toThrow(/refused/)
      expect(plugins.openUrl).not.toHaveBeenCalled()
    },
  )
})

describe('openStore', () => {
  it('opens without automatic saving and reads an absent key as undefined', async () => {
    const store = await openStore('settings.json')
    expect(plugins.load).toHaveBeenCalledWith('settings.json', { autoSave: false })
    plugins.get.mockResolvedValueOnce([null, false]).mockResolvedValueOnce([null, true])
    await expect(store.get('settings')).resolves.toBeUndefined()
    await expect(store.get('settings')).resolves.toBeNull()
    expect(plugins.get).toHaveBeenCalledWith(7, 'settings')
  })

  it('opens the document again once the connection to the back end was re-established', async () => {
    let reconnect = () => {}
    setTransport({
      invoke: async () => null,
      subscribe: () => {},
      onReconnect: (handler) => (reconnect = handler),
      windowLabel: () => 'main',
    })
    plugins.load.mockClear().mockResolvedValueOnce(7).mockResolvedValueOnce(9)
    plugins.get.mockResolvedValue(['dark', true])
    const store = await openStore('settings.json')
    await store.get('theme')
    expect(plugins.get).toHaveBeenLastCalledWith(7, 'theme')
    reconnect()
    await store.get('theme')
    await store.get('theme')
    expect(plugins.get).toHaveBeenLastCalledWith(9, 'theme')
    expect(plugins.load).toHaveBeenCalledTimes(2)
  })
})
