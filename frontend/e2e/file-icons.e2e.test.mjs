// File icons in the real executable: the analysis list of a generated folder shows the desktop's
// icons for its folders and files, fetched as the rows come into view.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const app = await startApplication()
const skip = reportSkip(app)

function generateItems() {
  const root = mkdtempSync(join(tmpdir(), 'quillmere-icons-'))
  mkdirSync(join(root, 'Documents'))
  writeFileSync(join(root, 'Documents', 'inside.txt'), 'x'.repeat(4000))
  const files = { 'notes.txt': 2000, 'photo.png': 3000, 'song.mp3': 5000, 'archive.zip': 6000, 'page.html': 1000 }
  for (const [name, size] of Object.entries(files)) writeFileSync(join(root, name), Buffer.alloc(size, 1))
  return root
}

describe('file icons in the real executable', { skip }, () => {
  let browser
  let tree
  const pageErrors = []

  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
    tree = generateItems()
  })
  after(async () => {
    await browser?.close()
    await app.stop?.()
    if (tree) rmSync(tree, { recursive: true, force: true })
  })

  it('shows theme icons beside the rows of the analysis list', async () => {
    const page = await browser.context.newPage()
    page.on('pageerror', (error) => pageErrors.push(error.message))
    await page.goto(app.url)
    await page.locator('.qm-shell').waitFor()
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('.qm-view[data-view="analysis"]').waitFor()
    await page.locator('[data-testid="analysis-path"]').fill(tree)
    await page.locator('[data-testid="analyze"]').click()
    await page.locator('[data-testid="analysis-treemap"]').waitFor()
    await page.getByRole('radio', { name: 'List' }).click()
    const list = page.locator('[data-testid="analysis-list"]')
    await list.locator('[data-testid="file-icon"]').nth(5).waitFor()
    const icons = await list.locator('[data-testid="file-icon"]').evaluateAll((images) =>
      images.map((image) => ({ src: image.getAttribute('src'), width: image.naturalWidth, height: image.naturalHeight })),
    )
    assert.equal(icons.length, 6)
    for (const icon of icons) {
      assert.match(icon.src, /^data:image\/png;base64,/)
      assert.deepEqual([icon.width, icon.height], [64, 64])
    }
    // The folder and the text file do not share an image; different kinds look different.
    assert.ok(new Set(icons.map((icon) => icon.src)).size >= 4)
    await settled(page)
    await page.screenshot({ path: join(output, 'analysis-file-icons.png') })
    assert.deepEqual(pageErrors, [])
  })
})
