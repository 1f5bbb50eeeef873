// A folder browser opened from a dialog is drawn above it and holds the focus: the custom cleanup
// rules, the settings' excluded folders and the large-file toolbar's exclusions each choose a
// folder by clicking what is drawn, save, and the stored document names the folder chosen.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication, storedSettingsOf } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const app = await startApplication({
  files: {
    'Documents/keep.txt': 'kept',
    'Projects/scratch/build.tmp': 'scratch',
    'Archive/old.bin': 'old',
    'Music/song.ogg': 'song',
  },
})
const skip = reportSkip(app)

/**
 * Whether `locator` is what a person sees at its centre. The look ignores pointer events: a modal
 * layer makes everything beneath it transparent to the pointer, so a click could reach a control
 * that another dialog covers.
 */
async function drawnOnTop(locator) {
  return locator.evaluate((element) => {
    const sheet = new CSSStyleSheet()
    sheet.replaceSync('* { pointer-events: auto !important; }')
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]
    try {
      const box = element.getBoundingClientRect()
      const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
      return seen !== null && element.contains(seen)
    } finally {
      document.adoptedStyleSheets = document.adoptedStyleSheets.filter((added) => added !== sheet)
    }
  })
}

/** Clicks the middle of a control a person can see, with the mouse. */
async function clickSeen(page, locator, what) {
  await locator.waitFor()
  await settled(page)
  assert.ok(await drawnOnTop(locator), `${what} is covered by another layer`)
  const box = await locator.boundingBox()
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
}

/** Opens the folder browser with `opener` and chooses the folder `name` inside the home. */
async function chooseHomeFolder(page, opener, name) {
  await clickSeen(page, opener, 'the button that opens the folder browser')
  const browser = page.locator('[data-testid="folder-browser"]')
  await browser.waitFor()
  await settled(page)
  assert.equal(await browser.evaluate((element) => element.contains(document.activeElement)), true, 'the folder browser does not hold the focus')
  await page.locator('[data-testid="folder-browser-current"]').waitFor()
  await page.waitForFunction(
    (home) => document.querySelector('[data-testid="folder-browser-current"]')?.value === home,
    app.home,
  )
  await clickSeen(page, browser.locator('.qm-folder-browser-entry', { hasText: name }), `the folder ${name}`)
  await page.waitForFunction(
    (path) => document.querySelector('[data-testid="folder-browser-current"]')?.value === path,
    join(app.home, name),
  )
  await clickSeen(page, browser.locator('[data-testid="folder-browser-choose"]'), 'the folder browser\'s Confirm')
  await browser.waitFor({ state: 'hidden' })
}

/** The program's stored settings document, as written. */
function storedSettings() {
  const stored = storedSettingsOf(app.home)
  assert.ok(stored, 'no settings document was written')
  return stored
}

describe('a folder browser opened from a dialog', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  it('is on top of the custom cleanup rules, and the rule is saved with the folder chosen', async () => {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    const custom = page.locator('[data-testid="cleanup-custom-dialog"]')
    await custom.waitFor()
    await clickSeen(page, custom.locator('[data-testid="cleanup-custom-add"]'), 'Add rule')
    await custom.getByPlaceholder('Untitled rule 1').fill('Project scratch')
    await custom.getByPlaceholder('Untitled rule 1').press('Tab')
    await chooseHomeFolder(page, custom.getByRole('button', { name: 'Add folder' }), 'Projects')
    await custom.locator('.qm-cleanup-custom-root', { hasText: join(app.home, 'Projects') }).waitFor()
    assert.equal(await custom.locator('.qm-cleanup-custom-root').innerText(), join(app.home, 'Projects'))
    await settled(page)
    await page.screenshot({ path: join(output, 'nested-dialogs-custom-rule.png') })
    await clickSeen(page, custom.getByRole('button', { name: 'Save', exact: true }), 'Save')
    await custom.waitFor({ state: 'hidden' })

    const stored = JSON.stringify(storedSettings())
    assert.match(stored, /Project scratch/)
    assert.ok(stored.includes(JSON.stringify(join(app.home, 'Projects'))), stored)
    assert.ok(!stored.includes(JSON.stringify(app.home)), stored)
  })

  it('is on top of the settings\' excluded folders, and the exclusion is saved', async () => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await clickSeen(page, page.locator('[data-testid="settings-exclusions"]'), 'Excluded folders')
    const exclusions = page.locator('[data-testid="exclusions-dialog"]')
    await exclusions.waitFor()
    await chooseHomeFolder(page, exclusions.getByRole('button', { name: 'Add folder' }), 'Archive')
    await exclusions.locator('.qm-exclusions-path', { hasText: join(app.home, 'Archive') }).waitFor()
    await clickSeen(page, exclusions.getByRole('button', { name: 'Save', exact: true }), 'Save')
    await exclusions.waitFor({ state: 'hidden' })
    assert.ok(JSON.stringify(storedSettings()).includes(JSON.stringify(join(app.home, 'Archive'))))
  })

  it('is on top of the exclusions opened from the large-file toolbar', async () => {
    await page.locator('button.qm-nav-row[data-view="large-files"]').click()
    const view = page.locator('.qm-view[data-view="large-files"]')
    await clickSeen(page, view.getByRole('button', { name: 'Excluded folders' }).first(), 'the toolbar\'s exclusions')
    const exclusions = page.locator('[data-testid="exclusions-dialog"]')
    await exclusions.waitFor()
    await chooseHomeFolder(page, exclusions.getByRole('button', { name: 'Add folder' }), 'Music')
    // The chosen folder joins the list once the folder browser has answered: saved only then.
    await exclusions.locator('.qm-exclusions-path', { hasText: join(app.home, 'Music') }).waitFor()
    await clickSeen(page, exclusions.getByRole('button', { name: 'Save', exact: true }), 'Save')
    await exclusions.waitFor({ state: 'hidden' })
    const stored = JSON.stringify(storedSettings())
    for (const name of ['Archive', 'Music']) assert.ok(stored.includes(JSON.stringify(join(app.home, name))), stored)
    assert.deepEqual(pageErrors, [])
  })
})
