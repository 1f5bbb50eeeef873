import { describe, expect, it } from 'vitest'
import type { StartupArtifact, StartupCatalog, StartupChangeResult, StartupGroup } from '@/shared/contract'
import { BATCH_LIMIT, enqueue, groupSwitchState, isSwitchable, serviceNeedsAdministrator, shownGroups, sourceKindOf, windowsToolFor } from './startup-model'

const item = (over: Partial<StartupArtifact>): StartupArtifact =>
  ({ controlCapability: 'toggleable', configuredState: 'enabled', diagnostics: [], ...over }) as StartupArtifact

describe('startup items', () => {
  it('switches only changeable items in a known state', () => {
    expect(isSwitchable(item({}))).toBe(true)
    expect(isSwitchable(item({ controlCapability: 'elevationRequired', configuredState: 'disabled' }))).toBe(true)
    expect(isSwitchable(item({ controlCapability: 'viewOnly' }))).toBe(false)
    expect(isSwitchable(item({ configuredState: 'unknown' }))).toBe(false)
  })

  it('gives a group the state of its switchable items', () => {
    expect(groupSwitchState([item({}), item({ controlCapability: 'systemManaged', configuredState: 'disabled' })])).toBe('enabled')
    expect(groupSwitchState([item({}), item({ configuredState: 'disabled' })])).toBe('mixed')
    expect(groupSwitchState([item({ configuredState: 'disabled' })])).toBe('disabled')
  })

  it('queues batches of at most 256 items and joins compatible ones', () => {
    const ids = Array.from({ length: 300 }, (_, i) => `id${i}`)
    let queue = enqueue([], null, ids, 'disabled', false)
    expect(queue.map((b) => b.itemIds.length)).toEqual([BATCH_LIMIT, 44])
    queue = enqueue(queue, null, ['more'], 'disabled', false)
    expect(queue.map((b) => b.itemIds.length)).toEqual([BATCH_LIMIT, 45])
    queue = enqueue(queue, null, ['other'], 'enabled', false)
    expect(queue).toHaveLength(3)
    // Items of the active batch are refused.
    expect(enqueue([], { itemIds: ['a'], desiredState: 'disabled', review: false }, ['a', 'b'], 'disabled', false)).toEqual([
      { itemIds: ['b'], desiredState: 'disabled', review: false },
    ])
  })
})

describe('the startup list', () => {
  it("puts the user's own programs before shell extensions and system entries, each by name", () => {
    const group = (name: string, sourceKinds: StartupGroup['sourceKinds'], systemItem = false) =>
      ({ groupId: name, name, itemIds: [name], sourceKinds, systemItem }) as StartupGroup
    const groups = [
      group('Windows Defender', ['service'], true),
      group('Vendor Shell Extension', ['advancedAutoRun']),
      group('vendor tray', ['registryRun']),
      group('Contoso Notes', ['packagedStartupTask']),
      group('Agent 10', ['service', 'advancedAutoRun']),
      group('Agent 9', ['scheduledTask']),
    ]
    const catalog = { groups, artifacts: groups.map((g) => item({ itemId: g.name, displayName: g.name })) } as unknown as StartupCatalog
    expect(shownGroups(catalog, 'all', '').map((g) => g.group.name)).toEqual([
      'Agent 9', 'Agent 10', 'Contoso Notes', 'vendor tray', 'Vendor Shell Extension', 'Windows Defender',
    ])
  })
})

describe('startup details', () => {
  it('offers the Windows tool only when every item of the group comes from the kind it manages', () => {
    const of = (...kinds: StartupArtifact['sourceKind'][]) => windowsToolFor(kinds.map((sourceKind) => item({ sourceKind })))
    expect([
      of('service'),
      of('service', 'service'),
      of('scheduledTask'),
      of('service', 'scheduledTask'),
      of('service', 'registryRun'),
      of('registryRun'),
      of(),
    ]).toEqual(['services', 'services', 'taskScheduler', undefined, undefined, undefined, undefined])
  })

  it('advises administrator rights only for a service the system refused', () => {
    const items = [item({ itemId: 's', sourceKind: 'service' }), item({ itemId: 'r', sourceKind: 'registryRun' })]
    const failed = (itemId: string, failureReason: 'permissionDenied' | 'platformFailure'): StartupChangeResult => ({
      planId: 'p',
      historySaved: true,
      changedCount: 0,
      failedCount: 1,
      catalog: null,
      items: [{ itemId, status: 'failed' as const, configuredState: 'enabled' as const, verified: false, failureReason }],
    })
    expect([
      serviceNeedsAdministrator(failed('s', 'permissionDenied'), items),
      serviceNeedsAdministrator(failed('r', 'permissionDenied'), items),
      serviceNeedsAdministrator(failed('s', 'platformFailure'), items),
    ]).toEqual([true, false, false])
  })

  it('names a source by the items it yielded, else by its id', () => {
    const found = item({ sourceId: 'windows.services', sourceKind: 'service' })
    expect(sourceKindOf('windows.startup_folder.common', [])).toBe('startupFolder')
    expect(sourceKindOf('windows.startup_folder', [])).toBe('startupFolder')
    expect(sourceKindOf('windows.services', [found])).toBe('service')
    // A prefix counts only as a whole segment.
    expect(sourceKindOf('windows.servicesx', [])).toBeNull()
    expect(sourceKindOf('vendor.custom', [item({ sourceId: 'vendor.custom', sourceKind: 'loginItem' })])).toBe('loginItem')
  })
})
