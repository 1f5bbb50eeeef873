// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type {
  ApplicationUninstallBatchPreparation,
  ApplicationUninstallBatchResult,
  ApplicationUninstallCandidate,
  ApplicationUninstallCapability,
  ApplicationUninstallCatalog,
  ApplicationUninstallCloseResult,
} from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const { useApplicationUninstallStore } = await import('./application-uninstall')
const { useErrorStore } = await import('@/features/notifications/store/errors')

const candidate = (id: string, capability: ApplicationUninstallCapability = 'ready'): ApplicationUninstallCandidate =>
  ({
    applicationId: id,
    name: `App ${id}`,
    primaryIdentifier: id,
    publisher: null,
    systemKind: 'unclassified',
    capability,
    recordState: 'installed',
    installerKind: 'windowsRegistered',
    executionMode: 'silent',
    sourceIdentities: [],
    totalBytes: 10,
    installedAtMs: null,
    iconPath: null,
    components: [
      { componentId: `${id}-uninstaller`, kind: 'nativeInstaller', risk: 'required', defaultSelected: true },
      { componentId: `${id}-data`, kind: 'applicationSupport', risk: 'userData', defaultSelected: false },
    ],
  }) as unknown as ApplicationUninstallCandidate

const catalog = (revision: string, ...candidates: ApplicationUninstallCandidate[]): ApplicationUninstallCatalog =>
  ({ catalogRevision: revision, candidates, readyCount: candidates.length }) as ApplicationUninstallCatalog

const preparation = (...ids: string[]): ApplicationUninstallBatchPreparation =>
  ({
    plan: { batchId: 'batch-1', plans: ids.map((id) => ({ planId: `plan-${id}`, applicationId: id, expectedBytes: 10 })) },
    preview: { failedItemCount: 0, failedApplicationCount: 0, results: [] },
  }) as unknown as ApplicationUninstallBatchPreparation

// Each application's uninstaller completed.
const result = (...ids: string[]): ApplicationUninstallBatchResult =>
  ({
    batchId: 'batch-1',
    releasedBytes: 10 * ids.length,
    restartRequired: false,
    results: ids.map((id) => ({
      applicationId: id,
      historySaved: true,
      actions: [{ componentId: `${id}-uninstaller`, kind: 'nativeInstaller', status: 'completed', reason: null }],
    })),
  }) as unknown as ApplicationUninstallBatchResult

const failure = (code: CommandError['code']): CommandError => ({ code, retryable: false, details: {} })

beforeEach(() => {
  bridge.reset()
  setActivePinia(createPinia())
})

async function scanned(...candidates: ApplicationUninstallCandidate[]) {
  bridge.reply('scan_application_uninstall_catalog', catalog('r1', ...candidates))
  const store = useApplicationUninstallStore()
  await store.scan()
  return store
}

describe('choosing applications to uninstall', () => {
  it.each([
    ['ready', true],
    ['requiresElevation', true],
    ['applicationRunning', true],
    ['viewOnly', false],
    ['protectedApplication', false],
  ] as const)('an application that is %s can be chosen: %s', async (capability, chosen) => {
    const app = candidate('a', capability)
    const store = await scanned(app)
    store.toggleSelected(app)
    expect(store.selected.has('a')).toBe(chosen)
  })

  it('keeps a choice across a rescan only for applications still listed and removable', async () => {
    const store = await scanned(candidate('a'), candidate('b'), candidate('c'))
    for (const c of store.catalog!.candidates) store.toggleSelected(c)
    bridge.reply('scan_application_uninstall_catalog', catalog('r2', candidate('a'), candidate('c', 'viewOnly')))
    await store.scan()
    expect([...store.selected]).toEqual(['a'])
  })
})

describe('the uninstall run', () => {
  it('prepares the chosen applications with their default components against the shown revision', async () => {
    const store = await scanned(candidate('a'), candidate('b'))
    store.toggleSelected(store.catalog!.candidates[1]!)
    bridge.reply('prepare_application_uninstall_batch', preparation('b'))
    await store.prepare()
    expect(bridge.sent('prepare_application_uninstall_batch')).toEqual([
      { selections: [{ applicationId: 'b', componentIds: ['b-uninstaller'] }], catalogRevision: 'r1' },
    ])
    expect(store.phase).toBe('confirming')
  })

  // Each row: what the back end answers at each step, and where the run ends.
  const runs: Array<{
    name: string
    prepare: 'ok' | CommandError
    confirm: boolean
    execute?: 'ok' | CommandError
    phase: string
    reported: boolean
    rescanned: boolean
    selectedAfter: string[]
  }> = [
    { name: 'a confirmed run shows its results and drops what it uninstalled without a rescan', prepare: 'ok', confirm: true, execute: 'ok', phase: 'finished', reported: false, rescanned: false, selectedAfter: [] },
    { name: 'a dismissed dialog runs nothing and keeps the choice', prepare: 'ok', confirm: false, phase: 'idle', reported: false, rescanned: false, selectedAfter: ['a'] },
    { name: 'a refused preparation reports and keeps the choice', prepare: failure('operationBusy'), confirm: false, phase: 'idle', reported: true, rescanned: false, selectedAfter: ['a'] },
    { name: 'a failed run without an answer reports and rescans', prepare: 'ok', confirm: true, execute: failure('operationFailed'), phase: 'idle', reported: true, rescanned: true, selectedAfter: [] },
    { name: 'a cancelled run without an answer reports nothing and rescans', prepare: 'ok', confirm: true, execute: failure('operationCancelled'), phase: 'idle', reported: false, rescanned: true, selectedAfter: [] },
  ]
  it.each(runs)('$name', async (run) => {
    const store = await scanned(candidate('a'))
    store.toggleSelected(store.catalog!.candidates[0]!)
    bridge.reply('prepare_application_uninstall_batch', () =>
      run.prepare === 'ok' ? preparation('a') : Promise.reject(run.prepare),
    )
    bridge.reply('execute_application_uninstall_batch', () =>
      run.execute === 'ok' ? result('a') : Promise.reject(run.execute),
    )
    await store.prepare()
    if (run.confirm) await store.execute('Quillmere wants to uninstall 1 application')
    else store.dismissConfirm()

    expect(store.phase).toBe(run.phase)
    expect(useErrorStore().hasError).toBe(run.reported)
    expect(bridge.sent('scan_application_uninstall_catalog')).toHaveLength(run.rescanned ? 2 : 1)
    expect([...store.selected]).toEqual(run.selectedAfter)
    expect(bridge.sent('execute_application_uninstall_batch')).toHaveLength(run.confirm ? 1 : 0)
    expect(store.catalog!.candidates.map((c) => c.applicationId)).toEqual(run.execute === 'ok' ? [] : ['a'])
    expect(bridge.listeners.size).toBe(0)
  })

  it('refuses a preview that already fails an item and keeps no plan', async () => {
    const store = await scanned(candidate('a'))
    store.toggleSelected(store.catalog!.candidates[0]!)
    const prepared = preparation('a')
    prepared.preview = { failedItemCount: 1, failedApplicationCount: 1, results: [] } as never
    bridge.reply('prepare_application_uninstall_batch', prepared)
    await store.prepare()
    expect(store.phase).toBe('idle')
    expect(store.preparation).toBeNull()
    expect(store.previewRefused).toBe(true)
    expect([...store.selected]).toEqual(['a'])
  })

  it('runs exactly the prepared plan, hears its progress while it runs, and returns to the list when dismissed', async () => {
    const store = await scanned(candidate('a'))
    store.toggleSelected(store.catalog!.candidates[0]!)
    const prepared = preparation('a')
    bridge.reply('prepare_application_uninstall_batch', prepared)
    await store.prepare()
    bridge.reply('execute_application_uninstall_batch', () => {
      expect(store.phase).toBe('running')
      bridge.emit('application-uninstall-execution-progress', { stage: 'uninstalling', currentApplicationId: 'a' } as never)
      expect(store.runProgress?.currentApplicationId).toBe('a')
      return result('a')
    })
    await store.execute('prompt')
    expect(bridge.sent('execute_application_uninstall_batch')).toEqual([
      { plan: prepared.plan, dryRun: false, authorizationPrompt: 'prompt' },
    ])
    // The rescan no longer names the application, the results still do.
    expect(store.planned.get('a')?.name).toBe('App a')
    store.dismissResults()
    expect(store.phase).toBe('idle')
    expect(store.runResult).toBeNull()
  })

  it.each([
    ['nothing is chosen', [] as string[]],
    ['a run is already confirming', ['a']],
  ])('prepares nothing when %s', async (_, chosen) => {
    const store = await scanned(candidate('a'))
    for (const id of chosen) store.toggleSelected(store.catalog!.candidates.find((c) => c.applicationId === id)!)
    bridge.reply('prepare_application_uninstall_batch', preparation(...chosen))
    if (chosen.length > 0) await store.prepare()
    await store.prepare()
    expect(bridge.sent('prepare_application_uninstall_batch')).toHaveLength(chosen.length > 0 ? 1 : 0)
  })
})

describe('the close step before a run', () => {
  const closed = (left: string[], ...candidates: ApplicationUninstallCandidate[]): ApplicationUninstallCloseResult => ({
    closeResult: {
      mode: 'graceful',
      matchedProcessCount: 0,
      requestedProcessCount: 0,
      remainingProcessCount: left.length,
      failedTargetCount: 0,
      elapsedMs: 0,
      targets: candidates
        .filter((c) => c.capability === 'applicationRunning' || left.includes(c.applicationId))
        .map((c) => ({
          targetId: c.applicationId,
          status: left.includes(c.applicationId) ? 'failed' : 'completed',
          matchedProcessCount: 1,
          requestedProcessCount: 1,
          remainingProcesses: left.includes(c.applicationId) ? ['app.exe'] : [],
        })),
    },
    catalog: catalog('r2', ...candidates),
    manualCloseApplicationIds: [],
  })

  it('closes the running applications gracefully, takes the new catalog and then prepares', async () => {
    const store = await scanned(candidate('a'), candidate('b', 'applicationRunning'))
    for (const c of store.catalog!.candidates) store.toggleSelected(c)
    await store.prepare()
    expect(store.phase).toBe('closing')
    expect(store.closeIds).toEqual(['b'])
    expect(bridge.sent('prepare_application_uninstall_batch')).toHaveLength(0)

    bridge.reply('close_application_uninstall_applications', closed([], candidate('a'), candidate('b')))
    bridge.reply('prepare_application_uninstall_batch', preparation('a', 'b'))
    await store.closeApps()
    expect(bridge.sent('close_application_uninstall_applications')).toEqual([
      { request: { applicationIds: ['b'], mode: 'graceful' }, catalogRevision: 'r1' },
    ])
    expect(store.catalog!.catalogRevision).toBe('r2')
    expect(bridge.sent('prepare_application_uninstall_batch')).toEqual([
      {
        selections: [
          { applicationId: 'a', componentIds: ['a-uninstaller'] },
          { applicationId: 'b', componentIds: ['b-uninstaller'] },
        ],
        catalogRevision: 'r2',
      },
    ])
    expect(store.phase).toBe('confirming')
  })

  it('offers force for what stayed running, and skipping drops it from the choice', async () => {
    const store = await scanned(candidate('a'), candidate('b', 'applicationRunning'))
    for (const c of store.catalog!.candidates) store.toggleSelected(c)
    await store.prepare()
    bridge.reply('close_application_uninstall_applications', closed(['b'], candidate('a'), candidate('b', 'applicationRunning')))
    await store.closeApps()
    expect(store.closeStage).toBe('force')
    await store.closeApps()
    expect(bridge.sent('close_application_uninstall_applications').map((c) => c.request.mode)).toEqual(['graceful', 'force'])

    bridge.reply('prepare_application_uninstall_batch', preparation('a'))
    await store.skipClose()
    expect([...store.selected]).toEqual(['a'])
    expect(bridge.sent('prepare_application_uninstall_batch')).toEqual([
      { selections: [{ applicationId: 'a', componentIds: ['a-uninstaller'] }], catalogRevision: 'r2' },
    ])
  })

  // The machine as the back end sees it: "a" is known by its executable and ignores a request to
  // close, "b" is known by name only, so the back end only watches it until the user closes it.
  it('asks the user to close what the back end cannot end, forces only the rest and checks again', async () => {
    const running = new Set(['a', 'b'])
    const manual = new Set(['b'])
    bridge.reply('close_application_uninstall_applications', ({ request }) => {
      if (request.mode === 'force') for (const id of request.applicationIds) if (!manual.has(id)) running.delete(id)
      return {
        closeResult: {
          mode: request.mode,
          matchedProcessCount: 0,
          requestedProcessCount: 0,
          remainingProcessCount: 0,
          failedTargetCount: 0,
          elapsedMs: 0,
          targets: request.applicationIds.map((id) => ({
            targetId: id,
            status: running.has(id) ? 'failed' : 'completed',
            matchedProcessCount: 1,
            requestedProcessCount: manual.has(id) ? 0 : 1,
            remainingProcesses: running.has(id) ? [`${id}.exe`] : [],
          })),
        },
        catalog: catalog('r2', ...['a', 'b'].map((id) => candidate(id, running.has(id) ? 'applicationRunning' : 'ready'))),
        manualCloseApplicationIds: request.applicationIds.filter((id) => manual.has(id)),
      }
    })
    const store = await scanned(candidate('a', 'applicationRunning'), candidate('b', 'applicationRunning'))
    for (const c of store.catalog!.candidates) store.toggleSelected(c)
    await store.prepare()
    await store.closeApps()
    expect(store.closeStage).toBe('force')
    expect([...store.manualCloseIds]).toEqual(['b'])
    expect(store.remainingProcesses.get('b')).toEqual(['b.exe'])

    await store.closeApps()
    expect(store.closeStage).toBe('manual')
    expect(store.closeIds).toEqual(['b'])
    // Nothing left to force: the main action sends nothing, only a new check does.
    await store.closeApps()
    await store.checkAgain()
    expect(store.closeStage).toBe('manual')
    expect(bridge.sent('close_application_uninstall_applications').map((c) => [c.request.mode, c.request.applicationIds])).toEqual([
      ['graceful', ['a', 'b']],
      ['force', ['a']],
      ['graceful', ['b']],
    ])
    expect(bridge.sent('prepare_application_uninstall_batch')).toHaveLength(0)

    running.delete('b')
    bridge.reply('prepare_application_uninstall_batch', preparation('a', 'b'))
    await store.checkAgain()
    expect(store.closeIds).toEqual([])
    expect(bridge.sent('prepare_application_uninstall_batch')).toHaveLength(1)
    expect(store.phase).toBe('confirming')
  })
})
