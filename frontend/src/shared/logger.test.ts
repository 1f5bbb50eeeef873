// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'

const nativeLog = vi.hoisted(() => vi.fn())
vi.mock('./host', () => ({ writeNativeLog: nativeLog }))

import { createLogger, formatLogLine, serializeContext } from './logger'

describe('serializeContext', () => {
  it('masks the values of sensitive keys at any depth, whatever their spelling', () => {
    const text = serializeContext({
      user: 'ann',
      Password: 'p1',
      nested: { apiKey: 'k1', 'api-key': 'k2', api_key: 'k3', accessToken: 't', Cookie: 'c', credentials: ['x'] },
      headers: { Authorization: 'Bearer abc', passwd: 'p2', clientSecret: 's' },
    })
    expect(JSON.parse(text)).toEqual({
      user: 'ann',
      Password: '[redacted]',
      nested: {
        apiKey: '[redacted]',
        'api-key': '[redacted]',
        api_key: '[redacted]',
        accessToken: '[redacted]',
        Cookie: '[redacted]',
        credentials: '[redacted]',
      },
      headers: { Authorization: '[redacted]', passwd: '[redacted]', clientSecret: '[redacted]' },
    })
    expect(text).not.toMatch(/p1|k1|Bearer/)
  })

  it('writes big integers as text, repeated objects once and errors with their cause', () => {
    const shared = { id: 1 }
    const loop: Record<string, unknown> = { name: 'loop' }
    loop.self = loop
    const error = new TypeError('outer', { cause: new Error('inner') })
    const parsed = JSON.parse(serializeContext({ big: 12345678901234567890n, a: shared, b: shared, loop, error }))
    expect(parsed.big).toBe('12345678901234567890')
    expect(parsed.a).toEqual({ id: 1 })
    expect(parsed.b).toBe('[circular]')
    expect(parsed.loop.self).toBe('[circular]')
    expect(parsed.error).toMatchObject({ name: 'TypeError', message: 'outer', cause: { name: 'Error', message: 'inner' } })
    expect(typeof parsed.error.stack).toBe('string')
  })

  it('cuts long contexts at 8,192 characters without splitting a surrogate pair', () => {
    const plain = serializeContext({ text: 'x'.repeat(10_000) })
    expect(plain).toHaveLength(8192 + '…[truncated]'.length)
    expect(plain.endsWith('…[truncated]')).toBe(true)

    // '{"text":"' is 9 characters, so the emoji's high surrogate falls on the last kept position.
    const emoji = serializeContext({ text: `${'y'.repeat(8182)}😀zzz` })
    expect(emoji).toBe(`{"text":"${'y'.repeat(8182)}…[truncated]`)
  })

  it('reports a context that cannot be written', () => {
    const hostile = { toJSON: () => { throw new Error('no') } }
    expect(serializeContext(hostile)).toBe('[context serialization failed]')
  })
})

describe('logger', () => {
  beforeEach(() => nativeLog.mockReset())

  it('formats lines as area, event and optional context', () => {
    expect(formatLogLine('history', 'list_loaded')).toBe('[history] list_loaded')
    expect(formatLogLine('ai', 'request', { token: 'x', n: 2 })).toBe('[ai] request context={"token":"[redacted]","n":2}')
  })

  it('writes to the console and to the application log at the matching level', async () => {
    nativeLog.mockResolvedValue(undefined)
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    const consoleInfo = vi.spyOn(console, 'info').mockImplementation(() => {})
    const log = createLogger('application-shell')
    log.error('operation_failed', { code: 'operationFailed' })
    log.info('operation_deferred')
    expect(consoleError).toHaveBeenCalledWith('[application-shell] operation_failed context={"code":"operationFailed"}')
    expect(consoleInfo).toHaveBeenCalledWith('[application-shell] operation_deferred')
    expect(nativeLog.mock.calls).toEqual([
      [5, '[application-shell] operation_failed context={"code":"operationFailed"}'],
      [3, '[application-shell] operation_deferred'],
    ])
  })

  it('only notes a failed native write on the console', async () => {
    const written: unknown[][] = []
    nativeLog.mockImplementation((...args: unknown[]) => {
      written.push(args)
      return { catch: (handler: () => void) => handler() }
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    createLogger('settings').warn('saved_settings_invalid')
    expect(written).toEqual([[4, '[settings] saved_settings_invalid']])
    expect(warn.mock.calls).toEqual([['[settings] saved_settings_invalid'], ['[frontend-logging] native_log_failed']])
  })
})
