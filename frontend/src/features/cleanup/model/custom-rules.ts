import type { CustomCleanupModifiedTimeInput, CustomCleanupRuleInput } from '@/shared/contract'
import { trimBlanks } from '@/shared/blanks'

export type CustomCleanupRule = CustomCleanupRuleInput

/** The user's own cleanup rules as kept in the settings document. */
export interface CustomCleanupPreferences {
  schemaVersion: 1
  includeStandardRules: boolean
  rules: CustomCleanupRule[]
}

export type CustomRulesInvalidReason =
  | 'schemaVersionMismatch'
  | 'ruleCountInvalid'
  | 'scanScopeInvalid'
  | 'duplicateRuleId'
  | 'ruleNameInvalid'
  | 'directoryInvalid'
  | 'patternInvalid'
  | 'sizeRangeInvalid'
  | 'sizeLimitInvalid'
  | 'modifiedTimeInvalid'

export const CUSTOM_RULE_LIMIT = 20
export const CUSTOM_ROOT_LIMIT = 8
export const CUSTOM_PATTERN_LIMIT = 16
export const CUSTOM_TEXT_LIMIT = 80
export const CUSTOM_DAYS_LIMIT = 3650
const RULE_ID = /^[A-Za-z0-9-]{1,64}$/

export const defaultCustomPreferences = (): CustomCleanupPreferences => ({
  schemaVersion: 1,
  includeStandardRules: true,
  rules: [],
})

function newRuleId(): string {
  return `custom-${globalThis.crypto.randomUUID()}`
}

export function newCustomRule(): CustomCleanupRule {
  return {
    schemaVersion: 1,
    id: newRuleId(),
    name: '',
    roots: [],
    namePatterns: ['*.tmp'],
    minimumBytes: null,
    maximumBytes: null,
    modifiedTime: { mode: 'any' },
    recursive: true,
    removeEmptyDirectories: false,
  }
}

/** A copy under a new id; an unnamed source is called by its place in the list. */
export function duplicateCustomRule(
  rule: CustomCleanupRule,
  index: number,
  names: { untitled: (index: number) => string; copy: (name: string) => string },
): CustomCleanupRule {
  const base = trimBlanks(rule.name) || names.untitled(index + 1)
  // A plain copy: the source may be an edited, reactive rule, which structured cloning refuses.
  return {
    ...(JSON.parse(JSON.stringify(rule)) as CustomCleanupRule),
    id: newRuleId(),
    name: names.copy(base).slice(0, CUSTOM_TEXT_LIMIT),
  }
}

/** The form two folders are compared in: no verbatim prefix, one separator, drive paths lower-cased. */
export function normalizeRoot(path: string): string {
  let text = trimBlanks(path)
  if (text.startsWith('\\\\?\\')) text = text.slice(4)
  text = text.replace(/\\/g, '/')
  if (/^[A-Za-z]:/.test(text)) text = text.toLowerCase()
  return text.length > 1 ? text.replace(/\/+$/, '') || '/' : text
}

/** Patterns typed as one text, separated by commas. */
export function parsePatterns(text: string): string[] {
  return text
    .split(',')
    .map((pattern) => trimBlanks(pattern))
    .filter((pattern) => pattern.length > 0)
}

export function patternInvalid(pattern: string): boolean {
  const trimmed = trimBlanks(pattern)
  return (
    trimmed.length === 0 ||
    [...trimmed].length > CUSTOM_TEXT_LIMIT ||
    trimmed.includes('/') ||
    trimmed.includes('\\') ||
    trimmed.includes('**')
  )
}

const MB = 1024 * 1024
export const bytesFromMegabytes = (text: string): number | null | undefined => {
  const trimmed = text.trim()
  if (trimmed === '') return null
  const value = Number(trimmed)
  return Number.isFinite(value) && value >= 0 ? Math.round(value * MB) : undefined
}
export const megabytesOf = (bytes: number | null | undefined): string =>
  bytes == null ? '' : String(Math.round((bytes / MB) * 100) / 100)

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const isLimit = (value: unknown): value is number | null | undefined =>
  value == null || (typeof value === 'number' && Number.isSafeInteger(value) && value >= 0)

function modifiedTimeOf(value: unknown): CustomCleanupModifiedTimeInput | undefined {
  if (!isObject(value)) return undefined
  if (value.mode === 'any') return { mode: 'any' }
  if (value.mode !== 'olderThan' && value.mode !== 'newerThan') return undefined
  const days = value.days
  if (typeof days !== 'number' || !Number.isInteger(days) || days < 1 || days > CUSTOM_DAYS_LIMIT) return undefined
  return { mode: value.mode, days }
}

function ruleProblem(value: unknown): CustomRulesInvalidReason | CustomCleanupRule {
  if (!isObject(value) || value.schemaVersion !== 1) return 'schemaVersionMismatch'
  if (typeof value.id !== 'string' || !RULE_ID.test(value.id)) return 'duplicateRuleId'
  const name = typeof value.name === 'string' ? trimBlanks(value.name) : ''
  if (name.length === 0 || [...name].length > CUSTOM_TEXT_LIMIT) return 'ruleNameInvalid'
  const roots = value.roots
  if (!Array.isArray(roots) || roots.length < 1 || roots.length > CUSTOM_ROOT_LIMIT) return 'directoryInvalid'
  if (!roots.every((root) => typeof root === 'string' && trimBlanks(root).length > 0 && !root.includes('\0'))) {
    return 'directoryInvalid'
  }
  if (new Set(roots.map((root) => normalizeRoot(root as string))).size !== roots.length) return 'directoryInvalid'
  const patterns = value.namePatterns
  if (!Array.isArray(patterns) || patterns.length < 1 || patterns.length > CUSTOM_PATTERN_LIMIT) return 'patternInvalid'
  if (!patterns.every((pattern) => typeof pattern === 'string' && !patternInvalid(pattern))) return 'patternInvalid'
  if (!isLimit(value.minimumBytes) || !isLimit(value.maximumBytes)) return 'sizeLimitInvalid'
  if (value.minimumBytes != null && value.maximumBytes != null && value.minimumBytes > value.maximumBytes) {
    return 'sizeRangeInvalid'
  }
  const modifiedTime = modifiedTimeOf(value.modifiedTime)
  if (!modifiedTime) return 'modifiedTimeInvalid'
  if (typeof value.recursive !== 'boolean') return 'schemaVersionMismatch'
  if (value.removeEmptyDirectories !== undefined && typeof value.removeEmptyDirectories !== 'boolean') {
    return 'schemaVersionMismatch'
  }
  return {
    schemaVersion: 1,
    id: value.id,
    name,
    roots: [...(roots as string[])],
    namePatterns: (patterns as string[]).map((pattern) => trimBlanks(pattern)),
    minimumBytes: value.minimumBytes ?? null,
    maximumBytes: value.maximumBytes ?? null,
    modifiedTime,
    recursive: value.recursive,
    removeEmptyDirectories: value.removeEmptyDirectories ?? false,
  }
}

export type CustomRulesCheck =
  | { ok: true; value: CustomCleanupPreferences }
  | { ok: false; reason: CustomRulesInvalidReason; index?: number }

/** Checks a stored or edited document; the first broken rule names the reason (and its place). */
export function checkCustomPreferences(value: unknown): CustomRulesCheck {
  if (!isObject(value) || value.schemaVersion !== 1) return { ok: false, reason: 'schemaVersionMismatch' }
  const includeStandardRules = value.includeStandardRules ?? true
  if (typeof includeStandardRules !== 'boolean') return { ok: false, reason: 'scanScopeInvalid' }
  const rules = value.rules
  if (!Array.isArray(rules) || rules.length > CUSTOM_RULE_LIMIT) return { ok: false, reason: 'ruleCountInvalid' }
  const checked: CustomCleanupRule[] = []
  const ids = new Set<string>()
  for (const [index, rule] of rules.entries()) {
    const result = ruleProblem(rule)
    if (typeof result === 'string') return { ok: false, reason: result, index }
    if (ids.has(result.id)) return { ok: false, reason: 'duplicateRuleId', index }
    ids.add(result.id)
    checked.push(result)
  }
  return { ok: true, value: { schemaVersion: 1, includeStandardRules, rules: checked } }
}
