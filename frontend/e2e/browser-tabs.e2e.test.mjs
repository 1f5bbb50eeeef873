// The program's address open in two browser tabs: both event streams stay up side by side, the
// tab closed takes only its own page with it, and the theme, language and excluded folders then
// changed in the tab left open reach settings.json and a fresh start of the program. A save that
// cannot reach the file says the settings were not saved and takes the change back.
import assert from 'node:assert/strict'
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, loggedLinesOf, openMainPage, reportSkip, settled, startApplication } from './launch.mjs'
import { PATIENCE_MS, POLL_MS } from './patience.mjs'
import { until } from './views.mjs'

// A tab's stream that a second tab used to end broke within the server's poll (0.5 s) of the
// second stream's opening and came back after the browser's reconnection delay. A broken stream
// says so at once in its page (an error on the EventSource), so the test lets the monitor push a
// few readings to both tabs, which takes longer than the poll, and then looks at both streams.
const READINGS_WATCHED = 2
// A tab that went away keeps its page for the program's grace (its resources with it) before the
// program drops it and logs "browser_mode_page_dropped" with the page's id; the test waits for
// that line, then for a reading that reached the tab left open after it.
const labels = resolve(import.meta.dirname, '../../catalog/labels')
const output = join(import.meta.dirname, 'output')
const japanese = JSON.parse(readFileSync(join(labels, 'ja-JP.json'), 'utf8'))

const first = await startApplication({ files: { 'Archive/old.bin': 'old' } })
const skip = reportSkip(first)
const storedSettings = {
  language: 'en-US',
  theme: 'light',
  largeFileMinimumBytes: 100 * 1024 * 1024,
  duplicateFileMinimumBytes: 200 * 1024,
  duplicateKeeperRule: 'shortestPath',
}
const shared = await startApplication({
  files: { 'config/app.quillmere.desktop/settings.json': JSON.stringify({ settings: storedSettings }) },
})
const sharedSkip = reportSkip(shared)

/**
 * Counts, in every page of the context, its event stream's openings, failures and events by name,
 * and keeps the page id its stream names itself with.
 */
async function watchStreams(context) {
  await context.addInitScript(() => {
    const Native = window.EventSource
    const streams = { opened: 0, failed: 0, events: {}, page: null }
    window.__streams = streams
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args)
        streams.page = new URL(this.url).searchParams.get('page')
        this.addEventListener('open', () => (streams.opened += 1))
        this.addEventListener('error', () => (streams.failed += 1))
        this.addEventListener('message', (message) => {
          const pushed = JSON.parse(message.data)
          if (pushed.kind === 'event') streams.events[pushed.event] = (streams.events[pushed.event] ?? 0) + 1
        })
      }
    }
  })
}

const streamsOf = (page) => page.evaluate(() => structuredClone(window.__streams))

/** Waits until `page` has received more monitor readings than `count`. */
const readingsPast = (page, count) =>
  page.waitForFunction((seen) => (window.__streams.events['resident-reading'] ?? 0) > seen, count)
const readingsOf = (streams) => streams.events['resident-reading'] ?? 0

/** The settings document the program wrote below `home`. */
function settingsFile(home) {
  const folder = join(home, 'config')
  const found = readdirSync(folder, { recursive: true }).find((name) => String(name).endsWith('settings.json'))
  assert.ok(found, 'no settings document was written')
  return join(folder, String(found))
}

/** The settings document in `file` once `holds` is true of it, or as it is after one patience. */
async function storedOnceIt(file, holds) {
  for (const deadline = Date.now() + PATIENCE_MS; ; await new Promise((wait) => setTimeout(wait, POLL_MS))) {
    const stored = JSON.parse(readFileSync(file, 'utf8'))
    if (holds(stored) || Date.now() > deadline) return stored
  }
}

async function openSettings(page) {
  await page.locator('button.qm-nav-row[data-view="settings"]').click()
  await page.locator('.qm-view[data-view="settings"]').waitFor()
}

async function choose(page, select, value) {
  await page.locator(`[data-testid="${select}"]`).click()
  await page.locator(`[role="option"][data-value="${value}"]`).click()
  await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
}

/** Adds the home's folder `name` to the excluded folders with the folder browser, and saves. */
async function excludeHomeFolder(page, home, name) {
  await page.locator('[data-testid="settings-exclusions"]').click()
  const dialog = page.locator('[data-testid="exclusions-dialog"]')
  await dialog.waitFor()
  await dialog.getByRole('button', { name: 'Add folder' }).click()
  const folders = page.locator('[data-testid="folder-browser"]')
  await folders.waitFor()
  await page.waitForFunction((path) => document.querySelector('[data-testid="folder-browser-current"]')?.value === path, home)
  await folders.locator('.qm-folder-browser-entry', { hasText: name }).click()
  await page.waitForFunction(
    (path) => document.querySelector('[data-testid="folder-browser-current"]')?.value === path,
    join(home, name),
  )
  await folders.locator('[data-testid="folder-browser-choose"]').click()
  await folders.waitFor({ state: 'hidden' })
  await dialog.locator('.qm-exclusions-path', { hasText: join(home, name) }).waitFor()
  await dialog.getByRole('button', { name: 'Save', exact: true }).click()
  await dialog.waitFor({ state: 'hidden' })
}

describe('two tabs of one program', { skip }, () => {
  let browser
  let second
  const pageErrors = []
  before(async () => {
    browser = await launchBrowser()
    await watchStreams(browser.context)
    mkdirSync(output, { recursive: true })
  })
  after(async () => {
    try {
      await browser?.close()
    } finally {
      await first.stop?.()
      await second?.stop?.()
    }
  })

  let kept
  let closedPage
  it('keep both event streams up side by side, and events reach both', async () => {
    kept = await openMainPage(browser, first.url, pageErrors)
    const other = await openMainPage(browser, first.url, pageErrors)
    // The settings view follows the monitor's readings, pushed to the main window every second.
    for (const page of [kept, other]) await openSettings(page)
    await Promise.all([kept, other].map((page) => page.waitForFunction(() => window.__streams.opened > 0)))
    // Events reach both, reading after reading, while both streams are open.
    for (let reading = 0; reading < READINGS_WATCHED; reading += 1) {
      const seen = await Promise.all([kept, other].map(streamsOf))
      await Promise.all([kept, other].map((page, n) => readingsPast(page, readingsOf(seen[n]))))
    }
    const watched = await Promise.all([kept, other].map(streamsOf))
    for (const [n, streams] of watched.entries()) {
      assert.equal(streams.opened, 1, `tab ${n + 1}'s stream was opened again: ${JSON.stringify(streams)}`)
      assert.equal(streams.failed, 0, `tab ${n + 1}'s stream broke: ${JSON.stringify(streams)}`)
    }
    closedPage = watched[1].page
    assert.match(closedPage ?? '', /^[0-9a-f]{32}$/, JSON.stringify(watched[1]))
    await other.close()
  })

  it('save the theme, language and excluded folders changed in the tab left open', async () => {
    // Once the closed tab's page has been dropped, the tab left open still hears the monitor on
    // the stream it first opened.
    await until(
      () => loggedLinesOf(first, `browser_mode_page_dropped label=main page=${closedPage}`).length > 0,
      "the closed tab's page was not dropped",
    )
    await readingsPast(kept, readingsOf(await streamsOf(kept)))
    const afterDrop = await streamsOf(kept)
    assert.equal(afterDrop.opened, 1, `the tab left open reopened its stream: ${JSON.stringify(afterDrop)}`)
    assert.equal(afterDrop.failed, 0, `the tab left open lost its stream: ${JSON.stringify(afterDrop)}`)
    await excludeHomeFolder(kept, first.home, 'Archive')
    await choose(kept, 'theme', 'dark')
    await kept.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await choose(kept, 'language', 'ja-JP')
    await kept.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    await kept.getByText(japanese.settings.title, { exact: true }).first().waitFor()

    const file = settingsFile(first.home)
    // The page shows a change at once and writes it after.
    const stored = await storedOnceIt(file, (document) => document.settings?.language === 'ja-JP')
    assert.equal(stored.settings.theme, 'dark')
    assert.equal(stored.settings.language, 'ja-JP')
    assert.ok(JSON.stringify(stored).includes(JSON.stringify(join(first.home, 'Archive'))), JSON.stringify(stored))
    assert.equal(await kept.locator('.qm-toast.error').count(), 0, 'a save of the tab left open failed')
    const streams = await streamsOf(kept)
    assert.equal(streams.opened, 1, JSON.stringify(streams))
    assert.equal(streams.failed, 0, JSON.stringify(streams))
    assert.deepEqual(pageErrors, [])
  })

  it('start again with what was saved, and a save that fails says the settings were not saved', async () => {
    const file = settingsFile(first.home)
    const written = readFileSync(file, 'utf8')
    const excluded = join(first.home, 'Archive')
    await kept.close()
    second = await startApplication({ files: { [relative(first.home, file)]: written } })
    assert.ok(second.url, second.skip)
    await first.stop()

    const page = await openMainPage(browser, second.url, pageErrors)
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP' && document.documentElement.dataset.theme === 'dark')
    await openSettings(page)
    await page.locator('[data-testid="settings-exclusions"]').click()
    const dialog = page.locator('[data-testid="exclusions-dialog"]')
    await dialog.locator('.qm-exclusions-path', { hasText: excluded }).waitFor()
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    const restarted = settingsFile(second.home)
    assert.deepEqual(JSON.parse(readFileSync(restarted, 'utf8')).settings, JSON.parse(written).settings)

    // The settings folder is replaced by a file: no save can reach the settings file now.
    const folder = dirname(restarted)
    rmSync(folder, { recursive: true, force: true })
    writeFileSync(folder, 'not a folder')
    await choose(page, 'theme', 'light')
    const toast = page.locator('.qm-toast.error')
    await toast.waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'browser-tabs-not-saved.png') })
    const shown = await toast.innerText()
    assert.ok(shown.includes(japanese.settings.saveFailed), shown)
    assert.ok(shown.includes(japanese.settings.saveFailedMessage), shown)
    assert.ok(!shown.includes(japanese.errorTitles.operationFailed), shown)
    // The page shows the theme that is stored, not the one it could not keep.
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    assert.equal(
      (await page.locator('[data-testid="theme"]').innerText()).trim(),
      japanese.settings.themes.dark,
    )
    assert.deepEqual(pageErrors, [])
  })
})

describe('settings changed in each of two tabs', { skip: sharedSkip }, () => {
  let browser
  const pageErrors = []
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    try {
      await browser?.close()
    } finally {
      await shared.stop?.()
    }
  })

  it('keep both changes in the file, and each tab shows the other\'s', async () => {
    const [one, two] = [await openMainPage(browser, shared.url, pageErrors), await openMainPage(browser, shared.url, pageErrors)]
    for (const page of [one, two]) await openSettings(page)

    await choose(one, 'theme', 'dark')
    // The other tab follows without being reloaded.
    await two.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    assert.equal((await two.locator('[data-testid="theme"]').innerText()).trim(), 'Dark')

    // The other tab changes another setting: the theme it had read before stays as the first chose.
    await choose(two, 'language', 'ja-JP')
    await one.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    await one.getByText(japanese.settings.title, { exact: true }).first().waitFor()
    const file = settingsFile(shared.home)
    await until(() => JSON.parse(readFileSync(file, 'utf8')).settings.language === 'ja-JP', 'the language did not reach settings.json')
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')).settings, { ...storedSettings, theme: 'dark', language: 'ja-JP' })
    for (const page of [one, two]) {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
      assert.equal(await page.locator('.qm-toast.error').count(), 0)
    }
    assert.deepEqual(pageErrors, [])
  })
})
