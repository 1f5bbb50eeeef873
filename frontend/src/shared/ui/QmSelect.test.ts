import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import QmSelect from './QmSelect.vue'

describe('select', () => {
  it('shows the chosen option in the texts it is given now, as after a language switch', async () => {
    const wrapper = mount(QmSelect, {
      props: {
        modelValue: 'dark',
        label: 'Theme',
        testId: 'theme',
        options: [
          { value: 'light', label: 'Light' },
          { value: 'dark', label: 'Dark' },
        ],
      },
      attachTo: document.body,
    })
    const trigger = () => wrapper.find('[data-testid="theme"]').text()
    expect(trigger()).toBe('Dark')
    await wrapper.setProps({
      options: [
        { value: 'light', label: 'ライト' },
        { value: 'dark', label: 'ダーク' },
      ],
    })
    expect(trigger()).toBe('ダーク')
    await wrapper.setProps({ modelValue: 'light' })
    expect(trigger()).toBe('ライト')
    wrapper.unmount()
  })
})
