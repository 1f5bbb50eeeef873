// The disk analysis and the operation history, driven in the real executable: an analysis of a
// folder generated here, and a history read from a document placed in the data folder.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, openMainPage, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const history = readFileSync(join(import.meta.dirname, 'fixtures/history.json'), 'utf8')

const app = await startApplication({ files: { 'data/app.quillmere.desktop/history.json': history } })
const skip = reportSkip(app)

/** Folders of clearly different sizes, so the treemap has large and small tiles. */
function generateTree() {
  const root = mkdtempSync(join(tmpdir(), 'quillmere-analysis-'))
  const layout = { videos: [6, 3], projects: [2, 40], photos: [1, 12], notes: [0.05, 30] }
  for (const [folder, [megabytes, files]] of Object.entries(layout)) {
    mkdirSync(join(root, folder, 'nested'), { recursive: true })
    for (let i = 0; i < files; i++) {
      const where = i % 3 === 0 ? join(root, folder, 'nested') : join(root, folder)
      writeFileSync(join(where, `file-${i}.bin`), Buffer.alloc(Math.ceil((megabytes * 1024 * 1024) / files), i))
    }
  }
  writeFileSync(join(root, 'archive.tar'), Buffer.alloc(3 * 1024 * 1024, 7))
  return root
}

describe('disk analysis and history in the real executable', { skip }, () => {
  let browser
  let page
  let tree
  const pageErrors = []

  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
    tree = generateTree()
    page = await openMainPage(browser, app.url, pageErrors)
  })
  after(async () => {
    await browser?.close()
    await app.stop?.()
    if (tree) rmSync(tree, { recursive: true, force: true })
  })

  it('analyses a generated folder, shows it as a treemap and a list, and opens a folder', async () => {
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('.qm-view[data-view="analysis"]').waitFor()
    await page.locator('[data-testid="analysis-path"]').fill(tree)
    await page.locator('[data-testid="analyze"]').click()
    await page.locator('[data-testid="analysis-treemap"]').waitFor()

    const names = await page.locator('.qm-tile-name').allInnerTexts()
    for (const name of ['videos', 'archive.tar', 'projects']) assert.ok(names.some((n) => n.trim() === name), `${name} in ${names}`)
    assert.match(await page.locator('[data-testid="analysis-summary"] .qm-result-total-text').innerText(), new RegExp(tree.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    await settled(page)
    await page.screenshot({ path: join(output, 'analysis-treemap.png') })

    // A file's tile offers its actions; nothing is deleted here.
    await page.locator('.qm-tile', { hasText: 'archive.tar' }).locator('button').click()
    const menu = page.locator('[data-testid="entry-menu"]')
    await menu.waitFor()
    assert.deepEqual((await menu.getByRole('menuitem').allInnerTexts()).map((t) => t.trim()), [
      'Open',
      'Show in File Manager',
      'Delete Permanently',
    ])
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })

    await page.getByRole('radio', { name: 'List' }).click()
    const rows = await page.locator('[data-testid="analysis-list"] [role="row"]').count()
    assert.equal(rows, 1 + 5)
    await page.getByRole('radio', { name: 'Treemap' }).click()

    await page.locator('.qm-tile', { hasText: 'videos' }).locator('button').click()
    await page.locator('.qm-crumb[aria-current="location"]', { hasText: 'videos' }).waitFor()
    assert.ok((await page.locator('.qm-tile-name').allInnerTexts()).some((n) => n.trim() === 'nested'))
    await page.getByRole('button', { name: 'Return to analysis root' }).click()
    await page.locator('.qm-crumb[aria-current="location"]', { hasText: tree }).waitFor()
    await page.screenshot({ path: join(output, 'analysis.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('chooses a folder in the page\'s own folder browser, where a browser tab has no native dialog', async () => {
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('[data-testid="location-picker"]').click()
    await page.locator('[data-testid="choose-folder"]').click()
    const browserDialog = page.locator('[data-testid="folder-browser"]')
    await browserDialog.waitFor()
    const current = browserDialog.locator('[data-testid="folder-browser-current"]')
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.startsWith('/'))
    // Up one level by the button, then straight to the generated folder by typing its path.
    const start = await current.inputValue()
    await browserDialog.locator('[data-testid="folder-browser-up"]').click()
    await page.waitForFunction((was) => document.querySelector('[data-testid="folder-browser-current"]')?.value !== was, start)
    await current.fill(tree)
    await current.press('Enter')
    await browserDialog.locator('.qm-folder-browser-entry', { hasText: 'videos' }).waitFor()
    assert.equal(await current.inputValue(), tree)
    // The path reads left to right; a long one is scrolled to its end, the part that tells folders apart.
    assert.equal(await current.evaluate((node) => getComputedStyle(node).direction), 'ltr')
    // Only folders are listed: the archive beside them is not.
    const names = (await browserDialog.locator('.qm-folder-browser-entry').allInnerTexts()).map((n) => n.trim())
    assert.deepEqual(names, ['notes', 'photos', 'projects', 'videos'])
    await settled(page)
    await page.screenshot({ path: join(output, 'folder-browser.png') })
    // A hidden folder shows only when asked for.
    mkdirSync(join(tree, 'videos', '.previews'))
    await browserDialog.locator('.qm-folder-browser-entry', { hasText: 'videos' }).click()
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.endsWith('videos'))
    await browserDialog.locator('.qm-folder-browser-entry', { hasText: 'nested' }).waitFor()
    assert.equal(await browserDialog.locator('.qm-folder-browser-entry', { hasText: '.previews' }).count(), 0)
    await browserDialog.locator('[data-testid="folder-browser-hidden"]').check()
    await browserDialog.locator('.qm-folder-browser-entry', { hasText: '.previews' }).waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'folder-browser-hidden.png') })
    await browserDialog.locator('[data-testid="folder-browser-choose"]').click()
    await browserDialog.waitFor({ state: 'detached' })
    const chosen = join(tree, 'videos')
    await page.locator('.qm-location-value', { hasText: chosen }).waitFor()
    await page.locator('[data-testid="analysis-summary"] .qm-result-total-text', { hasText: chosen }).waitFor()
    assert.deepEqual(pageErrors, [])
  })

  // "photos\xff" and "photos\uFFFD" are both shown as "photos\uFFFD": each tile must open its own
  // folder, and the breadcrumb above a folder inside the non-UTF-8 one must lead back to it.
  it('opens each of two folders shown with the same name, and goes up from inside one', async () => {
    const twins = mkdtempSync(join(tmpdir(), 'quillmere-twins-'))
    const invalid = Buffer.concat([Buffer.from(`${twins}/photos`), Buffer.from([0xff])])
    const at = (folder, name) => Buffer.concat([folder, Buffer.from(`/${name}`)])
    mkdirSync(at(invalid, 'inner'), { recursive: true })
    writeFileSync(at(invalid, 'only-in-ff.bin'), Buffer.alloc(1024 * 1024, 1))
    writeFileSync(at(at(invalid, 'inner'), 'deep.bin'), Buffer.alloc(512 * 1024, 2))
    mkdirSync(join(twins, 'photos\uFFFD'))
    writeFileSync(join(twins, 'photos\uFFFD', 'only-in-fffd.bin'), Buffer.alloc(3 * 1024 * 1024, 3))
    try {
      await page.locator('button.qm-nav-row[data-view="analysis"]').click()
      await page.locator('[data-testid="analysis-path"]').fill(twins)
      await page.locator('[data-testid="analyze"]').click()
      await page.locator('[data-testid="analysis-summary"] .qm-result-total-text', { hasText: twins }).waitFor()
      const names = () => page.locator('.qm-tile-name').allInnerTexts().then((all) => all.map((n) => n.trim()).sort())
      const twinTiles = page.locator('.qm-tile', { hasText: 'photos\uFFFD' })
      assert.equal(await twinTiles.count(), 2)

      const opened = []
      for (const index of [0, 1]) {
        await twinTiles.nth(index).locator('button').click()
        await page.locator('.qm-tile-name', { hasText: 'only-in-' }).waitFor()
        opened.push(await names())
        await page.locator('.qm-analysis-nav').getByRole('button', { name: 'Back', exact: true }).click()
        await twinTiles.nth(1).waitFor()
      }
      assert.deepEqual([...opened].sort(), [['inner', 'only-in-ff.bin'], ['only-in-fffd.bin']])

      // Down into the non-UTF-8 folder's child, then up by its breadcrumb.
      const ffIndex = opened[0].includes('only-in-ff.bin') ? 0 : 1
      await twinTiles.nth(ffIndex).locator('button').click()
      await page.locator('.qm-tile', { hasText: 'inner' }).locator('button').click()
      await page.locator('.qm-crumb[aria-current="location"]', { hasText: 'inner' }).waitFor()
      await page.locator('.qm-crumb', { hasText: 'photos\uFFFD' }).click()
      await page.locator('.qm-crumb[aria-current="location"]', { hasText: 'photos\uFFFD' }).waitFor()
      assert.deepEqual(await names(), ['inner', 'only-in-ff.bin'])
      assert.deepEqual(pageErrors, [])
    } finally {
      rmSync(twins, { recursive: true, force: true })
    }
  })

  it('shows the records of three categories from the stored history and their details', async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const records = page.locator('.qm-history-record')
    assert.equal(await records.count(), 3)
    assert.deepEqual(await records.evaluateAll((nodes) => nodes.map((n) => n.dataset.category)), [
      'deepCleanup',
      'largeFileCleanup',
      'privacyCleanup',
    ])
    assert.match(await records.nth(1).innerText(), /Large File Cleanup/)
    assert.match(await records.nth(2).innerText(), /Selected 2 privacy items and cleared 2 traces/)
    await settled(page)
    await page.screenshot({ path: join(output, 'history.png') })

    // A deep cleanup names its rules and says why one was not done, never by ids or codes.
    await records.nth(0).click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    const deep = await details.innerText()
    assert.match(deep, /pip cache/)
    assert.match(deep, /Custom rule/)
    assert.match(deep, /Some items were in use or could not be removed/)
    assert.doesNotMatch(deep, /custom\.scratch-files|itemsSkipped|app\.pip-cache/)
    await settled(page)
    await page.screenshot({ path: join(output, 'history-deep-cleanup.png') })
    await page.keyboard.press('Escape')
    await details.waitFor({ state: 'detached' })

    await records.nth(1).click()
    await details.waitFor()
    assert.match(await details.innerText(), /locked-render\.mov/)
    // The dialog fades and grows in: the picture is taken once that has ended.
    await settled(page)
    assert.equal(await details.evaluate((node) => getComputedStyle(node).opacity), '1')
    await page.screenshot({ path: join(output, 'history-details.png') })
    await page.keyboard.press('Escape')
    assert.deepEqual(pageErrors, [])
  })
})
