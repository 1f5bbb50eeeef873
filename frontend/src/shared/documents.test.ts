// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'
import { InstallationIdentityDocument, NotSavedError, SerialDocument } from './documents'
import type { Logger } from './logger'
import { loadScanExclusions } from '@/features/storage-scope/model/scan-exclusions'

const quietLog = (): Logger & { lines: string[] } => {
  const lines: string[] = []
  const record = (event: string, context?: unknown) => lines.push(context ? `${event} ${JSON.stringify(context)}` : event)
  return { lines, info: record, warn: record, error: record }
}

describe('SerialDocument', () => {
  it('runs changes in order, each saved before the next starts, even when an earlier one is slower', async () => {
    const store = new MemoryStore()
    store.delays = { set: 5, save: 10 }
    const document = new SerialDocument(async () => store)
    await Promise.all([document.set('a', 1), document.delete('a'), document.set('b', 2)])
    expect(store.log.filter((op) => !op.startsWith('get'))).toEqual(['set:a', 'save', 'delete:a', 'save', 'set:b', 'save'])
    expect(store.saved).toEqual({ b: 2 })
  })

  it('lets reads wait for pending changes', async () => {
    const store = new MemoryStore({ settings: 'old' })
    store.delays = { save: 10 }
    const document = new SerialDocument(async () => store)
    void document.set('settings', 'new')
    await expect(document.get('settings')).resolves.toBe('new')
  })

  it('reports a failed change to its caller and carries on with the next', async () => {
    const store = new MemoryStore()
    store.failing.add('set:broken')
    const document = new SerialDocument(async () => store)
    const failed = document.set('broken', 1)
    const next = document.set('fine', 2)
    await expect(failed).rejects.toThrow('set failed')
    await expect(next).resolves.toBeUndefined()
    expect(store.saved).toEqual({ fine: 2 })
  })

  it('takes a change whose save failed back out of the store, so no later save writes it', async () => {
    const store = new MemoryStore({ kept: 'old', gone: 'there' })
    const document = new SerialDocument(async () => store, 'settings.json')
    store.failing.add('save')
    const failed = document.mutate(async (change) => {
      await change.set('kept', 'new')
      await change.set('kept', 'newer')
      await change.set('added', 1)
      await change.delete('gone')
    })
    await expect(failed).rejects.toBeInstanceOf(NotSavedError)
    await expect(failed).rejects.toMatchObject({ document: 'settings.json', message: 'settings.json was not saved: save failed' })
    expect(Object.fromEntries(store.values)).toEqual({ kept: 'old', gone: 'there' })

    store.failing.clear()
    await document.set('other', 2)
    expect(store.saved).toEqual({ kept: 'old', gone: 'there', other: 2 })
  })

  it('tries to open the store again after a failed open', async () => {
    const store = new MemoryStore({ k: 1 })
    const open = vi.fn().mockImplementationOnce(() => Promise.reject(new Error('locked'))).mockResolvedValue(store)
    const document = new SerialDocument(open)
    await expect(document.get('k')).rejects.toThrow('locked')
    await expect(document.get('k')).resolves.toBe(1)
  })
})

describe('InstallationIdentityDocument', () => {
  it('creates one lower-case identity on first need, shared by concurrent callers, and keeps it', async () => {
    const store = new MemoryStore()
    const uuid = vi.fn(() => '0F8FAD5B-D9CB-469F-A165-70867728950E')
    const identity = new InstallationIdentityDocument(new SerialDocument(async () => store), uuid)
    const [a, b] = await Promise.all([identity.identity(), identity.identity()])
    expect(a).toEqual({ schemaVersion: 1, installId: '0f8fad5b-d9cb-469f-a165-70867728950e' })
    expect(b).toBe(a)
    expect(uuid).toHaveBeenCalledTimes(1)
    expect(store.saved).toEqual({ identity: a })

    const again = new InstallationIdentityDocument(new SerialDocument(async () => store), uuid)
    await expect(again.identity()).resolves.toEqual(a)
    expect(uuid).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['another schema', { schemaVersion: 2, installId: '0f8fad5b-d9cb-469f-a165-70867728950e' }],
    ['an id that is not a UUID', { schemaVersion: 1, installId: 'machine-7' }],
    ['an upper-case id', { schemaVersion: 1, installId: '0F8FAD5B-D9CB-469F-A165-70867728950E' }],
  ])('replaces a stored identity with %s', async (_name, stored) => {
    const store = new MemoryStore({ identity: stored })
    const identity = new InstallationIdentityDocument(
      new SerialDocument(async () => store),
      () => '7c9e6679-7425-40de-944b-e07fc1f90ae7',
    )
    await expect(identity.identity()).resolves.toEqual({ schemaVersion: 1, installId: '7c9e6679-7425-40de-944b-e07fc1f90ae7' })
  })
})

describe('loadScanExclusions', () => {
  it('folds both older forms into the current one in a single saved change', async () => {
    const store = new MemoryStore({
      storageScanPreferences: { schemaVersion: 1, excludedFolders: ['/data/vm', '/data/cache'] },
      largeFilePreferences: { excludedFolders: ['/data/cache', '/media/backup'] },
      settings: { keep: true },
    })
    const log = quietLog()
    const result = await loadScanExclusions(new SerialDocument(async () => store), log)
    const expected = {
      schemaVersion: 2,
      folders: [
        { path: '/data/vm', scopes: ['largeFiles', 'duplicateFiles'] },
        { path: '/data/cache', scopes: ['largeFiles', 'duplicateFiles'] },
        { path: '/media/backup', scopes: ['largeFiles'] },
      ],
    }
    expect(result).toEqual(expected)
    expect(store.saved).toEqual({ settings: { keep: true }, scanExclusionPreferences: expected })
    expect(store.log.filter((op) => op === 'save')).toHaveLength(1)
    expect(log.lines).toEqual([
      'preferences_migrated {"source":"storageScanPreferences,largeFilePreferences","folders":3}',
    ])
  })

  it('keeps everything as stored when an older form is unreadable', async () => {
    const initial = {
      scanExclusionPreferences: { schemaVersion: 2, folders: [{ path: '/srv', scopes: ['analysis', 'cleanup'] }] },
      storageScanPreferences: { schemaVersion: 7, excludedFolders: [] },
    }
    const store = new MemoryStore(initial)
    const log = quietLog()
    const result = await loadScanExclusions(new SerialDocument(async () => store), log)
    expect(result.folders).toEqual([{ path: '/srv', scopes: ['cleanup', 'analysis'] }])
    expect(store.saved).toEqual(initial)
    expect(log.lines[0]).toMatch(/^preferences_migration_failed .*schemaVersionMismatch/)
  })
})
