// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import { ListenerScope } from '@/shared/listeners'
import { initialSidebar, sidebarAfterResize, toggledSidebar } from './sidebar'
import { isViewOffered, navigationRequest, VIEW_IDS } from './views'

describe('sidebar width rule', () => {
  it('starts expanded exactly in a wide window', () => {
    expect(initialSidebar(1100).expanded).toBe(true)
    expect(initialSidebar(1099).expanded).toBe(false)
  })

  it('collapses when the window narrows and restores the choice made while wide', () => {
    let state = initialSidebar(1200)
    state = sidebarAfterResize(state, 1000)
    expect(state.expanded).toBe(false)
    state = sidebarAfterResize(state, 1200)
    expect(state.expanded).toBe(true)

    state = toggledSidebar(state) // the user collapses it while wide
    state = sidebarAfterResize(sidebarAfterResize(state, 1000), 1200)
    expect(state.expanded).toBe(false)
  })

  it('keeps a choice made in a narrow window out of the wide preference', () => {
    let state = initialSidebar(900)
    state = toggledSidebar(state)
    expect(state.expanded).toBe(true)
    state = sidebarAfterResize(state, 1300)
    expect(state.expanded).toBe(true)
    state = toggledSidebar(sidebarAfterResize(state, 1000))
    state = toggledSidebar(state)
    expect(sidebarAfterResize(state, 1300).expanded).toBe(true)
  })

  it('changes nothing for a resize that stays on one side of the limit', () => {
    const state = toggledSidebar(initialSidebar(1400))
    expect(sidebarAfterResize(state, 1150)).toBe(state)
  })
})

describe('navigation requests', () => {
  it.each([
    ['main', { kind: 'none' }],
    ['about', { kind: 'about' }],
    ['applications', { kind: 'view', view: 'application-uninstall' }],
    ['settings', { kind: 'view', view: 'settings' }],
    ['history', { kind: 'view', view: 'cleanup' }],
    ['', { kind: 'view', view: 'cleanup' }],
    [42, { kind: 'view', view: 'cleanup' }],
  ])('%j → %j', (destination, expected) => {
    expect(navigationRequest(destination)).toEqual(expected)
  })

  it('offers every view on Windows and withholds the Windows-only ones on Linux', () => {
    expect(VIEW_IDS.filter((v) => isViewOffered(v, 'windows'))).toHaveLength(11)
    expect(VIEW_IDS.filter((v) => !isViewOffered(v, 'linux'))).toEqual([
      'application-uninstall',
      'startup',
      'system-optimization',
      'system-maintenance',
    ])
  })
})

describe('ListenerScope', () => {
  it('undoes a registration that completes after the owner was disposed', async () => {
    const unlistenEarly = vi.fn()
    const unlistenLate = vi.fn()
    let finishLate!: (unlisten: () => void) => void
    const scope = new ListenerScope(() => {})
    await scope.add(Promise.resolve(unlistenEarly))
    const late = scope.add(new Promise((resolve) => (finishLate = resolve)))
    scope.dispose()
    expect(unlistenEarly).toHaveBeenCalledTimes(1)
    finishLate(unlistenLate)
    await late
    expect(unlistenLate).toHaveBeenCalledTimes(1)
  })

  it('reports a registration that fails while the owner lives', async () => {
    const failures: unknown[] = []
    const scope = new ListenerScope((error) => failures.push(error))
    await scope.add(Promise.reject(new Error('no stream')))
    expect(failures).toHaveLength(1)
  })
})
