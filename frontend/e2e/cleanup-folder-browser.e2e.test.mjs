// The page's folder browser as the custom cleanup uses it, in the real executable: a typed path
// that cannot be gone to (a link, a file, nothing) says why and leaves nothing to confirm, so the
// folder listed before it is never added in its place; links are listed and marked, and going to
// one says it is a link; a folder of files alone is not called empty. What is stored in the end
// holds only the folder the user chose.
import assert from 'node:assert/strict'
import { symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication, storedSettingsOf } from './launch.mjs'

const app = await startApplication({
  files: {
    '.cache/tool/blob.bin': 'cached',
    'Scratch/only.txt': 'a file, and no folder beside it',
    'elsewhere/target/kept.bin': 'kept',
    'notes.txt': 'not a folder',
  },
})
const skip = reportSkip(app)
if (!skip) symlinkSync(join(app.home, 'elsewhere', 'target'), join(app.home, 'Scratch-link'))

/** The custom cleanup rules stored in the settings file, or undefined before any were. */
const storedRules = (home) => storedSettingsOf(home)?.customCleanupPreferences

describe('the folder browser of the custom cleanup', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  it('adds no folder the user did not choose, and says why a path cannot be gone to', async () => {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    const custom = page.locator('[data-testid="cleanup-custom-dialog"]')
    await custom.locator('[data-testid="cleanup-custom-add"]').click()
    await custom.getByPlaceholder('Untitled rule 1').fill('Scratch files')
    await custom.getByRole('button', { name: 'Add folder' }).click()

    const browser = page.locator('[data-testid="folder-browser"]')
    const path = browser.locator('[data-testid="folder-browser-current"]')
    const confirm = browser.locator('[data-testid="folder-browser-choose"]')
    const failure = browser.locator('[data-testid="folder-browser-failure"]')
    await page.waitForFunction((home) => document.querySelector('[data-testid="folder-browser-current"]')?.value === home, app.home)
    // The link beside the folders is listed, marked as one.
    const link = browser.locator('[data-link="Scratch-link"]')
    assert.match(await link.innerText(), /Scratch-link\s*link/)

    const cases = [
      { typed: join(app.home, 'Scratch-link'), says: /is a link\. Links are not followed/ },
      { typed: join(app.home, 'notes.txt'), says: /is a file, not a folder/ },
      { typed: join(app.home, 'missing'), says: /does not exist/ },
    ]
    for (const { typed, says } of cases) {
      await path.fill(typed)
      await browser.locator('[data-testid="folder-browser-go"]').click()
      await failure.waitFor()
      assert.match(await failure.innerText(), says, typed)
      assert.ok((await failure.innerText()).includes(typed), typed)
      assert.equal(await confirm.isDisabled(), true, `Confirm after going to ${typed}`)
      assert.equal(await browser.locator('.qm-folder-browser-entry').count(), 0, typed)
      // Up leads back to the home, listed again.
      await browser.locator('[data-testid="folder-browser-up"]').click()
      await link.waitFor()
    }
    // A listed link is reached by a click too, with the same answer.
    await link.click()
    await failure.waitFor()
    assert.match(await failure.innerText(), /is a link/)
    assert.equal(await confirm.isDisabled(), true)
    await browser.locator('[data-testid="folder-browser-up"]').click()

    // A folder with files in it and no folders is not empty, and is what gets chosen.
    await browser.locator('.qm-folder-browser-entry', { hasText: /^Scratch$/ }).click()
    const none = browser.locator('[data-testid="folder-browser-none"]')
    await none.waitFor()
    assert.match(await none.innerText(), /holds only files/)
    assert.doesNotMatch(await none.innerText(), /empty/)
    await confirm.click()
    await browser.waitFor({ state: 'hidden' })
    await custom.locator('.qm-cleanup-custom-root').first().waitFor()
    assert.deepEqual(await custom.locator('.qm-cleanup-custom-root').allInnerTexts().then((all) => all.map((t) => t.trim())), [
      join(app.home, 'Scratch'),
    ])
    await custom.getByRole('button', { name: 'Save', exact: true }).click()
    await custom.waitFor({ state: 'hidden' })

    const rules = storedRules(app.home)
    assert.deepEqual(
      rules?.rules.map((rule) => rule.roots),
      [[join(app.home, 'Scratch')]],
      JSON.stringify(rules),
    )
    assert.deepEqual(pageErrors, [])
  })
})
