// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { formatDateTime, formatElapsed, formatSeconds, formatSize } from './format'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10 * 1024, '10.0 KB'],
    [99.5 * 1024, '99.5 KB'],
    [100 * 1024, '100 KB'],
    [104_857_600, '100 MB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [3.25 * 1024 ** 4, '3.25 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes show as %s', (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected)
  })
})

describe('formatDateTime', () => {
  const moment = new Date(2026, 2, 7, 9, 5)

  it('shows a missing or unreadable time as a dash', () => {
    for (const value of [null, undefined, '', 'not a date']) expect(formatDateTime(value, 'en-US')).toBe('—')
  })

  it('shows year, two-digit month and day, and a 24-hour time without commas', () => {
    expect(formatDateTime(moment, 'en-US')).toBe('03/07/2026 09:05')
    expect(formatDateTime(new Date(2026, 11, 31, 23, 59).getTime(), 'en-US')).toBe('12/31/2026 23:59')
  })

  it('follows the interface language', () => {
    expect(formatDateTime(moment, 'ja-JP')).toBe('2026/03/07 09:05')
    expect(formatDateTime(moment, 'zh-CN')).toBe('2026/03/07 09:05')
    expect(formatDateTime(moment, 'ko-KR')).toMatch(/^2026\. 03\. 07\.? 09:05$/)
  })
})

describe('formatElapsed', () => {
  it.each([
    [0, '0:00'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
    [999, '0:00'],
    [61_000, '1:01'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [36_125_000, '10:02:05'],
  ])('shows %d ms as %s', (ms, text) => {
    expect(formatElapsed(ms)).toBe(text)
  })
})

describe('formatSeconds', () => {
  it.each([
    [0, 'en-US', '0'],
    [-40, 'en-US', '0'],
    [Number.NaN, 'en-US', '0'],
    [420, 'en-US', '0.4'],
    [1_260, 'en-US', '1.3'],
    [60_000, 'en-US', '60'],
    [1_234_567, 'en-US', '1,234.6'],
    [1_234_567, 'ja-JP', '1,234.6'],
  ] as const)('shows %d ms in %s as %s', (ms, language, text) => {
    expect(formatSeconds(ms, language)).toBe(text)
  })
})
