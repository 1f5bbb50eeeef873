import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { ResidentPreferences, ResidentReading } from '@/shared/contract'

const fake = vi.hoisted(() => ({ invoke: vi.fn(), handlers: new Map<string, (event: { payload: unknown }) => void>() }))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({
  invoke: fake.invoke,
  listen: async (event: string, handler: (event: { payload: unknown }) => void) => {
    fake.handlers.set(event, handler)
    return () => fake.handlers.delete(event)
  },
  Channel: class {},
}))

import { isLastShown, liveFigure, thresholdChoices, useStatusDisplayStore } from './status-display'
import { useErrorStore } from '@/features/notifications/store/errors'
import { waitFor } from '@/testing/waiting'

function preferences(change: Partial<ResidentPreferences> = {}): ResidentPreferences {
  return {
    schemaVersion: 8,
    revision: 4,
    enabled: true,
    showIcon: true,
    windowsDisplayMode: 'tray',
    taskbarPosition: 'auto',
    taskbarBackground: true,
    taskbarCompact: false,
    menuBarCompact: false,
    usageColors: true,
    usageWarningPercent: 70,
    usageCriticalPercent: 90,
    metrics: [
      { id: 'cpu', enabled: true },
      { id: 'memory', enabled: true },
      { id: 'disk', enabled: false },
      { id: 'network', enabled: false },
    ],
    networkInterface: null,
    diskVolume: null,
    ...change,
  }
}

/** A back end holding one preferences record that answers saves only when the test releases them. */
function backEnd(initial: ResidentPreferences) {
  let held = initial
  const saves: ResidentPreferences[] = []
  const pending: (() => void)[] = []
  let answerSave = (sent: ResidentPreferences): unknown => ({ ...sent, revision: sent.revision + 1 })
  fake.invoke.mockImplementation(async (command: string, args?: { preferences?: ResidentPreferences }) => {
    if (command === 'resident_get_preferences') return structuredClone(held)
    if (command === 'resident_get_catalogue') return { interfaces: [], volumes: [] }
    if (command === 'resident_get_autostart') return false
    if (command === 'resident_save_preferences') {
      saves.push(structuredClone(args!.preferences!))
      await new Promise<void>((release) => pending.push(release))
      const answer = answerSave(args!.preferences!)
      if ((answer as ResidentPreferences).schemaVersion === 8) held = answer as ResidentPreferences
      return answer
    }
    throw new Error(`unexpected ${command}`)
  })
  const settle = () => new Promise((r) => setTimeout(r, 0))
  return {
    saves,
    answerWith(answer: (sent: ResidentPreferences) => unknown) {
      answerSave = answer
    },
    async releaseAll() {
      while (pending.length) {
        pending.shift()!()
        await settle()
      }
    },
  }
}

describe('status display preferences', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    fake.handlers.clear()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('folds edits made during a save into one more save with the revision the first one returned', async () => {
    const server = backEnd(preferences())
    const store = useStatusDisplayStore()
    await store.load()
    store.edit((p) => (p.windowsDisplayMode = 'taskbar'))
    store.edit((p) => (p.taskbarCompact = true))
    store.moveMetric('memory', -1)
    await server.releaseAll()
    expect(server.saves.map((s) => [s.revision, s.windowsDisplayMode, s.taskbarCompact, s.metrics[0]!.id])).toEqual([
      [4, 'taskbar', false, 'cpu'],
      [5, 'taskbar', true, 'memory'],
    ])
    expect(store.stored?.revision).toBe(6)
    expect(store.working).toMatchObject({ revision: 6, taskbarCompact: true, windowsDisplayMode: 'taskbar' })
    expect(store.saving).toBe(false)
  })

  it('shows the stored state again and reports an error when a save answers with another record version', async () => {
    const server = backEnd(preferences())
    const store = useStatusDisplayStore()
    await store.load()
    server.answerWith((sent) => ({ ...sent, schemaVersion: 9 }))
    store.edit((p) => (p.enabled = false))
    expect(store.working?.enabled).toBe(false)
    await server.releaseAll()
    await waitFor(() => expect(store.saving).toBe(false))
    expect(store.working).toMatchObject({ enabled: true, revision: 4 })
    expect(useErrorStore().hasError).toBe(true)
  })

  it('keeps an edit when a load that began before it answers afterwards', async () => {
    backEnd(preferences())
    const store = useStatusDisplayStore()
    await store.load()
    const reload = store.load()
    store.edit((p) => (p.showIcon = false))
    await reload
    expect(store.working?.showIcon).toBe(false)
  })

  it('shows each metric as read, its state when not ready, and ignores older or foreign readings', () => {
    const reading = (revision: number, schemaVersion = 3) =>
      ({
        schemaVersion,
        revision,
        cpu: { status: 'ready', value: { usedPercent: 12.6 } },
        memory: { status: 'stale', value: null },
        disk: { status: 'ready', value: { usedPercent: 70.2 } },
        network: { status: 'ready', value: { receivedBytesPerSecond: 2048, transmittedBytesPerSecond: 10 } },
      }) as unknown as ResidentReading
    const r = reading(5)
    expect((['cpu', 'memory', 'disk', 'network'] as const).map((id) => liveFigure(r, id))).toEqual([
      { id: 'cpu', percent: 13 },
      { id: 'memory', status: 'stale' },
      { id: 'disk', percent: 70 },
      { id: 'network', down: 2048, up: 10 },
    ])
    const store = useStatusDisplayStore()
    store.acceptReading(r)
    store.acceptReading(reading(4))
    store.acceptReading(reading(9, 2))
    expect(store.reading?.revision).toBe(5)
    store.acceptReading(reading(6))
    expect(store.reading?.revision).toBe(6)
  })

  it('follows where the monitor says the display shows and ignores what it cannot name, until unfollowed', async () => {
    fake.invoke.mockResolvedValue(null)
    const store = useStatusDisplayStore()
    const stop = await store.followReadings()
    const announce = (payload: unknown) => fake.handlers.get('resident-display-status')!({ payload })
    expect(store.displayState).toBeNull()
    for (const [payload, shown] of [
      ['noSpace', 'noSpace'],
      ['NoSpace', 'noSpace'],
      [{ status: 'tray' }, 'noSpace'],
      ['shellUnavailable', 'shellUnavailable'],
      [3, 'shellUnavailable'],
      ['taskbar', 'taskbar'],
    ] as const) {
      announce(payload)
      expect(store.displayState, JSON.stringify(payload)).toBe(shown)
    }
    stop()
    expect([...fake.handlers.keys()]).toEqual([])
  })

  it('starts from the status the monitor answers, unless an announcement overtook the answer', async () => {
    const answering = (answer: string, before?: string) => (name: string) => {
      if (name !== 'resident_get_display_status') return Promise.resolve(null)
      if (before) fake.handlers.get('resident-display-status')!({ payload: before })
      return Promise.resolve(answer)
    }
    for (const [answer, before, shown] of [
      ['noSpace', undefined, 'noSpace'],
      ['tray', 'taskbar', 'taskbar'],
      ['bogus', undefined, null],
    ] as const) {
      setActivePinia(createPinia())
      fake.invoke.mockImplementation(answering(answer, before))
      const store = useStatusDisplayStore()
      const stop = await store.followReadings()
      expect(store.displayState, `${answer} after ${before}`).toBe(shown)
      stop()
    }
  })

  it('offers thresholds on the right side of each other and keeps one item shown', () => {
    expect(thresholdChoices(70, 90)).toEqual({ warning: [50, 60, 70, 75, 80, 85], critical: [75, 80, 85, 90, 95, 100] })
    // A stored value outside the steps stays selectable.
    expect(thresholdChoices(72, 90).warning).toContain(72)
    const onlyCpu = preferences({ showIcon: false, metrics: [{ id: 'cpu', enabled: true }, { id: 'memory', enabled: false }] })
    expect([isLastShown(onlyCpu, 'cpu'), isLastShown(onlyCpu, 'memory'), isLastShown(onlyCpu, 'icon')]).toEqual([true, false, false])
    expect(isLastShown(preferences({ metrics: [] }), 'icon')).toBe(true)
  })
})
