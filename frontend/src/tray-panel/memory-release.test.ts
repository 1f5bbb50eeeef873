// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { MemoryReleaseResult, ReleasePreferences } from '@/shared/contract'
import { MAX_EXCLUSIONS, automaticSummary, decreasePercentText, exclusionsToAdd, newerPreferences, releaseText } from './memory-release'

const GIB = 1024 ** 3
const size = (bytes: number) => `${bytes} B`
const result = (status: MemoryReleaseResult['status'], reduction: number | null, schemaVersion = 1) =>
  ({ schemaVersion, status, observedReductionBytes: reduction }) as MemoryReleaseResult

describe('memory release texts', () => {
  it('cuts the decrease to one decimal, shows tiny ones as <0.1 and caps at 100', () => {
    const cases: [number, string][] = [
      [0.1239 * 16 * GIB, '12.3'],
      [0.0005 * 16 * GIB, '<0.1'],
      [0.5 * 16 * GIB, '50'],
      [32 * GIB, '100'],
    ]
    for (const [reduction, expected] of cases) expect(decreasePercentText(reduction, 16 * GIB)).toBe(expected)
  })

  it('reads every result, and one of another schema as failed', () => {
    const cases: [MemoryReleaseResult | null, string, string][] = [
      [result('completed', 1024), 'monitoring.releaseReduced', 'monitoring.buttonDown'],
      [result('completed', 0), 'monitoring.releaseNoChange', 'monitoring.buttonNoChange'],
      [result('completed', null), 'monitoring.releaseUnmeasured', 'monitoring.buttonDone'],
      [result('cancelled', null), 'monitoring.releaseCancelled', 'monitoring.buttonCancelled'],
      [result('unsupported', null), 'monitoring.releaseUnsupported', 'monitoring.buttonUnavailable'],
      [result('busy', null), 'monitoring.releaseBusy', 'monitoring.buttonBusy'],
      [result('completed', 1024, 2), 'monitoring.releaseFailed', 'monitoring.buttonRetry'],
      [null, 'monitoring.releaseFailed', 'monitoring.buttonRetry'],
    ]
    for (const [given, message, button] of cases) {
      const text = releaseText(given, 16 * GIB, size)
      expect([text.message[0], text.button[0]]).toEqual([message, button])
    }
  })

  it('summarises automatic release and keeps only copies that are not older', () => {
    const preferences: ReleasePreferences = {
      schemaVersion: 1,
      revision: 4,
      automatic: true,
      intervalMinutes: 15,
      thresholdPercent: 0,
      skipForeground: true,
      exclusions: [{ name: 'Editor', path: '/usr/bin/editor' }],
    }
    expect(automaticSummary(preferences).map(([key]) => key)).toEqual([
      'monitoring.autoAlways',
      'monitoring.autoSkipForeground',
      'monitoring.autoExcluded',
    ])
    expect(automaticSummary({ ...preferences, thresholdPercent: 80, skipForeground: false, exclusions: [] })).toEqual([
      ['monitoring.autoCheck', { minutes: 15, percent: 80 }],
    ])
    expect(newerPreferences(preferences, { ...preferences, revision: 3 })).toBe(false)
    expect(newerPreferences(preferences, { ...preferences, revision: 4 })).toBe(true)
  })
})

describe('exclusions picked from the running applications', () => {
  const app = (name: string, path: string) => ({ name, path })
  const many = (count: number) => Array.from({ length: count }, (_, i) => app(`App ${i}`, `C:\\Apps\\${i}.exe`))

  it('adds each program file once, skips those already excluded in any case, and refuses to pass the limit', () => {
    const editor = app('Editor', 'C:\\Tools\\Editor.exe')
    const shell = app('Shell', 'C:\\Tools\\Shell.exe')
    const candidates = [app('Editor', 'c:\\tools\\editor.exe'), shell, app('Shell again', 'C:\\TOOLS\\SHELL.EXE')]
    const picked = new Set(candidates.map((c) => c.path))
    const cases: [string, ReturnType<typeof many>, ReturnType<typeof exclusionsToAdd>][] = [
      ['empty list', [], [candidates[0]!, shell]],
      ['one already excluded', [editor], [shell]],
      ['limit reached exactly', many(MAX_EXCLUSIONS - 2), [candidates[0]!, shell]],
      ['one past the limit', many(MAX_EXCLUSIONS - 1), null],
    ]
    for (const [name, excluded, expected] of cases) expect(exclusionsToAdd(excluded, candidates, picked), name).toEqual(expected)
    expect(exclusionsToAdd([], candidates, new Set([shell.path]))).toEqual([shell])
  })
})
