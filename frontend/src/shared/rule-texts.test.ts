import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { describe, expect, it } from 'vitest'
import { useRuleTexts } from './rule-texts'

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
