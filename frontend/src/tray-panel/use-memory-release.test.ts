import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import type { MemoryApplication, ReleasePreferences } from '@/shared/contract'
import { RESULT_SHOWN_MS, useMemoryRelease } from './use-memory-release'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))

const preferences = (revision: number, exclusions: ReleasePreferences['exclusions'] = []): ReleasePreferences => ({
  schemaVersion: 1,
  revision,
  automatic: false,
  intervalMinutes: 15,
  thresholdPercent: 80,
  skipForeground: true,
  exclusions,
})
const app = (iconPath: string | null): MemoryApplication =>
  ({ id: 'editor', name: 'Editor', residentBytes: 1024, processCount: 1, iconPath, isBundle: false, canQuit: true }) as MemoryApplication

async function host() {
  const { i18n } = await import('@/shared/i18n')
  const refresh = vi.fn(async () => {})
  let release!: ReturnType<typeof useMemoryRelease>
  mount(
    defineComponent({
      setup() {
        release = useMemoryRelease(() => 1024 ** 3, refresh)
        return () => null
      },
    }),
    { global: { plugins: [i18n] } },
  )
  return { release, refresh }
}

describe('the tray panel memory release', () => {
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    fake.invoke.mockReset()
  })
  afterEach(() => vi.useRealTimers())

  it('shows a failed release as failed for a moment, after reading the monitor again', async () => {
    vi.useFakeTimers()
    fake.invoke.mockRejectedValue(new Error('no helper'))
    const { release, refresh } = await host()
    await release.release()
    expect(refresh).toHaveBeenCalledOnce()
    expect(release.releasing.value).toBe(false)
    expect(release.shownResult.value?.button[0]).toBe('monitoring.buttonRetry')
    vi.advanceTimersByTime(RESULT_SHOWN_MS)
    expect(release.shownResult.value).toBeNull()
  })

  it('sends no release where none can free anything', async () => {
    fake.invoke.mockResolvedValueOnce(false)
    const { release, refresh } = await host()
    await release.loadSupport()
    await release.release()
    expect(fake.invoke.mock.calls.map(([command]) => command)).toEqual(['memory_release_supported'])
    expect(refresh).not.toHaveBeenCalled()
  })

  it('keeps an application out by its program file, lets it in again whatever the case, and reloads on a refused save', async () => {
    const { release } = await host()
    fake.invoke.mockResolvedValueOnce(preferences(1))
    await release.loadPreferences()

    fake.invoke.mockImplementation(async (_command: string, args: { preferences: ReleasePreferences }) => args.preferences)
    await release.toggleExclusion(app('/opt/Editor/editor'))
    expect(release.preferences.value?.exclusions).toEqual([{ name: 'Editor', path: '/opt/Editor/editor' }])
    expect(release.excluded(app('/OPT/editor/EDITOR'))).toBe(true)
    await release.toggleExclusion(app('/OPT/editor/EDITOR'))
    expect(release.preferences.value?.exclusions).toEqual([])

    await release.toggleExclusion(app(null))
    fake.invoke.mockReset()
    fake.invoke.mockRejectedValueOnce(new Error('disk full')).mockResolvedValueOnce(preferences(7))
    await release.toggleExclusion(app('/opt/Editor/editor'))
    expect(fake.invoke.mock.calls.map(([command]) => command)).toEqual(['memory_release_save_preferences', 'memory_release_preferences'])
    expect(release.preferences.value?.revision).toBe(7)
  })

  it('keeps the newer of the held and the received preferences', async () => {
    const { release } = await host()
    release.takePreferences(preferences(5))
    release.takePreferences(preferences(4))
    expect(release.preferences.value?.revision).toBe(5)
    release.takePreferences(preferences(6))
    expect(release.preferences.value?.revision).toBe(6)
  })
})
