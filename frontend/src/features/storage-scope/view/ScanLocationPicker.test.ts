import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { CommandAnswer } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

type Disk = CommandAnswer<'get_system_disk'>
const disk = (name: string, mountPoint: string, usedBytes: number, availableBytes: number): Disk => ({
  name, mountPoint, totalBytes: usedBytes + availableBytes + 100, availableBytes, usedBytes,
})

describe('the scan location menu', () => {
  it('reads the disks again each time it opens, shows df\'s share, and names "/" once', async () => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    const pinia = createPinia()
    setActivePinia(pinia)
    const { i18n } = await import('@/shared/i18n')
    let free = 600
    bridge.reply('get_system_disk', () => disk('/', '/', 400, free))
    bridge.reply('list_disks', () => [disk('/', '/', 400, free), disk('STICK (/media/stick)', '/media/stick', 10, 90)])
    const { useStorageScopeStore } = await import('../store/storage-scope')
    await useStorageScopeStore().loadLocations()

    const Picker = (await import('./ScanLocationPicker.vue')).default
    const picker = mount(Picker, { props: { label: 'Home' }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    const open = async () => {
      await picker.find('[data-testid="location-picker"]').trigger('keydown', { key: 'Enter' })
      await flushPromises()
    }
    const close = async () => {
      document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      await flushPromises()
    }
    await open()
    const names = [...document.querySelectorAll('.qm-location-disk-name')].map((n) => n.textContent?.trim())
    expect(names).toEqual(['/', 'STICK (/media/stick)'])
    const bar = document.querySelector<HTMLElement>('.qm-location-disk .qm-usage > span')
    expect(bar?.style.width).toBe('40%')
    await close()

    free = 100
    const before = bridge.sent('list_disks').length
    await open()
    expect(bridge.sent('list_disks').length).toBe(before + 1)
    expect(document.querySelector<HTMLElement>('.qm-location-disk .qm-usage > span')?.style.width).toBe('80%')
    picker.unmount()
  })
})
