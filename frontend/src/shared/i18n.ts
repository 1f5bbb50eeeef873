import { createI18n } from 'vue-i18n'
// The label documents are compiled at build time into message trees, so the page needs no
// message compiler at run time (the content-security policy forbids evaluating code).
import enUS from '@labels/en-US.json'
import jaJP from '@labels/ja-JP.json'
import koKR from '@labels/ko-KR.json'
import zhCN from '@labels/zh-CN.json'
import zhTW from '@labels/zh-TW.json'
import { FALLBACK_LANGUAGE, resolveLanguage, type Language } from './languages'

export const i18n = createI18n({
  legacy: false,
  locale: FALLBACK_LANGUAGE,
  fallbackLocale: FALLBACK_LANGUAGE,
  missingWarn: false,
  fallbackWarn: false,
  messages: { 'en-US': enUS, 'zh-CN': zhCN, 'zh-TW': zhTW, 'ja-JP': jaJP, 'ko-KR': koKR },
})

/** Makes a language the interface language; unknown values fall back to English. */
export function applyLanguage(value: unknown): Language {
  const language = resolveLanguage(value)
  i18n.global.locale.value = language
  document.documentElement.lang = language
  return language
}

/** What a text that no language has (or that is blank) shows: never its key, never nothing. */
export const MISSING_TEXT = '\u2014'

// A lookup that finds nothing in the language nor in English returns the key itself; a
// dotted key on screen reads as a fault, and a blank hides the control's purpose.
const lookUp = i18n.global.t
i18n.global.t = ((...args: Parameters<typeof lookUp>) => {
  const text = lookUp(...args)
  return text === args[0] || text.trim() === '' ? MISSING_TEXT : text
}) as typeof lookUp

/** The label key of an identifier that holds dots ("windows.explorer.compact-mode"): a dot would split it. */
export function idLabelKey(id: string): string {
  return id.replaceAll('.', '_')
}

/** The text under `key`, or `fallback` when no language has one. */
export function textOr(key: string, fallback: string): string {
  return i18n.global.te(key) || i18n.global.te(key, FALLBACK_LANGUAGE) ? i18n.global.t(key) : fallback
}

export const t = i18n.global.t
