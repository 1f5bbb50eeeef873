// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { defaultSettings, projectLinks, validateSettings } from './settings'
import type { Language } from '@/shared/languages'

const MB = 1024 ** 2
const valid = defaultSettings('ja-JP')

describe('validateSettings', () => {
  it('gives the documented defaults', () => {
    expect(valid).toEqual({
      language: 'ja-JP',
      theme: 'system',
      largeFileMinimumBytes: 104_857_600,
      duplicateFileMinimumBytes: 204_800,
      duplicateKeeperRule: 'shortestPath',
    })
  })

  it.each([
    ['a sixth key', { ...valid, extra: true }],
    ['a missing key', (({ theme: _theme, ...rest }) => rest)(valid)],
    ['a size that is no preset', { ...valid, largeFileMinimumBytes: 123 }],
    ['a duplicate threshold from the other list', { ...valid, duplicateFileMinimumBytes: 50 * MB }],
    ['a size given as text', { ...valid, largeFileMinimumBytes: '104857600' }],
    ['an unknown language', { ...valid, language: 'fr-FR' }],
    ['an unknown theme', { ...valid, theme: 'sepia' }],
    ['an unknown keeper rule', { ...valid, duplicateKeeperRule: 'largest' }],
    ['an array', [valid]],
    ['null', null],
  ])('refuses %s', (_name, record) => {
    expect(validateSettings(record)).toBeUndefined()
  })

  it.each([
    ['50 MB', 50_000_000, 50 * MB],
    ['100 MB', 100_000_000, 100 * MB],
    ['1 GB', 1_000_000_000, 1024 ** 3],
    ['5 GB', 5_000_000_000, 5 * 1024 ** 3],
  ])('reads the decimal %s large-file preset as the binary one', (_name, stored, expected) => {
    expect(validateSettings({ ...valid, largeFileMinimumBytes: stored })?.largeFileMinimumBytes).toBe(expected)
  })

  it.each([
    ['200 KB', 200_000, 200 * 1024],
    ['10 MB', 10_000_000, 10 * MB],
  ])('reads the decimal %s duplicate preset as the binary one', (_name, stored, expected) => {
    expect(validateSettings({ ...valid, duplicateFileMinimumBytes: stored })?.duplicateFileMinimumBytes).toBe(expected)
  })

  it('keeps a valid binary record unchanged', () => {
    const record = { ...valid, theme: 'dark', largeFileMinimumBytes: 5 * 1024 ** 3, duplicateKeeperRule: 'newestModified' }
    expect(validateSettings(record)).toEqual(record)
  })
})

describe('projectLinks', () => {
  it('offers only the pages the build names an address for, in the About order', () => {
    expect(projectLinks(null)).toEqual([])
    expect(projectLinks({ website: null, sourceRepository: null, issueTracker: null, license: null })).toEqual([])
    expect(
      projectLinks({ website: 'https://example.org', sourceRepository: null, issueTracker: 'https://example.org/issues', license: '' }),
    ).toEqual([
      { label: 'website', url: 'https://example.org' },
      { label: 'issueTracker', url: 'https://example.org/issues' },
    ])
  })

  it("leads to the website's page for the interface language", () => {
    const links = { website: 'https://example.org/', sourceRepository: 'https://example.org/src', issueTracker: null, license: null }
    const cases: [Language, string][] = [
      ['zh-TW', 'https://example.org/tw'],
      ['zh-CN', 'https://example.org/zh'],
      ['ja-JP', 'https://example.org/ja'],
      ['ko-KR', 'https://example.org/'],
      ['en-US', 'https://example.org/'],
    ]
    for (const [language, website] of cases) {
      expect(projectLinks(links, language)).toEqual([
        { label: 'website', url: website },
        { label: 'repository', url: 'https://example.org/src' },
      ])
    }
  })
})
