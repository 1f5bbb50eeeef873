import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

async function mountSkipped(command?: 'get_large_file_skipped_entries' | 'get_duplicate_file_skipped_entries') {
  const { i18n } = await import('@/shared/i18n')
  i18n.global.locale.value = 'en-US'
  const Skipped = (await import('./ScanSkipped.vue')).default
  return mount(Skipped, { props: { scanId: 7, count: 3, ...(command ? { command } : {}) }, global: { plugins: [i18n] } })
}

describe('skipped entries of an analysis', () => {
  it('asks once, on demand, and lists each entry with its reason and how many were kept', async () => {
    fake.invoke.mockReset().mockResolvedValue({
      scanId: 7,
      totalCount: 3,
      entries: [
        { path: '/data/link', entryKey: 'k1', reason: 'link' },
        { path: '/data/proc', entryKey: 'k2', reason: 'mountPoint' },
      ],
    })
    const wrapper = await mountSkipped()
    expect(fake.invoke).not.toHaveBeenCalled()
    expect(wrapper.find('button').text()).toBe('Show what was skipped (3)')

    await wrapper.find('button').trigger('click')
    await flushPromises()
    expect(fake.invoke).toHaveBeenCalledWith('get_analysis_skipped_entries', { scanId: 7 })
    expect(wrapper.findAll('li').map((li) => li.text())).toEqual([
      '/data/linkLink (not followed)',
      '/data/procAnother mount',
    ])
    expect(wrapper.text()).toContain('Showing the first 2 of 3')

    await wrapper.find('button').trigger('click')
    expect(wrapper.findAll('li')).toHaveLength(0)
    await wrapper.find('button').trigger('click')
    await flushPromises()
    expect(fake.invoke).toHaveBeenCalledTimes(1)
    expect(wrapper.findAll('li')).toHaveLength(2)
  })

  it('says the list is gone when the session expired, and asks again next time', async () => {
    fake.invoke.mockReset().mockRejectedValue({ code: 'operationFailed', retryable: false, details: {} })
    const wrapper = await mountSkipped()
    await wrapper.find('button').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toContain('no longer available')
    await wrapper.find('button').trigger('click')
    await wrapper.find('button').trigger('click')
    await flushPromises()
    expect(fake.invoke).toHaveBeenCalledTimes(2)
  })

  it('says a result read from the saved analysis keeps no list, rather than showing none of N', async () => {
    fake.invoke.mockReset().mockResolvedValue({ scanId: 7, totalCount: 3, entries: [] })
    const wrapper = await mountSkipped()
    await wrapper.find('button').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('analyse again to see what was skipped')
    expect(wrapper.text()).not.toContain('Showing the first 0')
  })

  it('asks the large-file and duplicate results for theirs, in the words of a scan', async () => {
    for (const command of ['get_large_file_skipped_entries', 'get_duplicate_file_skipped_entries'] as const) {
      fake.invoke.mockReset().mockResolvedValue({ scanId: 7, totalCount: 3, entries: [] })
      const wrapper = await mountSkipped(command)
      await wrapper.find('button').trigger('click')
      await flushPromises()
      expect(fake.invoke).toHaveBeenCalledWith(command, { scanId: 7 })
      expect(wrapper.text()).toContain('scan again to list them')
      expect(wrapper.text()).not.toContain('analys')
    }
  })
})
