// Every view in Korean (see languages.e2e.test.mjs), and the status display choices of the
// settings view named in the chosen language.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { it } from 'node:test'
import { catalogs, choose, describeEveryViewIn, output } from './language-views.mjs'
import { settled } from './launch.mjs'

await describeEveryViewIn(['ko-KR'], {
  more: ({ app, browser }) => {
    it('keeps the status display choices made in the settings view, named in the chosen language', async () => {
      const page = await browser().context.newPage()
      const pageErrors = []
      page.on('pageerror', (error) => pageErrors.push(error.message))
      await page.goto(app.url)
      await page.locator('.qm-shell').waitFor()
      await choose(page, 'language', 'ko-KR')
      const card = page.locator('[data-testid="settings-status-display"]')
      await card.locator('[data-testid="status-display-mode"]').waitFor()
      assert.equal((await card.locator('h2').textContent()).trim(), catalogs['ko-KR'].systemStatus.display.title)
      // The monitor's live reading stands next to the choices, named in the same language.
      const live = card.locator('[data-testid="status-display-live"]')
      await live.waitFor()
      assert.match(await live.innerText(), new RegExp(catalogs['ko-KR'].systemStatus.display.live))
      // Where the figures show is asked of the monitor when the page opens, not left until it changes.
      const state = card.locator('[data-testid="status-display-state"][data-state="tray"]')
      await state.getByText(catalogs['ko-KR'].systemStatus.display.states.tray).waitFor()
      await card.locator('[data-testid="status-display-mode"]').click()
      await page.locator('[role="option"][data-value="taskbar"]').click()
      await card.getByText(catalogs['ko-KR'].systemStatus.display.position).waitFor()
      // The order of the shown items changes with the arrows and is what the monitor keeps.
      const order = () => card.locator('[data-testid="status-display-metrics"] li[data-metric]').evaluateAll((rows) => rows.map((r) => r.dataset.metric))
      const before = await order()
      const saved = page.waitForResponse((r) => r.url().endsWith('/ipc/resident_save_preferences') && r.ok())
      await card.locator(`li[data-metric="${before[1]}"] button`).first().click()
      const after = [before[1], before[0], ...before.slice(2)]
      assert.deepEqual(await order(), after)
      // The move is said aloud, since the focus stays on the button while the item moves.
      const moved = catalogs['ko-KR'].systemStatus.display.moved
      assert.equal(
        (await card.locator('[data-testid="status-display-moved"]').textContent()).trim(),
        moved.replace('{name}', catalogs['ko-KR'].systemStatus[before[1]]).replace('{position}', '1'),
      )
      // What the back end saved comes back on a fresh page.
      await saved
      await page.waitForFunction(() => !document.querySelector('[data-testid="settings-status-display"][aria-busy="true"]'))
      await page.reload()
      await page.locator('button.qm-nav-row[data-view="settings"]').click()
      await card.locator('[data-testid="status-display-mode"]').waitFor()
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="status-display-metrics"] li[data-metric]').length > 0)
      assert.deepEqual(await order(), after)
      assert.equal((await card.locator('[data-testid="status-display-mode"]').textContent()).trim(), catalogs['ko-KR'].systemStatus.display.modes.taskbar)
      await card.getByText(catalogs['ko-KR'].systemStatus.display.thresholdsHint).waitFor()
      // Tall enough for the whole card: the shell scrolls inside its own pane.
      await page.setViewportSize({ width: 1280, height: 1600 })
      await settled(page)
      await card.screenshot({ path: join(output, 'status-display-ko-KR.png') })
      await choose(page, 'language', 'en-US')
      await card.getByText(catalogs['en-US'].systemStatus.display.thresholdsHint).waitFor()
      await settled(page)
      await card.screenshot({ path: join(output, 'status-display-en-US.png') })
      assert.deepEqual(pageErrors, [])
      await page.close()
    })
  },
})
