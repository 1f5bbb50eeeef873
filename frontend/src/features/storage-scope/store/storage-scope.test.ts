// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { CommandAnswer } from '@/shared/contract'
import { MemoryStore } from '@/testing/memory-store'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({
  store: undefined as unknown as MemoryStore,
  invoke: vi.fn(),
  lines: [] as string[],
  chosen: [] as string[],
  disks: [] as unknown[],
}))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async (_level: number, line: string) => {
    fake.lines.push(line)
  },
  resolveStandardFolder: async (folder: string) => (folder === 'Music' ? '/home/ada/Downloads' : `/home/ada/${folder}`),
  chooseFolders: async () => fake.chosen,
}))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

/** The folder check of a machine where only `existing` are folders. */
function machine(existing: string[]) {
  fake.invoke.mockImplementation(async (cmd: string, args: { paths: string[] }) => {
    if (cmd === 'list_disks') return fake.disks
    if (cmd !== 'filter_directory_paths') return null
    const directories = args.paths.filter((p) => existing.includes(p)).map((p) => ({ requestedPath: p, path: p }))
    // The answer as the back end declares it: a change of its shape breaks these tests.
    const answer: CommandAnswer<'filter_directory_paths'> = {
      schemaVersion: 1,
      directories,
      rejectedCount: args.paths.length - directories.length,
      redirectedCount: 0,
    }
    return answer
  })
}

async function freshScope(stored: Record<string, unknown>, disks: unknown[] = []) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  fake.lines = []
  fake.invoke.mockReset()
  setActivePinia(createPinia())
  const { useStorageScopeStore } = await import('@/features/storage-scope/store/storage-scope')
  fake.disks = disks
  return useStorageScopeStore()
}

describe('scan locations', () => {
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  })

  it('restores an older document, drops folders that are gone, keeps volume roots and writes it back', async () => {
    const scope = await freshScope(
      {
        storageScopePreferences: {
          schemaVersion: 2,
          selectedPaths: { analysis: '/mnt/usb', 'large-files': ['/home/ada/gone', '/home/ada/Videos'], 'duplicate-files': [] },
          recentFolders: ['/home/ada/old', '/home/ada/Videos'],
        },
      },
      [{ name: 'usb', mountPoint: '/mnt/usb', totalBytes: 1, availableBytes: 1, usedBytes: 0 }],
    )
    machine(['/home/ada/Videos', '/home/ada/Downloads', '/home/ada/Music'])
    await scope.loadLocations()
    expect(scope.locations.selectedPaths).toEqual({ analysis: '/mnt/usb', 'large-files': ['/home/ada/Videos'], 'duplicate-files': [] })
    expect(scope.locations.recentFolders).toEqual(['/home/ada/Videos'])
    expect(fake.store.saved.storageScopePreferences).toMatchObject({ schemaVersion: 3, recentFolders: ['/home/ada/Videos'] })
    // Standard folders that resolve to the same place appear once; those that do not exist are left out.
    expect(scope.commonFolders).toEqual(['/home/ada/Downloads', '/home/ada/Videos'])
    // The menu names them by what they are, not by their folder name on disk.
    expect(scope.commonFolders.map((f) => scope.commonFolderKinds.get(f))).toEqual(['Downloads', 'Videos'])
    const asked = fake.invoke.mock.calls.flatMap((c) => (c[0] === 'filter_directory_paths' ? (c[1] as { paths: string[] }).paths : []))
    expect(asked).not.toContain('/mnt/usb')
  })

  it('deletes an invalid document and starts empty', async () => {
    const scope = await freshScope({ storageScopePreferences: { schemaVersion: 3, selectedPaths: { cleanup: [] }, recentFolders: [] } })
    machine([])
    await scope.loadLocations()
    expect(scope.locations.selectedPaths.analysis).toBeNull()
    await waitFor(() => expect(fake.store.saved).not.toHaveProperty('storageScopePreferences'))
    expect(fake.lines.some((l) => l.startsWith('[storage-scope] preferences_invalid'))).toBe(true)
  })

  it('saves a chosen analysis root at once and remembers it as recent, unless it is a volume root', async () => {
    const scope = await freshScope({}, [{ name: 'root', mountPoint: '/', totalBytes: 1, availableBytes: 1, usedBytes: 0 }])
    machine(['/srv/media'])
    await scope.loadLocations()
    await scope.chooseAnalysisRoot('/srv/media')
    await scope.chooseAnalysisRoot('/')
    expect(fake.store.saved.storageScopePreferences).toMatchObject({
      selectedPaths: { analysis: '/' },
      recentFolders: ['/srv/media'],
    })
  })

  it('refuses a chosen folder that is not reachable', async () => {
    const scope = await freshScope({})
    machine(['/srv/media'])
    fake.chosen = ['/srv/media', '/srv/unplugged']
    await expect(scope.pickFolders(true)).rejects.toMatchObject({ code: 'invalidInput', details: { reason: 'folderUnavailable' } })
    fake.chosen = ['/srv/media']
    await expect(scope.pickFolders(false)).resolves.toEqual(['/srv/media'])
  })

  it('stores the edited excluded folders and logs what changed, refusing a list with a repeated folder', async () => {
    const scope = await freshScope({
      scanExclusionPreferences: { schemaVersion: 2, folders: [{ path: '/a', scopes: ['cleanup'] }] },
    })
    machine([])
    await scope.loadExclusions()
    await expect(
      scope.saveExclusions([
        { path: '/b', scopes: ['analysis'] },
        { path: '/b/', scopes: ['cleanup'] },
      ]),
    ).rejects.toThrow(/duplicate/)
    expect(fake.store.saved.scanExclusionPreferences).toEqual({ schemaVersion: 2, folders: [{ path: '/a', scopes: ['cleanup'] }] })

    await scope.saveExclusions([
      { path: '/a', scopes: ['cleanup'] },
      { path: '/b', scopes: ['analysis', 'cleanup'] },
    ])
    expect(fake.store.saved.scanExclusionPreferences).toEqual({
      schemaVersion: 2,
      folders: [
        { path: '/a', scopes: ['cleanup'] },
        { path: '/b', scopes: ['cleanup', 'analysis'] },
      ],
    })
    expect(scope.excludedPaths('analysis')).toEqual(['/b'])
    const line = fake.lines.find((l) => l.startsWith('[storage-scan] exclusions_updated'))
    expect(line).toContain('"changedFolders":["/b"]')
    expect(line).toContain('"analysis":1')
  })
})
