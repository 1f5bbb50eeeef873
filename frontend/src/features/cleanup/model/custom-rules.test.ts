// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import {
  bytesFromMegabytes,
  checkCustomPreferences,
  duplicateCustomRule,
  newCustomRule,
  parsePatterns,
  type CustomCleanupRule,
} from './custom-rules'

const valid = (extra: Partial<CustomCleanupRule> = {}): CustomCleanupRule => ({
  ...newCustomRule(),
  id: 'rule-1',
  name: 'Build logs',
  roots: ['/home/u/logs'],
  ...extra,
})
const doc = (...rules: unknown[]) => ({ schemaVersion: 1, includeStandardRules: true, rules })

describe('custom cleanup rules', () => {
  it('accepts a complete document and trims names and patterns', () => {
    const checked = checkCustomPreferences(doc(valid({ name: '  Logs ', namePatterns: [' *.log '] })))
    expect(checked).toMatchObject({ ok: true, value: { rules: [{ name: 'Logs', namePatterns: ['*.log'] }] } })
    // A stored document without the flag scans the standard rules too.
    expect(checkCustomPreferences({ schemaVersion: 1, rules: [] })).toMatchObject({ ok: true, value: { includeStandardRules: true } })
  })

  it.each([
    ['another schema version', { schemaVersion: 2, rules: [] }, 'schemaVersionMismatch'],
    ['21 rules', doc(...Array.from({ length: 21 }, (_, i) => valid({ id: `r${i}` }))), 'ruleCountInvalid'],
    ['a scope flag that is not a boolean', { schemaVersion: 1, includeStandardRules: 'yes', rules: [] }, 'scanScopeInvalid'],
    ['two rules with one id', doc(valid(), valid({ roots: ['/x'] })), 'duplicateRuleId'],
    ['an id with a space', doc(valid({ id: 'a b' })), 'duplicateRuleId'],
    ['a name of 81 characters', doc(valid({ name: 'n'.repeat(81) })), 'ruleNameInvalid'],
    ['a blank name', doc(valid({ name: '  ' })), 'ruleNameInvalid'],
    ['a name of Unicode blanks only', doc(valid({ name: '\u0085\u3000' })), 'ruleNameInvalid'],
    ['a pattern of Unicode blanks only', doc(valid({ namePatterns: ['\u2028'] })), 'patternInvalid'],
    ['9 folders', doc(valid({ roots: Array.from({ length: 9 }, (_, i) => `/d${i}`) })), 'directoryInvalid'],
    ['no folder', doc(valid({ roots: [] })), 'directoryInvalid'],
    ['one folder written twice', doc(valid({ roots: ['C:\\Data\\Logs', '\\\\?\\c:/data/logs/'] })), 'directoryInvalid'],
    ['17 patterns', doc(valid({ namePatterns: Array.from({ length: 17 }, (_, i) => `*.${i}`) })), 'patternInvalid'],
    ['a pattern with a separator', doc(valid({ namePatterns: ['a/b'] })), 'patternInvalid'],
    ['a pattern with "**"', doc(valid({ namePatterns: ['**'] })), 'patternInvalid'],
    ['a negative size', doc(valid({ minimumBytes: -1 })), 'sizeLimitInvalid'],
    ['a minimum above the maximum', doc(valid({ minimumBytes: 10, maximumBytes: 9 })), 'sizeRangeInvalid'],
    ['3651 days', doc(valid({ modifiedTime: { mode: 'olderThan', days: 3651 } })), 'modifiedTimeInvalid'],
    ['0 days', doc(valid({ modifiedTime: { mode: 'newerThan', days: 0 } })), 'modifiedTimeInvalid'],
  ])('refuses %s', (_what, value, reason) => {
    expect(checkCustomPreferences(value)).toMatchObject({ ok: false, reason })
  })

  it('gives back plain data for rules edited in the dialog, ready to be stored', () => {
    const edited = reactive(doc(valid({ roots: ['/a', '/b'] })))
    const checked = checkCustomPreferences(edited)
    expect(checked.ok).toBe(true)
    expect(() => structuredClone(checked.ok && checked.value)).not.toThrow()
    expect(() => duplicateCustomRule(edited.rules[0] as CustomCleanupRule, 0, { untitled: String, copy: String })).not.toThrow()
  })

  it('duplicates a rule under a new id, naming an unnamed one by its place', () => {
    const names = { untitled: (i: number) => `Untitled rule ${i}`, copy: (name: string) => `${name} Copy` }
    const source = valid({ name: '' })
    const copy = duplicateCustomRule(source, 2, names)
    expect(copy.name).toBe('Untitled rule 3 Copy')
    expect(copy.id).not.toBe(source.id)
    expect(copy.roots).toEqual(source.roots)
    expect(copy.roots).not.toBe(source.roots)
  })

  it('reads typed patterns and sizes in MB', () => {
    expect(parsePatterns(' *.tmp, ,*.log,')).toEqual(['*.tmp', '*.log'])
    expect(bytesFromMegabytes('')).toBeNull()
    expect(bytesFromMegabytes('1.5')).toBe(1572864)
    expect(bytesFromMegabytes('-2')).toBeUndefined()
  })
})
