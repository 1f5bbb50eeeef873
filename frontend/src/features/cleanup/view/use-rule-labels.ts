import { useRuleTexts } from '@/shared/rule-texts'
import { useCleanupStore } from '../store/cleanup'

/** Names and impacts of the rules the cleanup view shows; the user's own rules by their names. */
export function useRuleLabels() {
  const cleanup = useCleanupStore()
  const { ruleName, ruleText } = useRuleTexts()
  return {
    name: (ruleId: string) => ruleName(ruleId, cleanup.customRules),
    impact: (ruleId: string) => ruleText(ruleId, 'impact') ?? '',
  }
}
