// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { detectLanguage, resolveLanguage } from './languages'

describe('detectLanguage', () => {
  it.each([
    [['fr-FR', 'zh-HK'], 'zh-TW'],
    [['zh'], 'zh-CN'],
    [['zhx'], 'en-US'],
    [['zh_TW'], 'en-US'],
    [[], 'en-US'],
    [['  ZH-tw  '], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['zh-Hant-HK'], 'zh-TW'],
    [['zh-Hans-TW'], 'zh-CN'],
    [['zh-SG'], 'zh-CN'],
    [['ja'], 'ja-JP'],
    [['jav', 'ko-KR'], 'ko-KR'],
    [['en-GB', 'ja-JP'], 'en-US'],
    [['de-DE', 'fr'], 'en-US'],
  ])('%j gives %s', (preferred, expected) => {
    expect(detectLanguage(preferred)).toBe(expected)
  })
})

describe('resolveLanguage', () => {
  it.each([
    ['ko-KR', 'ko-KR'],
    ['ko', 'en-US'],
    [5, 'en-US'],
    [undefined, 'en-US'],
  ])('%j applies as %s', (value, expected) => {
    expect(resolveLanguage(value)).toBe(expected)
  })
})
