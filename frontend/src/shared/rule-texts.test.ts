import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { describe, expect, it } from 'vitest'
import { namedCustomRules, useRuleTexts } from './rule-texts'

describe('cleanup rule texts', () => {
  it('finds the texts of rule ids that hold dots and nothing for unknown ids', async () => {
    const { i18n } = await import('@/shared/i18n')
    const Probe = defineComponent({
      setup() {
        const { ruleText } = useRuleTexts()
        return () =>
          h('p', [
            ruleText('app.pip-cache', 'name') ?? '-',
            '|',
            ruleText('app.pip-cache', 'impact') ?? '-',
            '|',
            ruleText('app.no-such-rule', 'name') ?? '-',
          ])
      },
    })
    const wrapper = mount(Probe, { global: { plugins: [i18n] } })
    const [name, impact, unknown] = wrapper.text().split('|')
    expect(name).toBe('pip cache')
    expect(impact).toContain('pip downloads or rebuilds what it needs')
    expect(unknown).toBe('-')
  })
})

describe('cleanup rule names', () => {
  it.each([
    ['a named custom rule by its name', 'custom.r2', 'Old logs'],
    ['an unnamed custom rule by its position', 'custom.r1', 'Untitled rule 1'],
    ['a custom rule no longer stored without its id', 'custom.gone', 'Custom rule'],
    ['a catalog rule by its text', 'app.pip-cache', 'pip cache'],
  ])('names %s', async (_, ruleId, expected) => {
    const { i18n } = await import('@/shared/i18n')
    const stored = { rules: [{ id: 'r1', name: '  ' }, { id: 'r2', name: 'Old logs' }, { name: 'no id' }] }
    const Probe = defineComponent({
      setup() {
        const { ruleName } = useRuleTexts()
        return () => h('p', ruleName(ruleId, namedCustomRules(stored)))
      },
    })
    expect(mount(Probe, { global: { plugins: [i18n] } }).text()).toBe(expected)
  })
})
