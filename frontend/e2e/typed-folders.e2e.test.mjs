// Folders typed into the page in the real executable: "~/Downloads" in the folder browser of the
// excluded folders is the program's own home's Downloads, and Confirm adds that folder and no
// other; a path that is not a full one says so and leaves nothing to confirm. After saving, the
// large-file scan of the home still finds the files outside the excluded folder, and "~" typed
// into the analysis path field analyses the home, where a bare name says it is no full path.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { largeFileSettingsFile, openMainPageForSuite, reportSkip, startApplication, storedSettingsOf } from './launch.mjs'

const MiB = 1024 * 1024
const home = mkdtempSync(join(tmpdir(), 'quillmere-e2e-typed-'))
for (const relative of ['Downloads/installer.iso', 'Videos/holiday.mkv']) {
  mkdirSync(join(home, relative, '..'), { recursive: true })
  execFileSync('fallocate', ['-l', String(60 * MiB), join(home, relative)])
}
// The home itself is the large-file location.
const app = await startApplication({ home, files: { ...largeFileSettingsFile([home]), 'Documents/notes.txt': 'notes' } })
const skip = reportSkip(app)


describe('folders typed into the page', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  })

  it('adds the typed folder of the home as an exclusion, and never the folder listed before it', async () => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="settings-exclusions"]').click()
    const exclusions = page.locator('[data-testid="exclusions-dialog"]')
    await exclusions.getByRole('button', { name: 'Add folder' }).click()
    const browser = page.locator('[data-testid="folder-browser"]')
    const field = browser.locator('[data-testid="folder-browser-current"]')
    const go = browser.locator('[data-testid="folder-browser-go"]')
    const confirm = browser.locator('[data-testid="folder-browser-choose"]')
    const failure = browser.locator('[data-testid="folder-browser-failure"]')
    await page.waitForFunction((home) => document.querySelector('[data-testid="folder-browser-current"]')?.value === home, app.home)
    assert.equal(await confirm.isDisabled(), false, 'the home is listed and may be chosen')

    // Typed and not gone to yet: the home is still listed, but the field names another folder.
    await field.fill('~/Downloads')
    assert.equal(await confirm.isDisabled(), true, 'Confirm while the typed folder is not shown')
    assert.match(await browser.locator('[data-testid="folder-browser-typed"]').innerText(), /Press Go/)

    const refused = [
      { typed: 'nonexistent', says: /“nonexistent” is not a full path/ },
      { typed: '~nobody/Downloads', says: /is not a full path/ },
      { typed: '~/missing', says: /“~\/missing” does not exist/ },
    ]
    for (const { typed, says } of refused) {
      await field.fill(typed)
      await go.click()
      await failure.waitFor()
      assert.match(await failure.innerText(), says, typed)
      assert.equal(await confirm.isDisabled(), true, `Confirm after going to ${typed}`)
      assert.equal(await browser.locator('.qm-folder-browser-entry').count(), 0, typed)
    }

    await field.fill('~/Downloads')
    await go.click()
    const downloads = join(app.home, 'Downloads')
    await page.waitForFunction((path) => document.querySelector('[data-testid="folder-browser-current"]')?.value === path, downloads)
    assert.equal(await failure.count(), 0)
    await confirm.click()
    await browser.waitFor({ state: 'hidden' })
    await exclusions.locator('.qm-exclusions-path', { hasText: downloads }).waitFor()
    assert.deepEqual(
      (await exclusions.locator('.qm-exclusions-path').allInnerTexts()).map((text) => text.trim()),
      [downloads],
    )
    await exclusions.getByRole('button', { name: 'Save', exact: true }).click()
    await exclusions.waitFor({ state: 'hidden' })
    assert.deepEqual(
      storedSettingsOf(app.home)?.scanExclusionPreferences?.folders.map((folder) => folder.path),
      [downloads],
      JSON.stringify(storedSettingsOf(app.home)),
    )
  })

  it('still finds the large files of the home outside the excluded folder', async () => {
    await page.locator('button.qm-nav-row[data-view="large-files"]').click()
    await page.locator('.qm-view[data-view="large-files"]').waitFor()
    await page.locator('[data-testid="large-scan"]').click()
    await page.locator('[data-testid="large-files-list"]').waitFor()
    const names = (await page.locator('.qm-large-file').allInnerTexts()).map((name) => name.trim())
    assert.deepEqual(names, ['holiday.mkv'])
  })

  it('analyses the home when "~" is typed into the path field', async () => {
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('[data-testid="analysis-path"]').fill('~')
    await page.locator('[data-testid="analyze"]').click()
    await page.locator(`[data-testid="analysis-summary"] .qm-result-total-text[title="${app.home}"]`).waitFor()
    assert.equal(await page.locator('[data-testid="analysis-path"]').inputValue(), app.home)

    // A name alone is no place to analyse: it says so, and the home stays what is shown.
    await page.locator('[data-testid="analysis-path"]').fill('Documents')
    await page.locator('[data-testid="analyze"]').click()
    await page.locator('.qm-toast-title', { hasText: 'Not a full path' }).first().waitFor()
    await page.locator(`[data-testid="analysis-summary"] .qm-result-total-text[title="${app.home}"]`).waitFor()
    assert.deepEqual(pageErrors, [])
  })
})
