import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, readdirSync, statfsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, loggedLinesOf, reportSkip, settled, startApplication, watchPolicyViolations } from './launch.mjs'
import { until } from './views.mjs'

const output = join(import.meta.dirname, 'output')
// The shared disk fills and empties while other tests write: the program's reading is held
// between the volume as it was before the program started and as it is once the page was read.
const volumeAtStart = systemVolume()
const app = await startApplication()
const skip = reportSkip(app)

/** The stored document `name` below the application's configuration folder, parsed, or null. */
function storedDocument(name) {
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name)
      if (entry.isDirectory()) {
        const found = walk(path)
        if (found) return found
      } else if (entry.name === name) return path
    }
    return null
  }
  const path = walk(join(app.home, 'config'))
  return path ? JSON.parse(readFileSync(path, 'utf8')) : null
}

/** A byte count as the pages write it (binary units, three figures). */
function pageSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let unit = 0
  let value = bytes
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return `${value.toFixed(unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2)} ${units[unit]}`
}

/** The system volume as the file system gives it: its size, and the used share as df counts it. */
function systemVolume() {
  const figures = statfsSync('/')
  const used = figures.blocks - figures.bfree
  return { size: pageSize(figures.blocks * figures.bsize), usedPercent: (used / (used + figures.bavail)) * 100 }
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

/**
 * The memory tab's application percents are shares of what the listed applications hold together,
 * and the panel says so (beside the machine's own "Memory usage", a bare "37%" read as a share of
 * the machine): the list names the base, each percent names it too, and the percents add up to a
 * whole, give or take the rounding of each row.
 */
async function expectSharesOfListedApps(panel, labels) {
  await panel.locator('[data-share-basis]', { hasText: labels.monitoring.shareBasis }).waitFor()
  const shares = await panel
    .locator('[data-application] [data-share]')
    .evaluateAll((cells) => cells.map((cell) => ({ text: cell.textContent.trim(), title: cell.getAttribute('title') })))
  assert.ok(shares.length > 0)
  let sum = 0
  for (const { text, title } of shares) {
    assert.match(text, /^\d+%$/)
    const percent = Number(text.slice(0, -1))
    assert.equal(title, labels.monitoring.appShare.replace('{percent}', String(percent)))
    sum += percent
  }
  assert.ok(Math.abs(sum - 100) <= shares.length / 2, `the listed shares add up to ${sum}%`)
}

describe('tray panel and memory-release settings in the real executable', { skip }, () => {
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

  async function openPage(url, size) {
    const page = await browser.context.newPage()
    page.on('pageerror', (error) => pageErrors.push(error.message))
    await page.setViewportSize(size)
    const violations = await watchPolicyViolations(page)
    await page.goto(url)
    page.violations = violations
    return page
  }

  const loggedLines = (text) => loggedLinesOf(app, text)

  // First, while nothing has asked the panel to open: its page, opened from the address the
  // program printed, is all there is of the panel in a browser.
  it('lists the top applications on the panel opened from its printed address', async () => {
    const panel = await openPage(await app.windowUrl('tray-panel'), { width: 390, height: 610 })
    await panel.locator('.qm-tray-card[data-metric="memory"] .qm-tray-value', { hasText: /^\d+%$/ }).waitFor()
    await panel.locator('[data-tab="memory"]').click()
    // The machine's processes are what they are: the list is loaded when it shows rows or says
    // there are none.
    const labelsEn = JSON.parse(readFileSync(join(import.meta.dirname, '../../catalog/labels/en-US.json'), 'utf8'))
    await panel.locator(`[data-application], p.qm-tray-muted:text-is("${labelsEn.monitoring.noApps}")`).first().waitFor()
    assert.equal(await panel.getByText(labelsEn.monitoring.readingApps).count(), 0)
    // The panel keeps the tab it shows for its next opening: the cases below start on the overview.
    const selected = panel.waitForResponse((response) => response.url().endsWith('/ipc/resident_select_metric'))
    await panel.locator('[data-tab="overview"]').click()
    assert.equal((await selected).status(), 200)
    await panel.close()
  })

  it('opens the panel and the memory-release settings from the main window\'s settings', async () => {
    const main = await openPage(app.url, { width: 1280, height: 800 })
    await main.locator('button.qm-nav-row[data-view="settings"]').click()
    const access = main.locator('[data-testid="status-display-panel-access"]')
    await access.waitFor()
    const before = loggedLines('resident_panel_open_requested').length
    await access.locator('[data-action="open-panel"]').click()
    await until(() => loggedLines('resident_panel_open_requested').length > before, 'the panel was never asked to open')
    const panel = await openPage(await app.windowUrl('tray-panel'), { width: 390, height: 610 })
    await panel.locator('.qm-tray-card[data-metric="memory"] .qm-tray-value', { hasText: /^\d+%$/ }).waitFor()
    // The processor's one-minute trend is drawn once it has a few points.
    const trend = panel.locator('.qm-tray-card[data-metric="cpu"] [data-trend] polyline[data-series="primary"]')
    await trend.waitFor()
    await panel.waitForFunction(
      () => (document.querySelector('.qm-tray-card[data-metric="cpu"] [data-trend] polyline')?.getAttribute('points') ?? '').split(' ').length >= 2,
    )
    // The line scrolls with the page's frames: its right edge, the playhead, moves on and stays at
    // least the processor's sampling interval and 250 ms behind the monitor's clock.
    const cpuLine = panel.locator('.qm-tray-card[data-metric="cpu"] [data-trend]')
    const shown = await cpuLine.getAttribute('data-playhead')
    assert.match(shown ?? '', /^\d+(\.\d+)?$/)
    const seen = Number(shown)
    await panel.waitForFunction(
      (before) => Number(document.querySelector('.qm-tray-card[data-metric="cpu"] [data-trend]')?.dataset.playhead) > before,
      seen,
    )
    const { playhead, now } = await panel.evaluate(() => ({
      playhead: Number(document.querySelector('.qm-tray-card[data-metric="cpu"] [data-trend]')?.dataset.playhead),
      now: Date.now(),
    }))
    assert.ok(now - playhead >= 1_250, `the playhead is ${now - playhead} ms behind the clock`)

    await access.locator('[data-action="open-release-settings"]').click()
    const settings = await openPage(await app.windowUrl('memory-settings'), { width: 520, height: 540 })
    await settings.locator('[data-field="automatic"]').waitFor()
    await Promise.all([panel.close(), settings.close(), main.close()])
  })

  it('shows live readings, releases memory and edits the release preferences', async () => {
    const panel = await openPage(await app.windowUrl('tray-panel'), { width: 390, height: 610 })
    const memoryCard = panel.locator('.qm-tray-card[data-metric="memory"]')
    await memoryCard.locator('.qm-tray-value', { hasText: /^\d+%$/ }).waitFor()
    await panel.locator('.qm-tray-card[data-metric="cpu"] .qm-tray-value', { hasText: /^\d+%$/ }).waitFor()
    assert.deepEqual(
      await panel.locator('.qm-tray-card[data-metric]').evaluateAll((cards) => cards.map((card) => card.dataset.metric)),
      ['cpu', 'memory', 'disk', 'network'],
    )
    // The disk shows the volume's size, not what is used and available added up, and its share
    // as df gives it, somewhere between the two readings (shown whole, so within a point of them).
    const diskCard = panel.locator('.qm-tray-card[data-metric="disk"]')
    const labelsEn = JSON.parse(readFileSync(join(import.meta.dirname, '../../catalog/labels/en-US.json'), 'utf8'))
    await diskCard.locator('[data-volume]').waitFor()
    assert.match(
      (await diskCard.locator('[data-volume]').innerText()).trim(),
      new RegExp(`^${escaped(labelsEn.systemStatus.systemDisk)} · \\S+ \\S+ free of ${escaped(volumeAtStart.size)}$`),
    )
    const shownPercent = Number((await diskCard.locator('.qm-tray-value').innerText()).trim().replace('%', ''))
    const volumeNow = systemVolume()
    const [low, high] = [volumeAtStart.usedPercent, volumeNow.usedPercent].sort((a, b) => a - b)
    assert.ok(
      shownPercent >= low - 1 && shownPercent <= high + 1,
      `disk ${shownPercent}% outside df's ${volumeAtStart.usedPercent}% before the start and ${volumeNow.usedPercent}% after reading it`,
    )
    await settled(panel)
    await panel.screenshot({ path: join(output, 'tray-panel-light.png') })
    await panel.emulateMedia({ colorScheme: 'dark' })
    await settled(panel)
    await panel.screenshot({ path: join(output, 'tray-panel-dark.png') })
    await panel.emulateMedia({ colorScheme: 'light' })

    await panel.locator('[data-tab="memory"]').click()
    await panel.locator('[data-application]').first().waitFor()
    await expectSharesOfListedApps(panel, labelsEn)
    // Each listed program shows its icon; "Open location" asks the file manager to show the
    // program file the reading listed (this machine has no file manager to answer).
    await panel.locator('img.qm-tray-app-icon').first().waitFor()
    const revealsBefore = loggedLines('file_manager_reveal_requested').length
    await panel.locator('[data-application] button.qm-tray-app').first().click()
    await panel.locator('[data-action="open-location"]').click()
    await until(() => loggedLines('file_manager_reveal_requested').length > revealsBefore, 'the program file was never revealed')
    assert.match(loggedLines('file_manager_reveal_requested').at(-1), /file_manager_reveal_requested path=\//)

    // This system cannot release memory: the panel says so before the button is pressed, and the
    // button cannot be pressed.
    await panel.locator('[data-release-message]', { hasText: 'Memory release is unavailable on this system' }).waitFor()
    assert.equal((await panel.locator('[data-action="release"]').innerText()).trim(), 'Unavailable')
    assert.equal(await panel.locator('[data-action="release"]').isDisabled(), true)
    assert.equal((await panel.locator('[data-auto]').innerText()).trim(), 'Auto release: off')
    await panel.screenshot({ path: join(output, 'tray-panel-memory.png') })

    await panel.locator('[data-action="release-settings"]').click()
    const settings = await openPage(await app.windowUrl('memory-settings'), { width: 520, height: 540 })
    const automatic = settings.locator('[data-field="automatic"]')
    await automatic.waitFor()
    assert.equal(await settings.locator('[data-field="interval"]').isDisabled(), true)
    await automatic.check()
    await settings.locator('[data-field="interval"]').selectOption('30')
    await settings.locator('[data-field="threshold"]').selectOption('0')
    await settings.locator('[data-action="add"]').click()
    await settings.locator('[data-candidate]').first().waitFor()
    // A search that matches nothing says so, rather than claiming nothing runs.
    await settings.locator('input[type="search"]').fill('no-such-program-here')
    await settings.locator('[data-no-matches]', { hasText: 'No application matches “no-such-program-here”' }).waitFor()
    await settings.locator('input[type="search"]').fill('')
    await settings.locator('[data-candidate] input').first().check()
    await settings.locator('[data-action="add-selected"]').click()
    assert.equal(await settings.locator('[data-exclusion]').count(), 1)
    assert.equal((await settings.locator('[data-excluded-count]').innerText()).trim(), '1 app')
    await settings.screenshot({ path: join(output, 'memory-settings.png') })
    // Saving closes the window; opened again, it is a new window with an address of its own.
    const closedSettings = await app.windowUrl('memory-settings')
    await settings.locator('[data-action="save"]').click()

    // The panel follows the saved preferences through their event.
    await panel.locator('[data-auto]', { hasText: 'Auto release: on' }).waitFor()
    assert.match(await panel.locator('[data-auto]').getAttribute('title'), /^Release every 30 minutes, regardless of memory usage/)
    const stored = storedDocument('memory-release.json')
    assert.equal(stored.preferences.revision, 1)
    assert.equal(stored.preferences.automatic, true)
    assert.equal(stored.preferences.intervalMinutes, 30)
    assert.equal(stored.preferences.thresholdPercent, 0)
    assert.equal(stored.preferences.exclusions.length, 1)
    assert.match(stored.preferences.exclusions[0].path, /^\//)

    assert.deepEqual(await panel.violations(), [])

    // The page takes the language chosen in the main window.
    const main = await openPage(app.url, { width: 1280, height: 800 })
    await main.locator('button.qm-nav-row[data-view="settings"]').click()
    await main.locator('[data-testid="language"]').click()
    await main.locator('[role="option"][data-value="ja-JP"]').click()
    await main.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    // The main window shows its new language before the choice is stored; the other windows read
    // the stored one, so they are asked only once it is there.
    await until(() => storedDocument('settings.json')?.settings?.language === 'ja-JP', 'the language choice was never stored')
    const labelsJa = JSON.parse(readFileSync(join(import.meta.dirname, '../../catalog/labels/ja-JP.json'), 'utf8'))
    const japanese = labelsJa.memoryRelease
    // The panel, open all along, takes the new language when it next gains the focus.
    await panel.evaluate(() => window.dispatchEvent(new Event('focus')))
    await panel.locator('h1', { hasText: labelsJa.monitoring.panelTitle }).waitFor()
    await panel.locator('[data-release-message]', { hasText: labelsJa.monitoring.releaseUnsupported }).waitFor()
    assert.equal((await panel.locator('[data-action="release"]').innerText()).trim(), labelsJa.monitoring.buttonUnavailable)
    await panel.locator('[data-tab="overview"]').click()
    const spaceJa = escaped(labelsJa.monitoring.diskSpace)
      .replace(escaped('{available}'), '\\S+ \\S+')
      .replace(escaped('{total}'), escaped(volumeAtStart.size))
    await panel
      .locator('.qm-tray-card[data-metric="disk"] [data-volume]', {
        hasText: new RegExp(`^${escaped(labelsJa.systemStatus.systemDisk)} · ${spaceJa}$`),
      })
      .waitFor()
    await panel.locator('[data-tab="memory"]').click()
    await expectSharesOfListedApps(panel, labelsJa)
    // What the reveal above came to is said in the language shown now.
    const outcome = panel.locator('.qm-tray-memory p[role="status"]')
    if (await outcome.count()) {
      assert.ok(
        ['revealFailed', 'quitRequested', 'quitUnavailable', 'quitUnsupported', 'quitFailed']
          .map((key) => labelsJa.monitoring[key])
          .includes((await outcome.innerText()).trim()),
      )
    }
    await settled(panel)
    await panel.screenshot({ path: join(output, 'tray-panel-memory-ja-JP.png') })
    await panel.locator('[data-action="release-settings"]').click()
    const translated = await openPage(await app.windowUrl('memory-settings', closedSettings), { width: 520, height: 540 })
    await translated.locator('h1', { hasText: japanese.title }).waitFor()
    await translated.getByText(japanese.automaticHint).waitFor()
    await settled(translated)
    await translated.screenshot({ path: join(output, 'memory-settings-ja-JP.png') })
    assert.deepEqual(pageErrors, [])
  })
})
