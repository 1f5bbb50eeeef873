// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'

const invoke = vi.hoisted(() => vi.fn())
const listenToEvent = vi.hoisted(() => vi.fn())
vi.mock('@/bridge', () => ({ invoke, listen: listenToEvent, Channel: class {} }))

import {
  call,
  COMMAND_NAMES,
  COMMANDS,
  encodeHeaderFileName,
  isNewerNotice,
  listen,
  stageFeedbackAttachment,
} from './contract'

describe('command contract', () => {
  beforeEach(() => invoke.mockReset().mockResolvedValue('ok'))

  it("names the 113 commands of the back end and the host's folder listing and large-file default once each", () => {
    expect(COMMAND_NAMES).toHaveLength(115)
    expect(new Set(COMMAND_NAMES).size).toBe(115)
    expect(COMMAND_NAMES).toContain('list_folders')
    expect(COMMAND_NAMES).toContain('get_large_file_default_locations')
    for (const name of COMMAND_NAMES) expect(name).toMatch(/^[a-z]+(_[a-z0-9]+)*$/)
  })

  it('sends no argument object for commands without keys, and the given one otherwise', async () => {
    await call('list_history')
    await call('analyze_path', { path: null, pathKey: null, refresh: false, excludedPaths: [] })
    expect(invoke.mock.calls).toEqual([
      ['list_history'],
      ['analyze_path', { path: null, pathKey: null, refresh: false, excludedPaths: [] }],
    ])
    expect(COMMANDS.execute_cleanup).toEqual(['request', 'scanScope', 'excludedPaths', 'deepCleanupOperationId'])
  })

  it('uploads an attachment as a raw body with the encoded name and media type', async () => {
    const bytes = new Uint8Array([1, 2, 3])
    await stageFeedbackAttachment(bytes, 'Screenshot 屏幕?.png', 'image/png')
    expect(invoke).toHaveBeenCalledWith('stage_feedback_attachment', bytes, {
      headers: { 'x-quillmere-file-name': encodeHeaderFileName('Screenshot 屏幕?.png'), 'x-quillmere-mime-type': 'image/png' },
    })
  })
})

describe('contract types', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null)
    listenToEvent.mockReset().mockResolvedValue(() => {})
  })

  // The lines marked @ts-expect-error fail the front end's type check (vue-tsc in the build)
  // when they stop being errors, so a key or field the back end does not declare cannot compile.
  it('refuses a misspelled argument key, a wrong answer field and a wrong payload field', async () => {
    const args = { path: null, pathKey: null, refresh: false, excludedPaths: [] }
    // @ts-expect-error the back end reads `pathKey`, not `pathkey`
    await call('analyze_path', { path: null, pathkey: null, refresh: false, excludedPaths: [] })
    // @ts-expect-error `refresh` is required
    await call('analyze_path', { path: null, pathKey: null, excludedPaths: [] })
    // @ts-expect-error a command without arguments takes none
    await call('list_disks', {})
    invoke.mockResolvedValue({ rootKey: 'r', entries: [] })
    const answer = await call('analyze_path', args)
    expect(answer.rootKey).toBe('r')
    // @ts-expect-error the answer carries `rootKey`, not `rootPath`
    expect(answer.rootPath).toBeUndefined()
    invoke.mockResolvedValue([{ mountPoint: '/' }])
    const disks = await call('list_disks')
    // @ts-expect-error a disk has `mountPoint`, not `mount_point`
    expect(disks.map((disk) => disk.mount_point)).toEqual([undefined])
    await listen('analysis-progress', (event) => {
      void event.payload.itemsScanned
      // @ts-expect-error the progress payload has no `percent`
      void event.payload.percent
    })
    // @ts-expect-error no such event
    await listen('analysis-progres', () => {})
    expect(listenToEvent).toHaveBeenCalledTimes(2)
  })

  it("keeps a settings change's status to what a change can end in", async () => {
    invoke.mockResolvedValue({ items: [{ settingId: 's', verified: true, status: 'changed', failureReason: null }] })
    const result = await call('execute_system_settings_change', { planId: 'p' })
    const status = result.items[0]?.status
    expect(status).toBe('changed')
    // @ts-expect-error only the history knows a change that a stopped run never reached
    expect(status === 'notReached').toBe(false)
  })
})

describe('encodeHeaderFileName', () => {
  it.each([
    ['a', 'YQ'],
    ['ab', 'YWI'],
    ['abc', 'YWJj'],
    ['ü?', 'w7w_'],
    ['>>>', 'Pj4-'],
    ['報告.txt', '5aCx5ZGKLnR4dA'],
  ])('encodes %j as %s', (name, expected) => {
    expect(encodeHeaderFileName(name)).toBe(expected)
    const decoded = Buffer.from(expected.replace(/-/g, '+').replace(/_/g, '/'), 'base64').toString('utf8')
    expect(decoded).toBe(name)
  })
})

describe('isNewerNotice', () => {
  it.each([
    ['the first notice', { schemaVersion: 1, revision: 3 }, undefined, true],
    ['a newer revision', { schemaVersion: 1, revision: 6 }, 5, true],
    ['an older revision', { schemaVersion: 1, revision: 3 }, 5, false],
    ['the same revision', { schemaVersion: 1, revision: 5 }, 5, false],
    ['another schema', { schemaVersion: 2, revision: 9 }, 5, false],
    ['a revision that is text', { schemaVersion: 1, revision: '9' }, undefined, false],
    ['no payload', null, undefined, false],
  ])('accepts %s: %j after %s → %s', (_name, payload, last, expected) => {
    expect(isNewerNotice(payload, last)).toBe(expected)
  })
})
