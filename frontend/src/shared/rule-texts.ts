import { useI18n } from 'vue-i18n'

export type RuleTextField = 'name' | 'description' | 'impact'

/**
 * A cleanup rule's texts from the `cleanupRules` labels. Rule ids hold dots ("app.pip-cache"),
 * which a dotted message key would read as nesting, so the entry is looked up in the entries
 * object itself. Must be called from a component's setup.
 */
export function useRuleTexts() {
  const { tm, rt } = useI18n()
  function ruleText(ruleId: string, field: RuleTextField): string | undefined {
    const entries = tm('cleanupRules.entries') as unknown as Record<string, Record<string, unknown> | undefined>
    const message = entries?.[ruleId]?.[field]
    return message === undefined ? undefined : rt(message as Parameters<typeof rt>[0])
  }
  return { ruleText }
}
