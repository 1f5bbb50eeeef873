import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

type Events = { onmessage: (message: unknown) => void }
const fake = vi.hoisted(() => ({
  notice: undefined as unknown,
  download: async (_rid: number, _events: Events): Promise<number> => 0,
  downloadedRids: [] as number[],
  install: async (_rid: number, _updateRid: number): Promise<void> => {},
  relaunch: async (): Promise<void> => {},
  steps: [] as string[],
}))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({
  invoke: async (command: string) => {
    if (command === 'get_app_update_notice') return fake.notice
    if (command === 'acquire_app_update') return { schemaVersion: 1, update: { rid: 7, version: '2.1.0', body: null } }
    return null
  },
  listen: async () => () => {},
  Channel: class {
    constructor(readonly onmessage: (message: unknown) => void) {}
  },
}))
vi.mock('@/bridge/plugins', () => ({
  process: {
    relaunch: () => {
      fake.steps.push('relaunch')
      return fake.relaunch()
    },
  },
  updater: {
    install: (rid: number, updateRid: number) => {
      fake.steps.push(`install ${rid} ${updateRid}`)
      return fake.install(rid, updateRid)
    },
    download: (rid: number, events: Events) => {
      fake.downloadedRids.push(rid)
      return fake.download(rid, events)
    },
  },
}))

const notice = (revision: number, version: string | null, checked = true) => ({
  schemaVersion: 1,
  revision,
  version,
  checked,
})

describe('update notice', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('shows nothing unread on a fresh start, whose notice names no version', async () => {
    fake.notice = notice(0, null, false)
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    await store.initialise()
    expect(store.notice?.revision).toBe(0)
    expect(store.unread).toBe(false)
  })

  it('marks a notice unread only when the update service named a version', async () => {
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    store.receive(notice(1, null))
    expect(store.unread).toBe(false)
    store.receive(notice(2, '2.1.0'))
    expect(store.unread).toBe(true)
    store.markRead()
    // An older or repeated revision changes nothing; a later check that found nothing clears it.
    store.receive(notice(2, '2.1.0'))
    expect(store.unread).toBe(false)
    store.receive(notice(3, '2.1.0'))
    expect(store.unread).toBe(true)
    store.receive(notice(4, null))
    expect(store.unread).toBe(false)
  })
})

describe('update download', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.downloadedRids = []
  })

  it('downloads the held update, counting its progress, and reports it ready only when the back end accepted it', async () => {
    fake.download = async (_rid, events) => {
      events.onmessage({ event: 'Started', data: { contentLength: 10 } })
      events.onmessage({ event: 'Progress', data: { chunkLength: 4 } })
      events.onmessage({ event: 'Progress', data: { chunkLength: 6 } })
      events.onmessage({ event: 'Finished' })
      return 9
    }
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    await store.download()
    expect(fake.downloadedRids).toEqual([]) // nothing is held before a check found an update
    await store.checkForUpdate()
    await store.download()
    expect(fake.downloadedRids).toEqual([7])
    expect([store.checkState, store.downloadRid, store.downloadedBytes, store.totalBytes]).toEqual(['downloaded', 9, 10, 10])
    expect(store.updaterIdle).toBe(true)
  })

  it('returns to the offered update with the failure shown when the download or its signature check fails', async () => {
    fake.download = async () => {
      throw 'the update signature does not verify'
    }
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    await store.checkForUpdate()
    await store.download()
    expect([store.checkState, store.downloadFailed, store.downloadRid, store.updaterIdle]).toEqual(['available', true, undefined, true])
    // A new check clears the failure.
    await store.checkForUpdate()
    expect(store.downloadFailed).toBe(false)
  })
})

describe('update install', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.download = async () => 9
    fake.steps = []
  })

  async function downloaded() {
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    await store.checkForUpdate()
    await store.download()
    return store
  }

  it('installs the downloaded update and restarts into it', async () => {
    fake.install = async () => {}
    fake.relaunch = async () => {}
    const store = await downloaded()
    await store.install()
    expect(fake.steps).toEqual(['install 9 7', 'relaunch'])
    expect([store.checkState, store.failureStage]).toEqual(['restarting', undefined])
  })

  it('falls back to the step before the one that failed and names it', async () => {
    fake.install = async () => {
      throw new Error('installer refused')
    }
    const store = await downloaded()
    await store.install()
    expect([store.checkState, store.failureStage, store.updaterIdle]).toEqual(['downloaded', 'install', true])

    fake.install = async () => {}
    fake.relaunch = async () => {
      throw new Error('restart refused')
    }
    await store.install()
    expect([store.checkState, store.failureStage]).toEqual(['restartRequired', 'restart'])
    fake.relaunch = async () => {}
    await store.restart()
    expect([store.checkState, store.failureStage]).toEqual(['restarting', undefined])
  })
})
