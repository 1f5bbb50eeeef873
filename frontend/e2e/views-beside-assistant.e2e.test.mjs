// Every view at 1280 px with the assistant open beside it, in each language: the view is then
// about 400 px narrower, and a label that no longer fits must wrap between its words, never inside
// one ("再スキ" on one line and "ャン" on the next).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import { SCANNED_LISTS, STANDIN_WORLDS, catalogs, choose, fillScannedLists } from './language-views.mjs'
import { openMainPageForSuite, reportSkip, settled, startApplication, startOnStandinMachine } from './launch.mjs'
import { ALL_VIEWS, midWordBreaks } from './views.mjs'

const output = join(import.meta.dirname, 'output', 'beside-assistant')
// What a person reads as one label: buttons, tabs, badges, headings and the names of fields.
const LABELS = 'button, [role="tab"], .qm-badge, h1, h2, h3, h4, th, label, legend, summary, dt'

const standin = await startOnStandinMachine([...STANDIN_WORLDS, 'maintenance_machine.json'])
const app = standin.url ? standin : await startApplication({ env: { QUILLMERE_PLATFORM: 'windows' } })
const skip = reportSkip(app)

describe('views beside the open assistant at 1280 px', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  before(async () => {
    mkdirSync(output, { recursive: true })
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  it('finds a label broken inside a word', async () => {
    await choose(page, 'language', 'ja-JP')
    await page.evaluate(() => {
      const planted = document.createElement('div')
      planted.id = 'planted'
      for (const [text, width] of [
        ['再スキャン', '60px'],
        ['Rescan everything', '70px'],
        ['Rescan', '400px'],
      ]) {
        const button = document.createElement('button')
        button.className = 'planted'
        button.textContent = text
        // Styles set through the object model, since the page's policy refuses style attributes;
        // a box that breaks anywhere, as a narrow flex child in a CJK page does.
        Object.assign(button.style, { width, wordBreak: 'break-all', font: '16px sans-serif', padding: '0' })
        planted.append(button)
      }
      document.querySelector('.qm-view').append(planted)
    })
    const found = await midWordBreaks(page, '#planted .planted')
    await page.evaluate(() => document.getElementById('planted').remove())
    assert.deepEqual([...new Set(found.map((line) => line.split(': ')[0]))], ['再スキャン', 'Rescan everything'], found.join('\n'))
  })

  it('breaks no label inside a word in any view, in every language', async () => {
    // The views that list what they find scan once, so their rows' labels are read too.
    await fillScannedLists(page, [['cleanup', 'cleanup-scan', 'cleanup-results'], ...SCANNED_LISTS])
    const problems = []
    const besideAssistant = new Set()
    for (const language of ['en-US', 'ja-JP', 'zh-CN', 'zh-TW', 'ko-KR']) {
      await choose(page, 'language', language)
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
      for (const view of ALL_VIEWS) {
        await page.locator(`button.qm-nav-row[data-view="${view}"]`).click()
        await page.locator(`.qm-view[data-view="${view}"]`).waitFor()
        // The assistant opens on a view's first item that offers it; a view without one shows
        // alone, as it does for everyone.
        const explain = page.locator(`.qm-view[data-view="${view}"] button[title="${catalogs[language].ai.explain}"]`)
        if ((await explain.count()) > 0) {
          await explain.first().click()
          await page.locator('[data-testid="ai-panel"]').waitFor()
          besideAssistant.add(view)
        }
        await settled(page)
        for (const found of await midWordBreaks(page, LABELS)) problems.push(`${language} ${view}: ${found}`)
        await page.screenshot({ path: join(output, `${view}-${language}.png`) })
      }
    }
    await choose(page, 'language', 'en-US')
    // Each view that offers the assistant was read beside it.
    assert.deepEqual([...besideAssistant].sort(), ['cleanup', 'startup', 'system-maintenance', 'system-optimization'])
    assert.deepEqual(problems, [])
    assert.deepEqual(pageErrors, [])
  })
})
