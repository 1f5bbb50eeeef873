// A folder with more children than the analysis lists, in the real executable: below the largest
// ones the page says how many smaller ones it leaves out and what they hold, in English and in Japanese.
import assert from 'node:assert/strict'
import { describe, it } from 'node:test'
import { join } from 'node:path'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

// Five more files than the listing holds, each of its own size.
const files = Object.fromEntries(Array.from({ length: 85 }, (_, i) => [`Many/file-${i}.bin`, 'x'.repeat((i + 1) * 1024)]))
const app = await startApplication({ files })
const skip = reportSkip(app)

const TEXTS = {
  'en-US': /^Only the 80 largest items are listed; the 5 smaller ones, .+ in all, are not shown\.$/,
  'ja-JP': /^大きい順に 80 項目だけを表示しています。残りの小さい 5 項目（合計 .+）は表示されません。$/,
}

describe('the children an analysis does not list', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  for (const [language, text] of Object.entries(TEXTS)) {
    it(`are told below the listed ones (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      const folder = join(app.home, 'Many')
      await page.locator('button.qm-nav-row[data-view="analysis"]').click()
      await page.locator('[data-testid="analysis-path"]').fill(folder)
      await page.locator('[data-testid="analyze"]').click()
      await page.locator('[data-testid="analysis-summary"] .qm-result-total-text', { hasText: folder }).waitFor()
      const line = page.locator('[data-testid="analysis-unlisted"]')
      await line.waitFor()
      assert.match((await line.innerText()).trim(), text)
      // The smallest files are the ones left out.
      assert.equal(await page.locator('.qm-tile-name', { hasText: /^file-0\.bin$/ }).count(), 0)
      assert.deepEqual(pageErrors, [])
    })
  }
})
