import { describe, expect, it } from 'vitest'
import type { ApplicationUninstallCandidate } from '@/shared/contract'
import { DEFAULT_SORT, nextSort, shownCandidates, statusLabel, type CatalogView } from './catalog-list'

const app = (name: string, over: Partial<ApplicationUninstallCandidate> = {}): ApplicationUninstallCandidate =>
  ({
    applicationId: `application-${name}`,
    name,
    publisher: null,
    primaryIdentifier: name,
    systemKind: 'unclassified',
    capability: 'ready',
    recordState: 'installed',
    totalBytes: 0,
    installedAtMs: null,
    sourceIdentities: [{ source: 'windowsRegistry', identifier: name }],
    ...over,
  }) as ApplicationUninstallCandidate

const catalog = [
  app('App 10', { totalBytes: 300, installedAtMs: 3 }),
  app('app 9', { totalBytes: 0, installedAtMs: null, capability: 'requiresElevation' }),
  app('Beta', { totalBytes: 500, installedAtMs: 1, capability: 'applicationRunning', publisher: 'Contoso Ltd.' }),
  app('Photos', { systemKind: 'windowsSystemPackage', sourceIdentities: [{ source: 'windowsAppx', identifier: 'p' }] }),
  app('Runtime', { systemKind: 'sharedRuntime', capability: 'viewOnly' }),
  app('Stale', { capability: 'viewOnly', recordState: 'orphanedRegistration', totalBytes: 100, installedAtMs: 2 }),
  app('Locked', { capability: 'protectedApplication', primaryIdentifier: 'vendor.locked', totalBytes: 100 }),
]
const base: CatalogView = { showSystem: false, filter: 'all', source: 'all', search: '', sort: DEFAULT_SORT }
const names = (view: Partial<CatalogView>) => shownCandidates(catalog, { ...base, ...view }).map((c) => c.name)

describe('the uninstall catalog list', () => {
  it.each<[string, Partial<CatalogView>, string[]]>([
    ['hides system items and sorts names naturally', {}, ['app 9', 'App 10', 'Beta', 'Locked', 'Stale']],
    ['shows system items on request', { showSystem: true }, ['app 9', 'App 10', 'Beta', 'Locked', 'Photos', 'Runtime', 'Stale']],
    ['ready means actionable, elevation included', { filter: 'ready' }, ['app 9', 'App 10']],
    ['running', { filter: 'running' }, ['Beta']],
    ['unavailable is everything else', { filter: 'unavailable' }, ['Locked', 'Stale']],
    ['searches publisher and identifier, ignoring case', { search: ' contoso ' }, ['Beta']],
    ['searches the primary identifier', { search: 'VENDOR.L' }, ['Locked']],
    ['filters by source', { source: 'windowsAppx', showSystem: true }, ['Photos']],
    ['names descending', { sort: { key: 'name', descending: true } }, ['Stale', 'Locked', 'Beta', 'App 10', 'app 9']],
    ['size descending, missing last, ties by name', { sort: { key: 'size', descending: true } }, ['Beta', 'App 10', 'Locked', 'Stale', 'app 9']],
    ['size ascending keeps missing sizes last', { sort: { key: 'size', descending: false } }, ['Locked', 'Stale', 'App 10', 'Beta', 'app 9']],
    ['date ascending, missing dates last', { sort: { key: 'date', descending: false } }, ['Beta', 'Stale', 'App 10', 'app 9', 'Locked']],
    ['status: ready, elevation, running, view only, protected', { sort: { key: 'status', descending: false } }, ['App 10', 'app 9', 'Beta', 'Stale', 'Locked']],
  ])('%s', (_, view, expected) => {
    expect(names(view)).toEqual(expected)
  })

  it('sorts names ascending and the other columns descending on their first click', () => {
    expect(nextSort(DEFAULT_SORT, 'size')).toEqual({ key: 'size', descending: true })
    expect(nextSort({ key: 'size', descending: true }, 'size')).toEqual({ key: 'size', descending: false })
    expect(nextSort({ key: 'date', descending: true }, 'name')).toEqual({ key: 'name', descending: false })
    expect(nextSort(DEFAULT_SORT, 'name')).toEqual({ key: 'name', descending: true })
  })

  it('labels a stale entry before its capability and elevation as ready', () => {
    const labels = catalog.map(statusLabel)
    expect(labels).toEqual(['ready', 'ready', 'closeApp', 'ready', 'viewOnly', 'staleEntry', 'protected'])
    // An uninstaller an earlier run left running: not offered, and said why.
    const going = app('Going', { capability: 'uninstallerRunning' })
    expect(statusLabel(going)).toBe('uninstallerRunning')
    expect(shownCandidates([going], { ...base, filter: 'unavailable' }).map((c) => c.name)).toEqual(['Going'])
  })
})
