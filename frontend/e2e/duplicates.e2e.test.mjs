// The duplicate finder driven in the real executable: a generated folder is scanned, the groups
// are paged in, copies are chosen by the keeper rule and deleted after confirmation.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const app = await startApplication()
const skip = app.url ? false : 'the executable did not print browser_mode_ready within 20 s'
if (skip) console.log(`frontend-e2e: skipped: ${skip}`)

const SETS = 50

/** 50 sets of two or three copies (more than one page of groups), and a few lone files. */
function generateTree() {
  const root = mkdtempSync(join(tmpdir(), 'quillmere-duplicates-'))
  for (const folder of ['photos', 'backup', 'old']) mkdirSync(join(root, folder), { recursive: true })
  for (let set = 0; set < SETS; set++) {
    const content = Buffer.alloc(300 * 1024 + set * 4096, set + 1)
    writeFileSync(join(root, 'photos', `img-${set}.jpg`), content)
    writeFileSync(join(root, 'backup', `img-${set} (copy).jpg`), content)
    if (set % 5 === 0) writeFileSync(join(root, 'old', `img-${set}.jpg`), content)
  }
  writeFileSync(join(root, 'photos', 'own.txt'), 'photos only')
  writeFileSync(join(root, 'backup', 'own.txt'), 'backup only, longer')
  return root
}

describe('duplicate finder in the real executable', { skip }, () => {
  let browser
  let page
  let tree
  const pageErrors = []

  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
    tree = generateTree()
    page = await browser.context.newPage()
    page.on('pageerror', (error) => pageErrors.push(error.message))
    await page.goto(app.url)
    await page.locator('.qm-shell').waitFor()
  })
  after(async () => {
    await browser?.close()
    await app.stop?.()
    if (tree) rmSync(tree, { recursive: true, force: true })
  })

  it('scans, pages through the groups, selects by the keeper rule and deletes after confirmation', async () => {
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    const view = page.locator('.qm-view[data-view="duplicate-files"]')
    await view.waitFor({ timeout: 15_000 })
    await page.locator('[data-testid="duplicate-path"]').fill(tree)
    await page.locator('[data-testid="duplicate-path"]').press('Enter')
    await page.locator('[data-testid="duplicate-scan"]').click()
    const groups = page.locator('[data-testid="duplicate-groups"] > li')
    await page.locator('[data-testid="duplicate-summary"]').waitFor({ timeout: 60_000 })
    assert.equal(await groups.count(), 40)
    await page.locator('[data-testid="duplicate-load-more"]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === 50)
    assert.equal(await page.locator('[data-testid="duplicate-load-more"]').count(), 0)

    await page.locator('[data-testid="duplicate-smart-select"]').click()
    const checked = await page.locator('[data-testid="duplicate-groups"] input[type="checkbox"]:checked').count()
    assert.equal(checked, SETS + SETS / 5)
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates.png') })

    await page.locator('[data-testid="duplicate-delete"]').click()
    await page.locator('[data-testid="confirm-dialog"]').waitFor()
    await page.screenshot({ path: join(output, 'duplicates-confirm.png') })
    await page.locator('[data-testid="confirm-dialog"] .qm-button.danger').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === 0, null, {
      timeout: 30_000,
    })
    // The keeper rule keeps the shortest path of each set: the copy in "old" or in "photos".
    for (let set = 0; set < SETS; set++) {
      const kept = set % 5 === 0 ? join(tree, 'old', `img-${set}.jpg`) : join(tree, 'photos', `img-${set}.jpg`)
      assert.ok(existsSync(kept), kept)
      assert.ok(!existsSync(join(tree, 'backup', `img-${set} (copy).jpg`)))
    }
    assert.deepEqual(pageErrors, [])
  })
})
