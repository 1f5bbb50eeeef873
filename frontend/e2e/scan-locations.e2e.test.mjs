// Large files and duplicates after a new location is chosen: the result of the old one is gone at
// once, the view says a scan is needed, and the next scan answers for the new locations and says,
// on demand, what it skipped and why.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const MiB = 1024 * 1024
const copy = Buffer.alloc(300 * 1024, 9)
const app = await startApplication({
  files: {
    'Documents/notes.txt': 'notes',
    'first/alone.bin': Buffer.alloc(300 * 1024, 1),
    'second/photo.jpg': copy,
    'second/photo (copy).jpg': copy,
  },
})
const skip = reportSkip(app)
if (!skip) {
  execFileSync('fallocate', ['-l', String(120 * MiB), join(app.home, 'first', 'movie.mkv')])
  execFileSync('fallocate', ['-l', String(130 * MiB), join(app.home, 'second', 'disk.img')])
  symlinkSync('/etc', join(app.home, 'second', 'etc-link'))
}

/** Opens the result's list of what was skipped and answers its text. */
async function skippedList(page, view) {
  const skipped = page.locator(`.qm-view[data-view="${view}"] [data-testid="scan-skipped"]`)
  const button = skipped.getByRole('button', { name: 'Show what was skipped (1)' })
  await button.click()
  const listed = skipped.locator('li')
  await listed.first().waitFor()
  return listed.allInnerTexts()
}

/** Makes `folder` (inside the home) the view's only location, through the toolbar's controls. */
async function onlyLocation(page, view, folder) {
  const toolbar = page.locator(`.qm-view[data-view="${view}"] .qm-scan-toolbar`)
  for (const remove of await toolbar.locator('.qm-scan-location-remove').all()) await remove.click()
  await toolbar.locator('[data-testid="add-location"]').click()
  const browser = page.locator('[data-testid="folder-browser"]')
  await browser.waitFor()
  await page.waitForFunction(
    (home) => document.querySelector('[data-testid="folder-browser-current"]')?.value === home,
    app.home,
  )
  await browser.locator('.qm-folder-browser-entry', { hasText: folder }).click()
  await page.waitForFunction(
    (path) => document.querySelector('[data-testid="folder-browser-current"]')?.value === path,
    join(app.home, folder),
  )
  await browser.locator('[data-testid="folder-browser-choose"]').click()
  await browser.waitFor({ state: 'hidden' })
  await toolbar.locator('.qm-scan-location', { hasText: join(app.home, folder) }).waitFor()
}

describe('a newly chosen scan location', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  it('clears the large files of the old one and asks for a scan', async () => {
    await page.locator('button.qm-nav-row[data-view="large-files"]').click()
    await onlyLocation(page, 'large-files', 'first')
    await page.locator('[data-testid="large-scan"]').click()
    const list = page.locator('[data-testid="large-files-list"]')
    await list.waitFor()
    assert.match(await list.innerText(), /movie\.mkv/)

    await onlyLocation(page, 'large-files', 'second')
    const needed = page.locator('[data-testid="large-files-scan-needed"]')
    await needed.waitFor()
    assert.match(await needed.innerText(), /Scan needed/)
    assert.equal(await list.count(), 0)
    assert.equal(await page.locator('[data-testid="large-files-summary"]').count(), 0)
    await settled(page)
    await page.screenshot({ path: join(output, 'large-files-scan-needed.png') })

    await page.locator('[data-testid="large-scan"]').click()
    await list.waitFor()
    const shown = await list.innerText()
    assert.match(shown, /disk\.img/)
    assert.doesNotMatch(shown, /movie\.mkv/)
    assert.equal(await needed.count(), 0)
    const skipped = await skippedList(page, 'large-files')
    assert.equal(skipped.length, 1)
    assert.match(skipped[0], /etc-link/)
    assert.match(skipped[0], /Link \(not followed\)/)
  })

  it('does not say "no duplicates" for a new location it has not scanned', async () => {
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    const view = page.locator('.qm-view[data-view="duplicate-files"]')
    await onlyLocation(page, 'duplicate-files', 'first')
    await page.locator('[data-testid="duplicate-scan"]').click()
    await view.getByText('No duplicates were found.').waitFor()

    await onlyLocation(page, 'duplicate-files', 'second')
    const needed = page.locator('[data-testid="duplicate-scan-needed"]')
    await needed.waitFor()
    assert.match(await needed.innerText(), /Scan needed/)
    assert.equal(await view.getByText('No duplicates were found.').count(), 0)
    assert.equal(await page.locator('[data-testid="duplicate-summary"]').count(), 0)

    await page.locator('[data-testid="duplicate-scan"]').click()
    const groups = page.locator('[data-testid="duplicate-groups"]')
    await groups.waitFor()
    assert.match(await groups.innerText(), /photo/)
    assert.match(await page.locator('[data-testid="duplicate-summary"]').innerText(), /1 group/)
    const skipped = await skippedList(page, 'duplicate-files')
    assert.match(skipped.join('\n'), /etc-link[\s\S]*Link \(not followed\)/)
    assert.deepEqual(pageErrors, [])
  })
})
