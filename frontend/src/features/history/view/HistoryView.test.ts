import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/shared/host', () => ({ openStore: async () => ({}), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const fixture = JSON.parse(readFileSync(resolve(__dirname, '../../../../e2e/fixtures/history.json'), 'utf8')) as {
  records: unknown[]
}

describe('history view', () => {
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    fake.invoke.mockReset()
    fake.invoke.mockImplementation(async (cmd: string) => (cmd === 'list_history' ? fixture.records : null))
  })

  it('lists the records, shows one in detail and clears the history after confirmation', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const { i18n } = await import('@/shared/i18n')
    const { useHistoryStore } = await import('@/features/history/store/history')
    await useHistoryStore().ensureLoaded()
    const View = (await import('./HistoryView.vue')).default
    const wrapper = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()

    const records = wrapper.findAll('.qm-history-record')
    expect(records.map((r) => r.attributes('data-category'))).toEqual(['deepCleanup', 'largeFileCleanup', 'privacyCleanup'])
    expect(records[1]!.text()).toContain('Deleted 2 of 3 selected large files')
    expect(records[1]!.text()).toContain('1 failed')
    expect(records[2]!.text()).toContain('2 items changed')

    await records[1]!.trigger('click')
    await flushPromises()
    const details = document.querySelector('[data-testid="history-details"]')!
    expect(details.textContent).toContain('Operation details')
    expect([...details.querySelectorAll('.qm-history-items li')].map((li) => li.textContent?.trim())).toEqual([
      '/home/ada/Videos/holiday-2024.mkvDeleted',
      '/home/ada/Downloads/ubuntu-24.04-desktop-amd64.isoDeleted',
      '/home/ada/Videos/locked-render.movFailed',
    ])
    ;(details.querySelector('.qm-modal-actions button') as HTMLButtonElement).click()
    await flushPromises()

    await wrapper.find('[data-testid="clear-history"]').trigger('click')
    await flushPromises()
    const confirm = document.querySelector('[data-testid="confirm-dialog"]')!
    expect(confirm.textContent).toContain('Clear all operation history?')
    expect(confirm.textContent).toContain('3 records')
    expect(fake.invoke).not.toHaveBeenCalledWith('clear_history')
    ;(confirm.querySelector('.qm-button.danger') as HTMLButtonElement).click()
    await flushPromises()
    expect(fake.invoke.mock.calls.map((c) => c[0])).toContain('clear_history')
    expect(wrapper.findAll('.qm-history-record')).toHaveLength(0)
    expect(wrapper.text()).toContain('No operations yet')
    wrapper.unmount()
  })
})
