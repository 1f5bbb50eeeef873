// The deep cleanup view in the real executable: a scan of a generated home with two caches,
// one of them unselected, a confirmed cleanup that deletes the other, and its result.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const block = (bytes, fill) => Buffer.alloc(bytes, fill)

// The temporary-files rule measures the temporary folder: a fresh one, not the machine's.
const temp = mkdtempSync(join(tmpdir(), 'quillmere-cleanup-temp-'))
const app = await startApplication({
  env: { TMPDIR: temp },
  files: {
    '.cache/pip/http/wheel-1.bin': block(3 * 1024 * 1024, 1),
    '.cache/pip/wheels/pkg-1.whl': block(512 * 1024, 2),
    '.cache/electron/v30/electron.zip': block(2 * 1024 * 1024, 3),
    'Documents/keep.txt': 'kept',
    'scratch/old-1.tmp': block(64 * 1024, 4),
  },
})
const skip = reportSkip(app)

describe('deep cleanup in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(temp, { recursive: true, force: true }),
  })

  it('scans, cleans the selected cache after confirmation and leaves the unselected one', async () => {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    const results = page.locator('[data-testid="cleanup-results"]')
    await results.waitFor()

    const pip = page.locator('[data-testid="cleanup-rule-app.pip-cache"]')
    const electron = page.locator('[data-testid="cleanup-rule-app.electron-cache"]')
    await pip.waitFor()
    await electron.waitFor()
    if (!(await pip.isChecked())) await pip.check()
    if (await electron.isChecked()) await electron.uncheck()
    assert.equal(await electron.isChecked(), false)
    // The pip cache lists its two locations, both chosen with the rule.
    await page.locator('[data-testid="cleanup-locations-app.pip-cache"]').click()
    const locations = page.locator('[data-rule="app.pip-cache"] .qm-cleanup-locations input[type="checkbox"]')
    await locations.first().waitFor()
    assert.equal(await locations.count(), 2)
    for (const box of await locations.all()) assert.equal(await box.isChecked(), true)
    assert.match(await page.locator('[data-group="application"]').innerText(), /Caches and temporary data of installed applications/)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-results.png') })

    // On a short window the list scrolls inside the dialog; its buttons and total stay in view.
    const viewport = page.viewportSize()
    await page.setViewportSize({ width: 900, height: 360 })
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    const listed = await confirm.locator('[data-testid="cleanup-confirm-list"] li').allInnerTexts()
    assert.ok(listed.some((row) => /pip/i.test(row)), listed.join('\n'))
    assert.ok(!listed.some((row) => /electron/i.test(row)), listed.join('\n'))
    const start = confirm.getByRole('button', { name: 'Start cleanup' })
    await settled(page)
    const box = await start.boundingBox()
    assert.ok(box && box.y >= 0 && box.y + box.height <= 360, JSON.stringify(box))
    assert.match(await confirm.locator('[data-testid="cleanup-confirm-total"]').innerText(), /MB/)
    await confirm.getByRole('button', { name: 'Back to selection' }).waitFor()
    await page.screenshot({ path: join(output, 'cleanup-confirm-short-window.png') })
    await start.click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    assert.match(await result.innerText(), /Cleanup complete/)
    assert.match(await result.innerText(), /Review cleanup items, data amounts, and outcomes/)
    // The result is brought into view, wherever the list had been scrolled to.
    await settled(page)
    const shown = await result.boundingBox()
    assert.ok(shown && shown.y >= 0 && shown.y < 360, JSON.stringify(shown))
    await page.screenshot({ path: join(output, 'cleanup-result-in-view.png') })
    await page.setViewportSize(viewport)
    assert.match(await page.locator('[data-testid="cleanup-released"]').innerText(), /3\.5|3,5|MB/)
    assert.equal(existsSync(join(app.home, '.cache/pip/http/wheel-1.bin')), false)
    assert.equal(existsSync(join(app.home, '.cache/electron/v30/electron.zip')), true)
    assert.equal(existsSync(join(app.home, 'Documents/keep.txt')), true)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-complete.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('opens the custom cleanup and disk choices from the scan menu', async () => {
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    const custom = page.locator('[data-testid="cleanup-custom-dialog"]')
    await custom.waitFor()
    await custom.locator('[data-testid="cleanup-custom-add"]').click()
    await custom.locator('[data-testid="cleanup-custom-rule"]').waitFor()
    // A new rule has no name and no folder yet: it is refused before anything is stored.
    await custom.locator('[data-testid="cleanup-custom-save-scan"]').click()
    assert.match(await custom.locator('[data-testid="cleanup-custom-problem"]').innerText(), /Rule 1: .*1 to 80/)
    // Named and given a folder through the page's folder browser, the rule is stored and comes back.
    await custom.getByPlaceholder('Untitled rule 1').fill('Scratch files')
    await custom.getByRole('button', { name: 'Add folder' }).click()
    const browser = page.locator('[data-testid="folder-browser"]')
    await browser.waitFor()
    await browser.locator('[data-testid="folder-browser-choose"]').click()
    await custom.locator('.qm-cleanup-custom-root').first().waitFor()
    await custom.getByRole('button', { name: 'Save', exact: true }).click()
    await custom.waitFor({ state: 'hidden' })
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    await custom.waitFor()
    assert.equal(await custom.locator('[data-testid="cleanup-custom-rule"] input').first().inputValue(), 'Scratch files')
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-custom-rules.png') })
    await page.keyboard.press('Escape')
    await custom.waitFor({ state: 'hidden' })

    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-volumes"]').click()
    const volumes = page.locator('[data-testid="cleanup-volume-dialog"]')
    await volumes.waitFor()
    await volumes.getByText('System · Always scanned').waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-volumes.png') })
    await page.keyboard.press('Escape')
    await volumes.waitFor({ state: 'hidden' })
    assert.deepEqual(pageErrors, [])
  })

  it('shows a custom rule by the name the user gave it, never by its id', async () => {
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    const custom = page.locator('[data-testid="cleanup-custom-dialog"]')
    await custom.waitFor()
    // The rule searches the scratch folder, typed into the page's folder browser.
    await custom.getByRole('button', { name: 'Remove folder' }).click()
    await custom.getByRole('button', { name: 'Add folder' }).click()
    const browser = page.locator('[data-testid="folder-browser"]')
    await browser.waitFor()
    const path = browser.locator('[data-testid="folder-browser-current"]')
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.startsWith('/'))
    await path.fill(join(app.home, 'scratch'))
    await path.press('Enter')
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.endsWith('/scratch'))
    await browser.locator('[data-testid="folder-browser-choose"]').click()
    await custom.locator('.qm-cleanup-custom-root', { hasText: 'scratch' }).waitFor()
    await custom.locator('[data-testid="cleanup-custom-save-scan"]').click()
    const row = page.locator('.qm-cleanup-rule[data-rule^="custom."]')
    await row.waitFor()
    assert.match(await row.innerText(), /Scratch files/)
    assert.doesNotMatch(await page.locator('[data-testid="cleanup-results"]').innerText(), /custom\./)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-custom-named.png') })
    assert.deepEqual(pageErrors, [])
  })
})
