import { useI18n } from 'vue-i18n'
import { trimBlanks } from './blanks'

export type RuleTextField = 'name' | 'description' | 'impact'

/** Where the user's own cleanup rules are kept in the settings document. */
export const CUSTOM_PREFERENCES_KEY = 'customCleanupPreferences'
/** The prefix the back end gives the ids of the user's own rules ("custom.<rule id>"). */
export const CUSTOM_RULE_PREFIX = 'custom.'

/** A user's rule as far as naming it goes: its position counts when it has no name. */
export interface NamedCustomRule {
  id: string
  name: string
}

/** The rules of a stored custom-rule document that can be named; anything unreadable is left out. */
export function namedCustomRules(stored: unknown): NamedCustomRule[] {
  const rules = (stored as { rules?: unknown } | null | undefined)?.rules
  if (!Array.isArray(rules)) return []
  return rules.flatMap((rule) => {
    const { id, name } = (rule ?? {}) as { id?: unknown; name?: unknown }
    return typeof id === 'string' ? [{ id, name: typeof name === 'string' ? name : '' }] : []
  })
}

/**
 * A cleanup rule's texts from the `cleanupRules` labels. Rule ids hold dots ("app.pip-cache"),
 * which a dotted message key would read as nesting, so the entry is looked up in the entries
 * object itself. Must be called from a component's setup.
 */
export function useRuleTexts() {
  const { t, tm, rt } = useI18n()
  function ruleText(ruleId: string, field: RuleTextField): string | undefined {
    const entries = tm('cleanupRules.entries') as unknown as Record<string, Record<string, unknown> | undefined>
    const message = entries?.[ruleId]?.[field]
    return message === undefined ? undefined : rt(message as Parameters<typeof rt>[0])
  }

  /**
   * The name a rule is shown by. The user's own rules go by the name they gave (their ids are
   * internal), an unnamed one by its position; one no longer known goes by a plain "custom rule",
   * never by its id. Catalog rules without a text fall back to their id.
   */
  function ruleName(ruleId: string, customRules: readonly NamedCustomRule[] = []): string {
    if (ruleId.startsWith(CUSTOM_RULE_PREFIX)) {
      const id = ruleId.slice(CUSTOM_RULE_PREFIX.length)
      const index = customRules.findIndex((rule) => rule.id === id)
      if (index < 0) return t('cleanup.customRuleUnknown')
      return trimBlanks(customRules[index]!.name) || t('cleanup.customRules.untitled', { index: index + 1 })
    }
    return ruleText(ruleId, 'name') ?? ruleId
  }

  return { ruleText, ruleName }
}
