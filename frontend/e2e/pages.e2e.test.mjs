import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, reportSkip, settled, startApplication, watchPolicyViolations } from './launch.mjs'
import { ALL_VIEWS } from './views.mjs'

const WITHHELD_ON_LINUX = ['application-uninstall', 'startup', 'system-optimization', 'system-maintenance']
const LINUX_VIEWS = ALL_VIEWS.filter((view) => !WITHHELD_ON_LINUX.includes(view))
const output = join(import.meta.dirname, 'output')

const app = await startApplication()
// The same program presenting the Windows areas over its stand-in machine.
const windowsApp = await startApplication({ env: { QUILLMERE_PLATFORM: 'windows' } })
const skip = reportSkip(app)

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
    await windowsApp.stop?.()
  })

  async function openPage(url) {
    const page = await browser.context.newPage()
    page.on('pageerror', (error) => pageErrors.push(error.message))
    const violations = await watchPolicyViolations(page)
    await page.goto(url)
    page.violations = violations
    return page
  }

  async function offeredViews(page) {
    return page.locator('button.qm-nav-row[data-view]').evaluateAll((rows) => rows.map((row) => row.dataset.view))
  }

  async function showEveryView(page, views) {
    for (const view of views) {
      await page.locator(`button.qm-nav-row[data-view="${view}"]`).click()
      await page
        .locator(`.qm-view[data-view="${view}"]`)
        .waitFor()
        .catch(async (error) => {
          // A view whose data cannot load stays hidden behind the error notification: name it.
          const notice = page.locator('[data-notification-id="application-error"]')
          const shown = (await notice.count()) ? await notice.innerText() : 'no error notification'
          throw new Error(`view ${view} did not appear (${shown})`, { cause: error })
        })
      assert.equal(await page.locator(`button.qm-nav-row[data-view="${view}"]`).getAttribute('aria-current'), 'page')
    }
  }

  /** Labels of the sidebar that do not show whole (cut off, or wider than their row). */
  async function clippedLabels(page) {
    return page.locator('.qm-nav-label').evaluateAll((labels) =>
      labels.filter((l) => l.scrollWidth > l.clientWidth + 1 || l.getBoundingClientRect().right > l.closest('nav').getBoundingClientRect().right + 1).map((l) => l.textContent),
    )
  }

  async function themeLabel(page) {
    // The label of the chosen theme as the open list shows it in the current language.
    await page.locator('[data-testid="theme"]').click()
    const text = (await page.locator('[role="option"][data-state="checked"]').innerText()).replace('✓', '').trim()
    await page.keyboard.press('Escape')
    await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
    return text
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
    // The page's icon is the product's 512-pixel picture.
    assert.match(html, /<link rel="icon" type="image\/png" href="\/quillmere.png" \/>/)
    const icon = await fetch(`${app.origin}/quillmere.png`)
    assert.equal(icon.headers.get('content-type'), 'image/png')
    const png = Buffer.from(await icon.arrayBuffer())
    assert.equal(png.subarray(1, 4).toString(), 'PNG')
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [512, 512])
  })

  it('replaces the start-up screen with the shell, switches language and shows every view', async () => {
    const page = await openPage(app.url)
    await page.locator('.qm-shell').waitFor()
    assert.equal(await page.locator('.qm-boot').count(), 0)
    assert.equal(await page.title(), 'Quillmere')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'quillmere')

    await chooseLanguage(page, 'ja-JP')
    assert.equal(await page.locator('button.qm-nav-row[data-view="settings"]').getAttribute('aria-label'), '設定')
    assert.deepEqual(await clippedLabels(page), [])
    // The select shows its value in the language now in force, not the one it was opened in.
    assert.equal((await page.locator('[data-testid="theme"]').innerText()).trim(), await themeLabel(page))
    await settled(page)
    await page.screenshot({ path: join(output, 'settings-ja.png') })
    await chooseLanguage(page, 'en-US')
    assert.equal(await page.locator('button.qm-nav-row[data-view="history"]').getAttribute('aria-label'), 'Operation History')
    assert.deepEqual(await clippedLabels(page), [])

    // A browser tab is no window of the program: no buttons that could not act on it.
    assert.equal(await page.locator('[data-testid="window-controls"]').count(), 0)
    assert.deepEqual(await offeredViews(page), LINUX_VIEWS)
    await showEveryView(page, LINUX_VIEWS)
    await page.screenshot({ path: join(output, 'main.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('shows nothing in the settings that only works on Windows', async () => {
    const page = await openPage(app.url)
    await page.locator('.qm-shell').waitFor()
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    const settings = page.locator('.qm-view[data-view="settings"]')
    await page.locator('[data-testid="status-display-state"]').waitFor()
    assert.doesNotMatch(await settings.innerText(), /Windows|[Tt]askbar/)
    assert.equal(await page.locator('[data-testid="status-display-mode-row"]').count(), 0)
  })

  it('opens its dropdowns without a content-security-policy violation', async () => {
    const page = await openPage(app.url)
    await page.locator('.qm-shell').waitFor()
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    for (const select of ['language', 'theme']) {
      await page.locator(`[data-testid="${select}"]`).click()
      await page.locator('[role="listbox"]').waitFor()
      await page.keyboard.press('Escape')
      await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
    }
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('[data-testid="location-picker"]').click()
    await page.locator('[data-testid="choose-folder"]').waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'location-menu.png') })
    await page.keyboard.press('Escape')
    assert.deepEqual(await page.violations(), [])
  })

  it('offers every view when started as the Windows platform', { skip: windowsApp.url ? false : 'the Windows-platform start did not announce itself' }, async () => {
    const page = await openPage(windowsApp.url)
    await page.locator('.qm-shell').waitFor()
    assert.deepEqual(await offeredViews(page), ALL_VIEWS)
    await showEveryView(page, WITHHELD_ON_LINUX)
    await settled(page)
    await page.screenshot({ path: join(output, 'windows-platform.png') })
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
