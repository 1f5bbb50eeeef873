import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { MISSING_TEXT, applyLanguage, i18n, idLabelKey, t, textOr } from './i18n'

describe('compiled interface messages', () => {
  it('are message trees, not text, so the page needs no compiler', async () => {
    const bundle = (await import('@labels/en-US.json')).default as unknown as Record<string, Record<string, unknown>>
    expect(typeof bundle.navigation!.cleanup).not.toBe('string')
  })

  it('choose plural forms and fill named placeholders', () => {
    applyLanguage('en-US')
    expect(t('history.recordCount', 1)).toBe('1 record')
    expect(t('history.recordCount', 3)).toBe('3 records')
    expect(t('history.recordCount', 0)).toBe('0 records')
    expect(t('settings.version', { version: '2.4.1' })).toBe('Version 2.4.1')
  })

  it('follow the applied language and fall back to English for anything else', () => {
    expect(applyLanguage('ja-JP')).toBe('ja-JP')
    expect(t('navigation.settings')).toBe('設定')
    expect(document.documentElement.lang).toBe('ja-JP')
    expect(applyLanguage('fr-FR')).toBe('en-US')
    expect(i18n.global.locale.value).toBe('en-US')
    expect(t('navigation.settings')).toBe('Settings')
  })
})

describe('texts that are missing or malformed', () => {
  it('show the English text where a language lacks one, and a dash where none has it', () => {
    i18n.global.mergeLocaleMessage('en-US', { labelsProbe: { onlyEnglish: 'Only in English', blank: '' } })
    applyLanguage('ko-KR')
    expect(t('labelsProbe.onlyEnglish')).toBe('Only in English')
    for (const key of ['labelsProbe.nowhere', 'labelsProbe', 'labelsProbe.blank', 'navigation.cleanup.more']) {
      expect(t(key), key).toBe(MISSING_TEXT)
    }
  })

  it('fall back to the given form only where no language has the text', () => {
    applyLanguage('ja-JP')
    expect(textOr('navigation.settings', 'fallback')).toBe('設定')
    expect(textOr('labelsProbe.onlyEnglish', 'fallback')).toBe('Only in English')
    expect(textOr('systemOptimization.items.windows_none_such.name', 'none · such')).toBe('none · such')
    expect(idLabelKey('windows.explorer.compact-mode')).toBe('windows_explorer_compact-mode')
  })
})

// The page's compiled bundles and the documents native code embeds are built from the same
// files; this reads those files as text and asks the page's own lookup for every key.
describe('the compiled bundles', () => {
  const languages = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP', 'ko-KR'] as const
  // Tests run from the front end's folder; the documents sit beside it.
  const root = resolve(process.cwd(), '../catalog/labels') + '/'
  function leaves(node: unknown, path: string[] = [], out: Map<string[], string> = new Map()): Map<string[], string> {
    for (const [name, value] of Object.entries(node as Record<string, unknown>)) {
      if (typeof value === 'string') out.set([...path, name], value)
      else leaves(value, [...path, name], out)
    }
    return out
  }
  // Members named by a dotted id (cleanup rules) cannot be part of a dotted key: the page reads
  // them from their group's message tree, as the cleanup views do.
  function shown(path: string[], language: (typeof languages)[number]): string | undefined {
    const dotted = path.findIndex((member) => member.includes('.'))
    if (dotted < 0) return i18n.global.te(path.join('.'), language) ? t(path.join('.')) : undefined
    let node = i18n.global.tm(path.slice(0, dotted).join('.')) as unknown
    for (const member of path.slice(dotted)) node = (node as Record<string, unknown> | undefined)?.[member]
    return node === undefined ? undefined : i18n.global.rt(node as Parameters<typeof i18n.global.rt>[0])
  }

  it('hold every key of the label documents in every language and show its text', () => {
    for (const language of languages) {
      applyLanguage(language)
      const texts = leaves(JSON.parse(readFileSync(`${root}${language}.json`, 'utf8')))
      const wrong: string[] = []
      for (const [path, text] of texts) {
        const key = path.join('.')
        const result = shown(path, language)
        if (result === undefined) wrong.push(`${language} lacks ${key}`)
        // A text without placeholders or plural forms must come out exactly as written.
        else if (!/[{|@]/.test(text) && result !== text) wrong.push(`${language} shows another text for ${key}`)
      }
      expect(wrong).toEqual([])
    }
  })
})
