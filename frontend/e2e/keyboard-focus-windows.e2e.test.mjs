// The keyboard alone, in the real executable over the stand-in Windows machine, in English and in
// Simplified Chinese: where the focus goes when a dialog whose button was disabled while it opened
// is closed without going on (the uninstall confirmation and the startup review, by Escape and by
// Cancel: back to the button that opened it), and the assistant panel, which an explanation asked
// for takes the focus to, so that Tab goes on inside it, and which Escape closes, giving the focus
// back to the button it was asked from. Its settings name their fields in the page's language. No
// step clicks: every step is a key, and each is followed by where the focus stands.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { keyboardOf } from './keyboard.mjs'
import { largeFileSettingsFile, openMainPageForSuite, reportSkip, startOnStandinMachine } from './launch.mjs'

const TEXTS = {
  'en-US': { cancel: 'Cancel', temperature: 'Temperature', baseUrl: 'Base URL' },
  'zh-CN': { cancel: '取消', temperature: '温度', baseUrl: '基础 URL' },
}

for (const [language, text] of Object.entries(TEXTS)) {
  const app = await startOnStandinMachine(
    ['inventory_machine.json', join(import.meta.dirname, 'fixtures/uninstall_processes.json'), 'startup_machine.json', 'startup_sources_machine.json'],
    { files: largeFileSettingsFile([], { language }) },
  )
  const skip = reportSkip(app)

  describe(`the keyboard alone over the stand-in machine (${language})`, { skip }, () => {
    let page
    const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

    const { focused, focusIsOn, tabTo } = keyboardOf(() => page)
    /** Waits until the focus is on what `selector` finds, and says so. */
    const focusReturnsTo = async (selector, what) => {
      await page.waitForFunction((s) => document.activeElement?.matches(s) ?? false, selector).catch(() => {})
      assert.ok(await focusIsOn(selector), `${what}: the focus is on ${JSON.stringify(await focused())}`)
    }
    const dialog = { waitFor: (options) => page.locator('[data-testid="confirm-dialog"]').waitFor(options) }

    /** Opens the dialog from `opener` by Enter, closes it by Escape and by Cancel, and checks the focus each time. */
    async function closedBothWays(opener, what) {
      for (const how of ['Escape', 'Cancel']) {
        await page.keyboard.press('Enter')
        await dialog.waitFor()
        await page.waitForFunction(() => document.activeElement?.closest('[data-testid="confirm-dialog"]') !== null)
        if (how === 'Escape') await page.keyboard.press('Escape')
        else {
          await tabTo('[data-testid="confirm-dialog"] .qm-modal-actions button:not(.danger):not(.primary)')
          assert.equal((await focused()).text, text.cancel)
          await page.keyboard.press('Enter')
        }
        await dialog.waitFor({ state: 'detached' })
        await focusReturnsTo(opener, `${what} closed by ${how}`)
      }
    }

    it('uninstall: closing the confirmation gives the focus back to Uninstall', async () => {
      await tabTo('button.qm-nav-row[data-view="application-uninstall"]')
      await page.keyboard.press('Enter')
      await tabTo('[data-testid="uninstall-scan"]')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="uninstall-list"]').waitFor()
      await tabTo('.qm-au-candidate[data-application="Northwind Notes"] [data-testid="uninstall-select"]')
      await page.keyboard.press('Space')
      const prepare = '[data-testid="uninstall-prepare"]'
      await tabTo(`${prepare}:not([disabled])`, { back: true })
      await closedBothWays(prepare, 'the uninstall confirmation')
      assert.deepEqual(pageErrors, [])
    })

    it('startup: closing the delete review gives the focus back to Delete Startup Item', async () => {
      await tabTo('button.qm-nav-row[data-view="startup"]', { back: true })
      await page.keyboard.press('Enter')
      await tabTo('[data-testid="startup-scan"]')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="startup-list"]').waitFor()
      const remove = '.qm-startup-item[data-item="Gone Helper"] button.danger'
      await page.locator(remove).waitFor()
      await tabTo(remove)
      await closedBothWays(remove, 'the startup review')
      assert.deepEqual(pageErrors, [])
    })

    it('assistant: an explanation takes the focus to the panel, Tab stays in it, Escape gives it back', async () => {
      const explain = '.qm-startup-item[data-item="Vendor Tray"] [data-testid="startup-explain"]'
      await tabTo(explain, { back: true })
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="ai-panel"]').waitFor()
      await page.waitForFunction(() => document.activeElement?.closest('[data-testid="ai-panel"]') !== null)
      await page.keyboard.press('Tab')
      assert.equal((await focused()).inPanel, true, 'Tab from the panel goes on inside it')
      assert.equal((await focused()).testId, 'ai-settings')

      // Its settings, in the page's language.
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="ai-settings-form"]').waitFor()
      await tabTo('[data-testid="ai-mode-custom"]')
      await page.keyboard.press('Space')
      await page.locator('[data-testid="ai-temperature"]').waitFor()
      const label = (id) => page.locator(`label:has([data-testid="${id}"])`).innerText().then((t) => t.trim())
      assert.equal(await label('ai-temperature'), text.temperature)
      assert.equal(await label('ai-endpoint'), text.baseUrl)

      await page.keyboard.press('Escape')
      await page.locator('[data-testid="ai-panel"]').waitFor({ state: 'detached' })
      await focusReturnsTo(explain, 'the assistant closed by Escape')
      assert.deepEqual(pageErrors, [])
    })
  })
}
