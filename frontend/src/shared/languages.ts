import { trimBlanks } from './blanks'

export const LANGUAGES = ['zh-CN', 'zh-TW', 'ja-JP', 'ko-KR', 'en-US'] as const
export type Language = (typeof LANGUAGES)[number]
export const FALLBACK_LANGUAGE: Language = 'en-US'

// Tried language by language, in this order: the traditional-script prefixes must win over
// the bare "zh" that would otherwise claim every Chinese tag.
const PREFIXES: ReadonlyArray<readonly [Language, readonly string[]]> = [
  ['zh-TW', ['zh-tw', 'zh-hk', 'zh-mo', 'zh-hant']],
  ['zh-CN', ['zh-cn', 'zh-sg', 'zh-hans', 'zh']],
  ['ja-JP', ['ja']],
  ['ko-KR', ['ko']],
  ['en-US', ['en']],
]

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value)
}

function matchTag(tag: string): Language | undefined {
  for (const [language, prefixes] of PREFIXES) {
    // A prefix counts only as a whole subtag, so "zhx" or "zh_tw" match nothing.
    if (prefixes.some((p) => tag === p || tag.startsWith(`${p}-`))) return language
  }
  return undefined
}

/** Picks the interface language from the web view's preferred languages, in their order. */
export function detectLanguage(preferred: readonly string[]): Language {
  for (const raw of preferred) {
    const match = matchTag(trimBlanks(raw).toLowerCase())
    if (match) return match
  }
  return FALLBACK_LANGUAGE
}

/** The language actually applied: anything outside the supported five falls back to English. */
export function resolveLanguage(value: unknown): Language {
  return isLanguage(value) ? value : FALLBACK_LANGUAGE
}
