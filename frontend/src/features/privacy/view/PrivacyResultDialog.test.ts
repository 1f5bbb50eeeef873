import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { PrivacyExecutionItemResult, PrivacyExecutionPlanItem } from '@/shared/contract'
import { usePrivacyStore } from '../store/privacy'

vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({ invoke: vi.fn(), listen: async () => () => {}, Channel: class {} }))

const planItem = (token: string, sourceId: string, sourceName: string): PrivacyExecutionPlanItem => ({
  token,
  sourceId,
  sourceName,
  profileName: null,
  kind: 'browsingHistory',
  impact: 'low',
  itemCount: 3,
  estimatedBytes: 100,
  requiresBrowserClose: true,
  synchronizationMayPropagate: false,
})
const outcome = (
  token: string,
  status: PrivacyExecutionItemResult['status'],
  failureReason: string | null = null,
  left: Pick<PrivacyExecutionItemResult, 'leftItemCount' | 'leftReason'> = { leftItemCount: 0, leftReason: null },
): PrivacyExecutionItemResult => ({
  token,
  status,
  affectedItemCount: status === 'cleared' ? 3 : 0,
  verified: status === 'cleared',
  failureReason,
  ...left,
})

async function showResult(items: PrivacyExecutionItemResult[], plan: PrivacyExecutionPlanItem[]) {
  setActivePinia(createPinia())
  const { i18n } = await import('@/shared/i18n')
  const privacy = usePrivacyStore()
  privacy.executedItems = plan
  privacy.result = {
    planId: 'plan',
    historySaved: true,
    affectedItemCount: 3,
    failedItemCount: items.filter((item) => item.status === 'failed').length,
    items,
    scan: null,
  }
  const Dialog = (await import('./PrivacyResultDialog.vue')).default
  const wrapper = mount(Dialog, { global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  const dialog = document.querySelector<HTMLElement>('[data-testid="privacy-result"]')!
  return { wrapper, privacy, dialog }
}

describe('the privacy result', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('names each browser that held the run back once, offers to close them and retries what was not cleared', async () => {
    const plan = [planItem('a', 'firefox', 'Firefox'), planItem('b', 'firefox', 'Firefox'), planItem('c', 'notes', 'Notes')]
    const { wrapper, privacy, dialog } = await showResult(
      [outcome('c', 'failed', 'sourceChanged'), outcome('a', 'failed', 'browserRunning'), outcome('b', 'failed', 'browserRunning')],
      plan,
    )
    const retry = vi.spyOn(privacy, 'retryAfterClosing').mockResolvedValue()

    const button = dialog.querySelector<HTMLButtonElement>('[data-testid="privacy-close-and-retry"]')!
    expect(button.textContent?.trim()).toBe('Close Firefox and clean again')
    expect(button.classList.contains('primary')).toBe(true)
    // The changed data is named too, and its rescan is offered beside the retry, not as the main action.
    expect(dialog.querySelector('[data-testid="privacy-result-changed"]')).not.toBeNull()
    expect(dialog.querySelector('[data-testid="privacy-result-rescan"]')?.classList.contains('primary')).toBe(false)
    // In plan order, whatever order the result listed them in.
    expect(
      [...dialog.querySelectorAll('[data-testid="privacy-result-items"] li .qm-privacy-muted')].map((row) => row.textContent?.trim()),
    ).toEqual(['The browser or app was still running', 'The browser or app was still running', 'The data changed after the scan'])

    button.click()
    await flushPromises()
    expect(retry).toHaveBeenCalledWith(['a', 'b', 'c'])
    wrapper.unmount()
  })

  it('says how many entries a cleared source left and why, in plan order', async () => {
    const plan = [{ ...planItem('a', 'clipboard_history', 'Clipboard history'), kind: 'clipboardHistory' as const }, planItem('b', 'notes', 'Notes')]
    const { wrapper, dialog } = await showResult(
      [
        outcome('b', 'cleared', null, { leftItemCount: 1, leftReason: 'aReasonOfALaterBuild' }),
        outcome('a', 'cleared', null, { leftItemCount: 2, leftReason: 'pinnedItemsKept' }),
      ],
      plan,
    )
    expect([...dialog.querySelectorAll('[data-testid="privacy-result-left"]')].map((row) => row.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Clipboard history · Clipboard history: 2 items were left: clearing the clipboard history keeps pinned items.',
      'Notes · Browsing history: 1 item was left.',
    ])
    // Nothing failed: the sources are not listed as uncleared.
    expect(dialog.querySelector('[data-testid="privacy-result-items"]')).toBeNull()
    wrapper.unmount()
  })

  it('closes on its only button when everything was cleared', async () => {
    const { wrapper, privacy, dialog } = await showResult([outcome('a', 'cleared')], [planItem('a', 'firefox', 'Firefox')])
    expect(dialog.querySelector('[data-testid="privacy-result-items"]')).toBeNull()
    const close = dialog.querySelector<HTMLButtonElement>('[data-testid="privacy-result-close"]')!
    expect(close.classList.contains('primary')).toBe(true)
    close.click()
    await flushPromises()
    expect(privacy.result).toBeNull()
    wrapper.unmount()
  })
})
