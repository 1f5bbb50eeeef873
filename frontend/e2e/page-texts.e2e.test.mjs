// What the pages say, in the real executable, in English and in Japanese: the history's detail of a
// cleanup stopped part-way says how much of each rule was removed before the stop (a rule that had
// not started was "stopped before it ran"); a typed path the analysis cannot find is named in the
// refusal, and the refusal goes once a later analysis has succeeded.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const history = readFileSync(join(import.meta.dirname, 'fixtures/history-stopped-cleanup.json'), 'utf8')
const app = await startApplication({ files: { 'data/app.quillmere.desktop/history.json': history } })
const skip = reportSkip(app)

const TEXTS = {
  'en-US': {
    partway: 'Stopped part-way; 102 items were removed before that',
    before: 'Stopped before it ran',
    notFound: 'Folder not found',
    at: (path) => `Nothing exists at “${path}”.`,
  },
  'ja-JP': {
    partway: '途中で停止しました。それまでに 102 項目を削除しました',
    before: '実行前に停止しました',
    notFound: 'フォルダーが見つかりません',
    at: (path) => `「${path}」には何もありません。`,
  },
}

describe('what the pages say', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const oneLine = (text) => text.replace(/\s+/g, ' ').trim()

  for (const [language, text] of Object.entries(TEXTS)) {
    it(`a stopped cleanup's rules in the history (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="history"]').click()
      await page.locator('[data-testid="history-list"]').waitFor()
      await page.locator('.qm-history-record').first().click()
      const details = page.locator('[data-testid="history-details"]')
      await details.waitFor()
      const items = (await details.locator('.qm-history-items li').allInnerTexts()).map(oneLine)
      assert.equal(items.length, 2, items.join('\n'))
      assert.ok(items[0].includes(text.partway), items[0])
      assert.ok(!items[0].includes(text.before), items[0])
      assert.ok(items[1].includes(text.before), items[1])
      await page.keyboard.press('Escape')
      await details.waitFor({ state: 'detached' })
      assert.deepEqual(pageErrors, [])
    })

    it(`a typed path that is not there is named, and the refusal goes with the next analysis (${language})`, async () => {
      await page.locator('button.qm-nav-row[data-view="analysis"]').click()
      const field = page.locator('[data-testid="analysis-path"]')
      await field.fill('~/missing')
      await page.locator('[data-testid="analyze"]').click()
      const refusal = page.locator('.qm-toast.error')
      await refusal.locator('.qm-toast-title', { hasText: text.notFound }).waitFor()
      assert.ok((await refusal.innerText()).includes(text.at('~/missing')), await refusal.innerText())

      await field.fill('~')
      await page.locator('[data-testid="analyze"]').click()
      await page.locator(`[data-testid="analysis-summary"] .qm-result-total-text[title="${app.home}"]`).waitFor()
      await refusal.waitFor({ state: 'detached' })
      assert.deepEqual(pageErrors, [])
    })
  }
})
