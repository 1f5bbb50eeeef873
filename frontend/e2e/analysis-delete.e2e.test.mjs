// Deleting from the disk analysis in the real executable, one folder below another: the folder
// above is asked for again after a deletion below it, so a deletion there still reaches the disk;
// and a result another tab's analysis ended says it is out of date instead of failing blindly.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'

const kib = (n) => 'x'.repeat(n * 1024)
const app = await startApplication({
  files: {
    'Big/sub/a.bin': kib(64),
    'Big/sub/b.bin': kib(32),
    'Big/c.bin': kib(48),
    'Big/d.bin': kib(40),
  },
})
const skip = reportSkip(app)

describe('deleting in the disk analysis, a folder below another', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const big = join(app.home ?? '', 'Big')
  const analysed = []

  const current = (name) => page.locator('.qm-crumb[aria-current="location"]', { hasText: name })
  const tile = (name) => page.locator('.qm-tile', { has: page.locator('.qm-tile-name', { hasText: name }) })

  async function analyse(on, folder) {
    await on.locator('button.qm-nav-row[data-view="analysis"]').click()
    await on.locator('[data-testid="analysis-path"]').fill(folder)
    await on.locator('[data-testid="analyze"]').click()
    await on.locator('[data-testid="analysis-summary"] .qm-result-total-text', { hasText: folder }).waitFor()
  }

  /** Asks for a file's permanent deletion from its tile and confirms it. */
  async function deleteFile(on, name) {
    await on.locator('.qm-tile', { has: on.locator('.qm-tile-name', { hasText: name }) }).locator('button').click()
    const menu = on.locator('[data-testid="entry-menu"]')
    await menu.getByRole('menuitem', { name: 'Delete Permanently' }).click()
    const dialog = on.locator('[data-testid="confirm-dialog"]')
    await dialog.getByRole('button', { name: 'Delete Permanently' }).click()
    await dialog.waitFor({ state: 'detached' })
  }

  it('deletes in the folder above after a deletion below it', async () => {
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/analyze_path')) analysed.push(request.postDataJSON())
    })
    await analyse(page, big)
    await tile('sub').locator('button').click()
    await current('sub').waitFor()
    await deleteFile(page, 'a.bin')
    await tile('a.bin').waitFor({ state: 'detached' })
    assert.equal(existsSync(join(big, 'sub/a.bin')), false)

    const asked = analysed.length
    await page.locator('.qm-crumb', { hasText: 'Big' }).first().click()
    await current('Big').waitFor()
    // The folder above was asked for again: its result ended with the deletion below it.
    assert.equal(analysed.length, asked + 1, JSON.stringify(analysed))
    assert.equal(analysed.at(-1).refresh, false)
    await deleteFile(page, 'c.bin')
    await tile('c.bin').waitFor({ state: 'detached' })
    assert.equal(existsSync(join(big, 'c.bin')), false)
    assert.equal(existsSync(join(big, 'd.bin')), true)
    assert.equal(await page.locator('.qm-toast.error').count(), 0)
    assert.deepEqual(pageErrors, [])
  })

  it('says a result another tab ended is out of date, and deletes nothing', async () => {
    // The other tab analyses the same folder: the server keeps one result per folder.
    const other = await page.context().newPage()
    await other.goto(app.url)
    await other.locator('.qm-shell').waitFor()
    await analyse(other, big)
    await other.close()

    await deleteFile(page, 'd.bin')
    const toast = page.locator('.qm-toast.error')
    await toast.waitFor()
    const shown = await toast.innerText()
    assert.match(shown, /This result is out of date — Analyze again/)
    assert.doesNotMatch(shown, /Operation failed/)
    assert.equal(existsSync(join(big, 'd.bin')), true)

    // Analysing again gives a result a deletion works on.
    await Promise.all([page.waitForResponse('**/ipc/analyze_path'), page.locator('[data-testid="analyze"]').click()])
    await page.locator('[data-testid="analyze"]:not([disabled])').waitFor()
    await deleteFile(page, 'd.bin')
    await tile('d.bin').waitFor({ state: 'detached' })
    assert.equal(existsSync(join(big, 'd.bin')), false)
    assert.deepEqual(pageErrors, [])
  })
})
