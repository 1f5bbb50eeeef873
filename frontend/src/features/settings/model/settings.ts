import { LANGUAGES, isLanguage, type Language } from '@/shared/languages'
import { THEMES, type Theme } from '@/shared/theme'

export { THEMES, type Theme }

export const KEEPER_RULES = ['shortestPath', 'shortestName', 'oldestModified', 'newestModified'] as const
export type KeeperRule = (typeof KEEPER_RULES)[number]

export interface AppSettings {
  language: Language
  theme: Theme
  largeFileMinimumBytes: number
  duplicateFileMinimumBytes: number
  duplicateKeeperRule: KeeperRule
}

export const SETTINGS_KEYS = [
  'language',
  'theme',
  'largeFileMinimumBytes',
  'duplicateFileMinimumBytes',
  'duplicateKeeperRule',
] as const satisfies ReadonlyArray<keyof AppSettings>

export type SizeUnit = 'KB' | 'MB' | 'GB'
export interface SizePreset {
  amount: number
  unit: SizeUnit
}

/** The base of every size shown to the user; presets are defined in the same base. */
export const SIZE_BASE = 1024
const ALTERNATE_BASE = 1000
const UNIT_EXPONENT: Record<SizeUnit, number> = { KB: 1, MB: 2, GB: 3 }

export const LARGE_FILE_PRESETS: readonly SizePreset[] = [
  { amount: 50, unit: 'MB' },
  { amount: 100, unit: 'MB' },
  { amount: 500, unit: 'MB' },
  { amount: 1, unit: 'GB' },
  { amount: 5, unit: 'GB' },
]

export const DUPLICATE_FILE_PRESETS: readonly SizePreset[] = [
  { amount: 200, unit: 'KB' },
  { amount: 1, unit: 'MB' },
  { amount: 10, unit: 'MB' },
  { amount: 100, unit: 'MB' },
  { amount: 500, unit: 'MB' },
]

export function presetBytes(preset: SizePreset, base: number = SIZE_BASE): number {
  return preset.amount * base ** UNIT_EXPONENT[preset.unit]
}

/**
 * Maps a stored size onto the preset list. A value written with decimal units (an older or
 * foreign writer) is accepted and moved to the same preset in this build's base.
 */
export function normalisePresetBytes(value: unknown, presets: readonly SizePreset[]): number | undefined {
  if (typeof value !== 'number' || !Number.isFinite(value)) return undefined
  if (presets.some((p) => presetBytes(p) === value)) return value
  const index = presets.findIndex((p) => presetBytes(p, ALTERNATE_BASE) === value)
  return index >= 0 ? presetBytes(presets[index]!) : undefined
}

export function defaultSettings(language: Language): AppSettings {
  return {
    language,
    theme: 'system',
    largeFileMinimumBytes: presetBytes({ amount: 100, unit: 'MB' }),
    duplicateFileMinimumBytes: presetBytes({ amount: 200, unit: 'KB' }),
    duplicateKeeperRule: 'shortestPath',
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/**
 * Checks a settings record: exactly the five keys, each value from its set. Returns the record
 * in this build's canonical form, or undefined when it must be refused.
 */
export function validateSettings(value: unknown): AppSettings | undefined {
  if (!isPlainObject(value)) return undefined
  const keys = Object.keys(value)
  if (keys.length !== SETTINGS_KEYS.length || !SETTINGS_KEYS.every((k) => Object.hasOwn(value, k))) {
    return undefined
  }
  const { language, theme, duplicateKeeperRule } = value
  if (!isLanguage(language)) return undefined
  if (typeof theme !== 'string' || !(THEMES as readonly string[]).includes(theme)) return undefined
  if (typeof duplicateKeeperRule !== 'string' || !(KEEPER_RULES as readonly string[]).includes(duplicateKeeperRule)) {
    return undefined
  }
  const largeFileMinimumBytes = normalisePresetBytes(value.largeFileMinimumBytes, LARGE_FILE_PRESETS)
  const duplicateFileMinimumBytes = normalisePresetBytes(value.duplicateFileMinimumBytes, DUPLICATE_FILE_PRESETS)
  if (largeFileMinimumBytes === undefined || duplicateFileMinimumBytes === undefined) return undefined
  return {
    language,
    theme: theme as Theme,
    largeFileMinimumBytes,
    duplicateFileMinimumBytes,
    duplicateKeeperRule: duplicateKeeperRule as KeeperRule,
  }
}

export { LANGUAGES }

export type ProjectLinkLabel = 'website' | 'repository' | 'issueTracker' | 'license'
export interface ProjectLink {
  label: ProjectLinkLabel
  url: string
}

/** The website's own page for a language; the other languages read its main page. */
const WEBSITE_LANGUAGE_PATHS: Partial<Record<Language, string>> = { 'zh-TW': '/tw', 'zh-CN': '/zh', 'ja-JP': '/ja' }

function websiteFor(website: string | null, language: Language): string | null {
  const path = WEBSITE_LANGUAGE_PATHS[language]
  if (!website || !path) return website
  return website.replace(/\/+$/, '') + path
}

/**
 * The project's pages as the build names them, in the order the About dialog shows them, the
 * website's in the interface language. A page the build names no address for is left out rather
 * than shown as a button that leads nowhere.
 */
export function projectLinks(
  links: {
    website: string | null
    sourceRepository: string | null
    issueTracker: string | null
    license: string | null
  } | null,
  language: Language = 'en-US',
): ProjectLink[] {
  if (!links) return []
  const all: [ProjectLinkLabel, string | null][] = [
    ['website', websiteFor(links.website, language)],
    ['repository', links.sourceRepository],
    ['issueTracker', links.issueTracker],
    ['license', links.license],
  ]
  return all.filter((entry): entry is [ProjectLinkLabel, string] => typeof entry[1] === 'string' && entry[1] !== '').map(([label, url]) => ({ label, url }))
}
