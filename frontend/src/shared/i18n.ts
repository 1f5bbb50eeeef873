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

export const t = i18n.global.t
