import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { waitFor } from '@/testing/waiting'

type Events = { onmessage: (message: unknown) => void }
const ORIGIN = 'https://updates.example.org'
const PORTABLE_PAGE = `${ORIGIN}/api/updates/2.1.0/linux/x86_64/download?distribution=portable`
const fake = vi.hoisted(() => ({
  notice: undefined as unknown,
  distribution: 'installed' as unknown,
  rawJson: {} as unknown,
  acquire: undefined as undefined | (() => Promise<unknown>),
  download: async (_rid: number, _events: Events, _timeout?: number): Promise<number> => 0,
  install: async (_rid: number, _updateRid: number): Promise<void> => {},
  relaunch: async (): Promise<void> => {},
  openUrl: async (_url: string): Promise<void> => {},
  close: async (_rid: number): Promise<void> => {},
  nextRid: 7,
  steps: [] as string[],
  logged: [] as string[],
}))
vi.mock('@/shared/host', () => ({
  writeNativeLog: async (_level: number, message: string) => {
    fake.logged.push(message.split(' ')[1] ?? '')
  },
}))
vi.mock('@/services/documents', () => ({
  installationIdentity: {
    identity: async () => {
      fake.steps.push('identity')
      return { schemaVersion: 1, installId: 'abc' }
    },
  },
}))
vi.mock('@/bridge', () => ({
  invoke: async (command: string, args?: { refresh?: boolean }) => {
    if (command === 'get_app_update_notice') return fake.notice
    if (command === 'get_app_distribution') return fake.distribution
    if (command === 'get_project_links') return { website: null, sourceRepository: null, issueTracker: null, license: null, updateService: ORIGIN }
    if (command === 'acquire_app_update') {
      fake.steps.push(`acquire refresh=${args?.refresh}`)
      if (fake.acquire) return fake.acquire()
      return { schemaVersion: 1, update: { rid: fake.nextRid++, version: '2.1.0', date: null, body: ' Fixes \n', rawJson: fake.rawJson } }
    }
    return null
  },
  listen: async () => () => {},
  Channel: class {
    constructor(readonly onmessage: (message: unknown) => void) {}
  },
}))
vi.mock('@/bridge/plugins', () => ({
  app: { getVersion: async () => '2.0.0' },
  os: { platform: async () => 'linux' },
  opener: {
    openUrl: (url: string) => {
      fake.steps.push(`open ${url}`)
      return fake.openUrl(url)
    },
  },
  resources: {
    close: (rid: number) => {
      fake.steps.push(`close ${rid}`)
      return fake.close(rid)
    },
  },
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
    download: (rid: number, events: Events, timeout?: number) => {
      fake.steps.push(`download ${rid} timeout=${timeout}`)
      return fake.download(rid, events, timeout)
    },
  },
}))

const { useAppUpdateStore, portableDownloadUrl, UpdateCheckError } = await import('./app-update')

const notice = (revision: number, version: string | null, checked = true) => ({
  schemaVersion: 1,
  revision,
  version,
  checked,
})

function reset(distribution: string) {
  setActivePinia(createPinia())
  fake.distribution = distribution
  fake.rawJson = { url: PORTABLE_PAGE }
  fake.acquire = undefined
  fake.nextRid = 7
  fake.steps = []
  fake.logged = []
  fake.download = async () => 9
  fake.install = async () => {}
  fake.relaunch = async () => {}
  fake.openUrl = async () => {}
  fake.close = async () => {}
}

describe('update notice', () => {
  beforeEach(() => reset('installed'))

  it('shows nothing unread on a fresh start, whose notice names no version, and asks for nothing', async () => {
    fake.notice = notice(0, null, false)
    const store = useAppUpdateStore()
    await store.initialise()
    expect(store.notice?.revision).toBe(0)
    expect(store.unread).toBe(false)
    expect(fake.steps).toEqual([])
  })

  it('takes each newer checked notice as the back end’s result, without asking the service again', async () => {
    const store = useAppUpdateStore()
    store.receive(notice(1, null))
    await waitFor(() => expect(store.checkState).toBe('available'))
    expect(store.unread).toBe(true)
    // The identity exists before the first check leaves, and the check reuses the stored result.
    expect(fake.steps).toEqual(['identity', 'acquire refresh=false'])
    store.markRead()
    // An older or repeated revision changes nothing.
    store.receive(notice(1, '2.1.0'))
    expect(store.unread).toBe(false)
    expect(fake.steps.filter((step) => step.startsWith('acquire'))).toHaveLength(1)
  })

  it('returns quietly from a failed automatic check to what it knew', async () => {
    const store = useAppUpdateStore()
    fake.acquire = async () => Promise.reject('update_check_timeout')
    store.receive(notice(1, null))
    await waitFor(() => expect(fake.logged).toContain('update_check_failed'))
    await waitFor(() => expect(store.checkState).toBe('idle'))
    expect(store.checkFailure).toBeUndefined()

    fake.acquire = undefined
    await store.checkForUpdate()
    fake.acquire = async () => Promise.reject('update_check_timeout')
    store.receive(notice(2, '2.1.0'))
    await waitFor(() => expect(fake.logged.filter((line) => line === 'update_check_failed')).toHaveLength(2))
    expect(store.checkState).toBe('available')
  })
})

describe('portable update', () => {
  beforeEach(() => reset('portable'))

  it('accepts only the update service’s own download page for the offered version', () => {
    const cases: [unknown, string | undefined][] = [
      [{ url: PORTABLE_PAGE }, undefined],
      [{}, 'missingDownloadUrl'],
      [{ url: 42 }, 'missingDownloadUrl'],
      [null, 'missingDownloadUrl'],
      [{ url: 'not an address' }, 'unsupportedDownloadUrl'],
      [{ url: PORTABLE_PAGE.replace(ORIGIN, 'https://elsewhere.example') }, 'unsupportedDownloadUrl'],
      [{ url: PORTABLE_PAGE.replace('https://', 'http://') }, 'unsupportedDownloadUrl'],
      [{ url: PORTABLE_PAGE.replace('https://', 'https://user:pass@') }, 'unsupportedDownloadUrl'],
      [{ url: PORTABLE_PAGE.replace('2.1.0', '2.0.9') }, 'unsupportedDownloadUrl'],
      [{ url: `${PORTABLE_PAGE}&next=1` }, 'unsupportedDownloadUrl'],
      [{ url: PORTABLE_PAGE.replace('portable', 'installed') }, 'unsupportedDownloadUrl'],
      [{ url: `${PORTABLE_PAGE}#top` }, 'unsupportedDownloadUrl'],
      [{ url: `${PORTABLE_PAGE}#` }, 'unsupportedDownloadUrl'],
    ]
    for (const [raw, refused] of cases) {
      let failure: string | undefined
      try {
        expect(portableDownloadUrl(raw, '2.1.0', ORIGIN, 'linux')).toBe(PORTABLE_PAGE)
      } catch (error) {
        failure = error instanceof UpdateCheckError ? error.failure : String(error)
      }
      expect([raw, failure]).toEqual([raw, refused])
    }
    expect(() => portableDownloadUrl({ url: PORTABLE_PAGE }, '2.1.0', null, 'linux')).toThrow(
      'The portable update response contains an unsupported download URL.',
    )
    expect(() => portableDownloadUrl({}, '2.1.0', ORIGIN, 'linux')).toThrow('The portable update response is missing its download URL.')
  })

  it('lets go of the offer at once and only opens its page: nothing is downloaded or installed', async () => {
    const store = useAppUpdateStore()
    await store.checkForUpdate()
    expect([store.checkState, store.action, store.manualDownloadUrl, store.releaseNotes]).toEqual(['available', 'manualDownload', PORTABLE_PAGE, 'Fixes'])
    await store.download()
    await store.install()
    await store.openManualDownload()
    expect(fake.steps).toEqual(['identity', 'acquire refresh=true', 'close 7', `open ${PORTABLE_PAGE}`])
    expect(fake.logged).toEqual(['update_check_started', 'update_available', 'update_manual_download_opened'])

    fake.openUrl = async () => Promise.reject(new Error('no browser'))
    await store.openManualDownload()
    expect(store.manualDownloadFailed).toBe(true)
    expect(fake.logged.at(-1)).toBe('update_manual_download_failed')
  })

  it('fails the check the user asked for with the reason it can name', async () => {
    const cases: [() => void, string][] = [
      [() => (fake.rawJson = { url: 'https://elsewhere.example/x' }), 'unsupportedDownloadUrl'],
      [() => (fake.rawJson = {}), 'missingDownloadUrl'],
      [() => (fake.acquire = async () => ({ schemaVersion: 2, update: null })), 'unsupportedSchema'],
      [() => (fake.distribution = 'unpacked'), 'distributionInvalid'],
      [() => (fake.acquire = async () => Promise.reject('update_check_timeout')), 'other'],
    ]
    for (const [arrange, failure] of cases) {
      reset('portable')
      arrange()
      const store = useAppUpdateStore()
      await store.checkForUpdate()
      expect([failure, store.checkState, store.checkFailure, store.action]).toEqual([failure, 'failed', failure, undefined])
    }
  })
  it('after an earlier offer, shows a refused reply to the check the user asked for and offers its page no more', async () => {
    const store = useAppUpdateStore()
    await store.checkForUpdate()
    expect(store.manualDownloadUrl).toBe(PORTABLE_PAGE)

    // The service now names another site. A quiet check the back end's notice started is
    // running when the user asks: the user's own check follows it, and the quiet one's failure
    // neither answers it nor covers its refusal.
    fake.rawJson = { url: 'https://downloads.example.org/quillmere-portable.zip' }
    store.receive(notice(1, '2.1.0'))
    const asked = store.checkForUpdate()
    await asked
    expect(fake.steps.filter((step) => step.startsWith('acquire'))).toEqual([
      'acquire refresh=true',
      'acquire refresh=false',
      'acquire refresh=true',
    ])
    expect([store.checkState, store.checkFailure, store.action, store.manualDownloadUrl]).toEqual([
      'failed',
      'unsupportedDownloadUrl',
      undefined,
      undefined,
    ])
    store.receive(notice(2, '2.1.0'))
    await waitFor(() => expect(fake.steps.filter((step) => step.startsWith('acquire'))).toHaveLength(4))
    await waitFor(() => expect(store.checkState).toBe('failed'))
    await store.openManualDownload()
    expect(fake.steps.filter((step) => step.startsWith('open'))).toEqual([])
  })
})

describe('installed update', () => {
  beforeEach(() => reset('installed'))

  it('downloads with its time-out, counting progress, installs and restarts, releasing an earlier offer first', async () => {
    fake.download = async (_rid, events) => {
      events.onmessage({ event: 'Started', data: { contentLength: 10 } })
      events.onmessage({ event: 'Progress', data: { chunkLength: 4 } })
      events.onmessage({ event: 'Progress', data: { chunkLength: 6 } })
      events.onmessage({ event: 'Finished' })
      return 9
    }
    const store = useAppUpdateStore()
    await store.download()
    expect(fake.steps).toEqual([]) // nothing is held before a check found an update
    await store.checkForUpdate()
    await store.checkForUpdate()
    await store.download()
    expect([store.checkState, store.downloadRid, store.downloadedBytes, store.totalBytes]).toEqual(['downloaded', 9, 10, 10])
    await store.install()
    expect(fake.steps).toEqual([
      'identity',
      'acquire refresh=true',
      'acquire refresh=true',
      'close 7',
      'download 8 timeout=300000',
      'install 9 8',
      'relaunch',
    ])
    expect([store.checkState, store.failureStage]).toEqual(['restarting', undefined])
    expect(fake.logged).toEqual(
      expect.arrayContaining(['update_download_started', 'update_download_completed', 'update_install_started', 'update_install_completed']),
    )
  })

  it('falls back to the step before the one that failed and names it', async () => {
    const store = useAppUpdateStore()
    fake.download = async () => Promise.reject('the update signature does not match')
    await store.checkForUpdate()
    await store.download()
    expect([store.checkState, store.failureStage, store.downloadFailed, store.updaterIdle]).toEqual(['available', 'download', true, true])

    fake.download = async () => 9
    await store.download()
    fake.install = async () => Promise.reject(new Error('installer refused'))
    await store.install()
    expect([store.checkState, store.failureStage, store.updaterIdle]).toEqual(['downloaded', 'install', true])

    fake.install = async () => {}
    fake.relaunch = async () => Promise.reject(new Error('restart refused'))
    await store.install()
    expect([store.checkState, store.failureStage]).toEqual(['restartRequired', 'restart'])
    fake.relaunch = async () => {}
    await store.restart()
    expect([store.checkState, store.failureStage]).toEqual(['restarting', undefined])
    expect(fake.logged).toEqual(expect.arrayContaining(['update_download_failed', 'update_install_failed', 'update_restart_failed']))
  })
})
