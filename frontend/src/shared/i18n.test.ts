import { describe, expect, it } from 'vitest'
import { applyLanguage, i18n, t } from './i18n'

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
