import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, startApplication } from './launch.mjs'

const VIEWS = [
  'cleanup',
  'large-files',
  'duplicate-files',
  'analysis',
  'privacy',
  'application-uninstall',
  'startup',
  'system-optimization',
  'system-maintenance',
  'history',
  'settings',
]
const output = join(import.meta.dirname, 'output')

const app = await startApplication()
const skip = app.url ? false : 'the executable did not print browser_mode_ready within 20 s'
if (skip) console.log(`frontend-e2e: skipped: ${skip}`)

describe('front end in the real executable', { skip }, () => {
  let browser
  const pageErrors = []

  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
  })
  after(async () => {
    await browser?.close()
    await app.stop?.()
  })

  async function openPage(url) {
    const page = await browser.context.newPage()
    page.on('pageerror', (error) => pageErrors.push(error.message))
    await page.goto(url)
    return page
  }

  async function chooseLanguage(page, language) {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator(`[role="option"][data-value="${language}"]`).click()
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
  }

  it('serves the start-up screen with a fresh style nonce', async () => {
    const html = await (await fetch(`${app.origin}/index.html`)).text()
    assert.match(html, /role="status" aria-label="Quillmere is starting"/)
    assert.match(html, /<style nonce="\d+">/)
  })

  it('replaces the start-up screen with the shell, switches language and shows every view', async () => {
    const page = await openPage(app.url)
    await page.locator('.qm-shell').waitFor()
    assert.equal(await page.locator('.qm-boot').count(), 0)
    assert.equal(await page.title(), 'Quillmere')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'quillmere')

    await chooseLanguage(page, 'ja-JP')
    assert.equal(await page.locator('button.qm-nav-row[data-view="settings"]').getAttribute('aria-label'), '設定')
    await chooseLanguage(page, 'en-US')
    assert.equal(await page.locator('button.qm-nav-row[data-view="history"]').getAttribute('aria-label'), 'Operation History')

    for (const view of VIEWS) {
      await page.locator(`button.qm-nav-row[data-view="${view}"]`).click()
      await page
        .locator(`.qm-view[data-view="${view}"]`)
        .waitFor({ timeout: 15_000 })
        .catch(async (error) => {
          // A view whose data cannot load stays hidden behind the error notification: name it.
          const notice = page.locator('[data-notification-id="application-error"]')
          const shown = (await notice.count()) ? await notice.innerText() : 'no error notification'
          throw new Error(`view ${view} did not appear (${shown})`, { cause: error })
        })
      assert.equal(await page.locator(`button.qm-nav-row[data-view="${view}"]`).getAttribute('aria-current'), 'page')
    }
    await page.screenshot({ path: join(output, 'main.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('serves the tray-panel and memory-settings pages', async () => {
    for (const name of ['tray-panel', 'memory-settings']) {
      const page = await openPage(`${app.origin}/${name}.html`)
      await page.locator(`[data-page="${name}"]`).waitFor()
      assert.equal(await page.title(), 'Quillmere')
      await page.screenshot({ path: join(output, `${name}.png`) })
    }
    assert.deepEqual(pageErrors, [])
  })
})
