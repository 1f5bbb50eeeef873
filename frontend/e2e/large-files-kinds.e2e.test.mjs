// The kinds the large-file finder counts its files under, driven in the real executable in English
// and in Simplified Chinese: a file is placed by its extension (a ".tif" scan is an image), and a
// file with none by the store it lies in (a Hugging Face blob and an Ollama layer, each named by
// its digest alone, are AI models; the same name in an ordinary folder is "Other").
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { largeFileSettingsFile, openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const MiB = 1024 * 1024
const DIGEST = 'a1'.repeat(32)
const FILES = {
  'scans/page.tif': 51,
  [`hub/models--acme--tiny/blobs/${DIGEST}`]: 52,
  [`.ollama/models/blobs/sha256-${'b2'.repeat(32)}`]: 53,
  [`projects/blobs/${'c3'.repeat(32)}`]: 54,
}
const tree = mkdtempSync(join(tmpdir(), 'quillmere-large-kinds-'))
for (const [relative, megabytes] of Object.entries(FILES)) {
  mkdirSync(join(tree, relative, '..'), { recursive: true })
  execFileSync('fallocate', ['-l', String(megabytes * MiB), join(tree, relative)])
}
const app = await startApplication({ files: largeFileSettingsFile([tree]) })
const skip = reportSkip(app)

const TEXTS = {
  'en-US': { image: 'Images', aiModel: 'AI models', other: 'Other' },
  'zh-CN': { image: '图片', aiModel: 'AI 模型', other: '其他' },
}

describe('the kinds of large files in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(tree, { recursive: true, force: true }),
  })

  for (const [language, texts] of Object.entries(TEXTS)) {
    it(`counts a .tif as an image and a model store's blobs as AI models (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="large-files"]').click()
      await page.locator('[data-testid="large-scan"]').click()
      await page.locator('[data-testid="large-files-list"]').waitFor()
      const chips = page.locator('[data-testid="large-categories"]')
      const chip = (kind) => chips.locator(`[data-category="${kind}"]`).innerText().then((t) => t.replace(/\s+/g, ' ').trim())
      assert.equal(await chip('image'), `${texts.image} 1`)
      assert.equal(await chip('aiModel'), `${texts.aiModel} 2`)
      assert.equal(await chip('other'), `${texts.other} 1`)

      await chips.locator('[data-category="aiModel"]').click()
      const names = (await page.locator('.qm-large-file').allInnerTexts()).map((n) => n.trim()).sort()
      assert.deepEqual(names, [DIGEST, `sha256-${'b2'.repeat(32)}`])
      await chips.locator('[data-category="other"]').click()
      assert.deepEqual((await page.locator('.qm-large-file').allInnerTexts()).map((n) => n.trim()), ['c3'.repeat(32)])
      await chips.locator('[data-category="all"]').click()
      assert.deepEqual(pageErrors, [])
    })
  }
})
