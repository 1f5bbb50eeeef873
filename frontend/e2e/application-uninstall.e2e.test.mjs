// The uninstall view over the stand-in Windows machine, in the real executable started as the
// Windows platform: it lists the inventory world's applications with their exact texts, searches,
// sorts, filters, shows the system items on request and opens a detail panel, in light and dark. A
// per-user entry whose uninstaller is gone has its registration removed from the detail panel after
// a confirmation, and a rescan no longer finds it. "Open Windows Settings" says the machine has no
// such page while nothing handles it, hands the page to the machine's shell once something does,
// and when the shell cannot open it the page says where to find it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { loggedLinesOf, openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { chooseLanguage, until } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const fixtures = join(import.meta.dirname, 'fixtures')
const app = await startOnStandinMachine([
  'inventory_machine.json',
  join(fixtures, 'uninstall_processes.json'),
  join(fixtures, 'uninstall_records.json'),
])
const skip = reportSkip(app)
const worldTool =
  process.env.QUILLMERE_STANDIN_WORLD ?? join(resolve(import.meta.dirname, '../..'), 'build/debug/tools/standin_world/standin_world')
// Synchronous, so bounded: a tool that hangs would stall the whole file where no test timeout fires.
const worldCommand = (...args) => execFileSync(worldTool, args, { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS })
// What the machine's shell was asked to open so far.
const openedByShell = () => JSON.parse(worldCommand('dump', app.machine)).shell?.opened ?? []

// Every application of the world but the Windows component, by name in natural order.
const LISTED = [
  '7-Zip 24.08 (x64)', '7zip', 'Adatum Backup', 'broken', 'Contoso Editor', 'Contoso Notes (registered)',
  'Fabrikam Tool 2.3', 'Git', 'JetBrainsMono', 'jq', 'Litware Suite', 'Margie Travel', 'No Command App', 'Northwind Notes',
  'Old Timer', 'Orphaned Runtime', 'Proseware Reader', 'Puzzle Box', 'Quiet Only Tool', 'Racer', 'ripgrep',
  'scoop', 'Space Game', 'Tailspin Toys', 'Woodgrove Bank Client',
]

describe('the uninstall catalog in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light' })

  const names = async () => (await page.locator('.qm-au-name').allInnerTexts()).map((n) => n.trim())
  // The interface in `language`, back on this view.
  const speak = async (language) => {
    await chooseLanguage(page, language)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
  }
  const row = (name) => page.locator(`.qm-au-candidate[data-application="${name}"]`)
  const texts = async (locator) => (await locator.allInnerTexts()).map((n) => n.trim())
  // Screenshots of the page as it stands in both themes; the page is left light.
  const lightAndDark = async (name) => {
    await settled(page)
    await page.screenshot({ path: join(output, `${name}.png`) })
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await settled(page)
    await page.screenshot({ path: join(output, `${name}-dark.png`) })
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  }

  it('lists every installed application with its size, source, removal and status', async () => {
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('.qm-view[data-view="application-uninstall"]').waitFor()
    assert.equal((await page.locator('[data-testid="uninstall-scan"]').innerText()).trim(), 'Start Scan')
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()

    assert.deepEqual(await names(), LISTED)
    assert.equal((await page.locator('[data-testid="uninstall-scan"]').innerText()).trim(), 'Scan Again')
    const summary = await texts(page.locator('[data-testid="uninstall-summary"] > span'))
    assert.equal(summary[0], '25 apps')
    assert.equal(summary.at(-1), '1 system item hidden')

    const editor = row('Contoso Editor')
    assert.equal((await editor.locator('.qm-au-muted').first().innerText()).trim(), 'Contoso Ltd. · 4.2.0')
    assert.deepEqual(await texts(editor.locator('.qm-au-marks .qm-badge')), ['Registry', 'Windows Installer', 'winget', 'Through Windows Installer'])
    assert.equal((await editor.locator('[data-testid="uninstall-status"]').innerText()).trim(), 'Ready')
    assert.match(await editor.locator('.qm-au-col-status').innerText(), /Needs administrator rights/)
    assert.equal((await editor.locator('[data-testid="uninstall-size"]').innerText()).trim(), '50.0 MB')
    assert.match(await editor.locator('.qm-au-col-date').innerText(), /2024/)

    assert.equal(await row('Tailspin Toys').getAttribute('data-status'), 'closeApp')
    assert.equal((await row('Tailspin Toys').locator('[data-testid="uninstall-status"]').innerText()).trim(), 'Close app')
    assert.deepEqual(await texts(row('Fabrikam Tool 2.3').locator('.qm-au-marks .qm-badge')), ['Registry', "The app's own uninstaller"])
    assert.deepEqual(await texts(row('No Command App').locator('.qm-au-marks .qm-badge')), ['Registry', 'Cannot be removed here'])
    assert.equal((await row('No Command App').locator('[data-testid="uninstall-status"]').innerText()).trim(), 'View only')
    assert.equal((await row('No Command App').locator('[data-testid="uninstall-size"]').innerText()).trim(), '—')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-list.png') })
  })

  it('searches, sorts and filters the list', async () => {
    await page.locator('[data-testid="uninstall-search"]').fill('CONTOSO')
    assert.deepEqual(await names(), ['Contoso Editor', 'Contoso Notes (registered)'])
    await page.locator('[data-testid="uninstall-search"]').fill('')

    await page.locator('.qm-au-sort[data-sort="size"]').click()
    assert.deepEqual((await names()).slice(0, 3), ['Contoso Editor', 'Fabrikam Tool 2.3', 'Space Game'])
    assert.equal(await page.locator('.qm-au-sort[data-sort="size"]').getAttribute('aria-sort'), 'descending')
    await page.locator('.qm-au-sort[data-sort="name"]').click()
    assert.deepEqual(await names(), LISTED)

    await page.locator('.qm-chip[data-filter="running"]').click()
    assert.deepEqual(await names(), ['Tailspin Toys'])
    await page.locator('.qm-chip[data-filter="unavailable"]').click()
    assert.ok((await names()).includes('No Command App'))
    assert.ok(!(await names()).includes('Git'))
    await page.locator('.qm-chip[data-filter="all"]').click()

    await page.locator('[data-testid="uninstall-source"]').selectOption('scoop')
    assert.deepEqual(await names(), ['broken', 'jq', 'ripgrep', 'scoop'])
    await page.locator('[data-testid="uninstall-source"]').selectOption('all')

    await page.locator('[data-testid="uninstall-show-system"]').check()
    assert.ok((await names()).includes('Photos'))
    assert.deepEqual(await texts(row('Photos').locator('[data-mark="system"]')), ['Windows component'])
    await page.locator('[data-testid="uninstall-show-system"]').uncheck()
    assert.ok(!(await names()).includes('Photos'))
  })

  it('opens the detail panel of an application, in light and dark', async () => {
    await row('Contoso Editor').click()
    const details = page.locator('[data-testid="uninstall-details"]')
    await details.waitFor()
    const entries = Object.fromEntries(
      await details.locator(':scope > div').evaluateAll((rows) =>
        rows.map((r) => [r.querySelector('dt').textContent.trim(), r.querySelector('dd').textContent.replace(/\s+/g, ' ').trim()]),
      ),
    )
    assert.equal(entries.Identifier, '{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}')
    assert.equal(entries['How it is removed'], 'Through Windows Installer · runs without a window')
    assert.equal(entries.Uninstaller, '50.0 MB · Always removed')
    await lightAndDark('application-uninstall-details')
    assert.deepEqual(pageErrors, [])
  })

  it('removes the entry of an application whose uninstaller is gone, after a confirmation', async () => {
    // Known only to Scoop: there is no registration to delete, so nothing is offered.
    await row('jq').click()
    await page.locator('[data-testid="uninstall-details"]').waitFor()
    assert.equal(await page.locator('[data-testid="record-removal"]').count(), 0)

    const stale = row('Margie Travel')
    assert.equal(await stale.getAttribute('data-status'), 'viewOnly')
    await stale.click()
    const panel = page.locator('[data-testid="record-removal"]')
    await panel.waitFor()
    assert.equal(await page.locator('[data-testid="record-removal"]').count(), 1)
    await panel.locator('[data-testid="record-remove"]').click()
    assert.equal(await panel.getAttribute('data-state'), 'confirming')
    assert.deepEqual(await texts(panel.locator('.qm-au-record-text > *')), [
      'Remove this app entry?',
      'Only the app entry will be removed. Your files and data will be kept',
    ])
    await lightAndDark('application-uninstall-record-confirm')

    await panel.locator('[data-testid="record-confirm"]').click()
    const notice = page.locator('[data-testid="record-removed"]')
    await notice.waitFor()
    assert.equal((await notice.locator('strong').innerText()).trim(), 'App entry removed')
    assert.equal((await notice.locator('[data-testid="record-removed-name"]').innerText()).trim(), 'Margie Travel')
    assert.deepEqual(await names(), LISTED.filter((name) => name !== 'Margie Travel'))
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-record-removed.png') })

    // The registration itself is gone, not only the row: a fresh scan does not find it again.
    await page.locator('[data-testid="uninstall-scan"]').click()
    await notice.waitFor({ state: 'detached' })
    await page.locator('[data-testid="uninstall-scan"]:not([disabled])').waitFor()
    assert.deepEqual(await names(), LISTED.filter((name) => name !== 'Margie Travel'))
    assert.deepEqual(pageErrors, [])
  })

  // The stand-in machine has nothing that shows the settings page until a handler is installed:
  // the page says so in the user's language and nothing is recorded as opened. With a handler the
  // page goes to the shell; a shell that then fails has the page say where to find the settings.
  it('says, in English and in Japanese, that this machine has no Windows Settings, then opens them once it has', async () => {
    const open = page.locator('[data-testid="windows-settings-open"]')
    const failed = page.locator('[data-testid="windows-settings-failed"]')
    const unavailable = {
      'en-US': ['Open Windows Settings', 'Windows Settings not available', 'This computer has no Windows Settings app to show installed apps in, so nothing was opened.'],
      'ja-JP': ['Windows の設定を開く', 'Windows の設定を利用できません', 'このコンピューターにはインストール済みアプリを表示する Windows の設定アプリがないため、何も開いていません。'],
    }
    try {
      for (const [language, [button, title, message]] of Object.entries(unavailable)) {
        await speak(language)
        assert.equal((await open.innerText()).trim(), button)
        await open.click()
        const toast = page.locator('.qm-toast.error')
        await toast.waitFor()
        assert.equal((await toast.locator('.qm-toast-title').innerText()).trim(), title)
        assert.equal((await toast.locator('.qm-toast-text').innerText()).trim(), message)
        assert.equal(await failed.count(), 0)
        await settled(page)
        await page.screenshot({ path: join(output, `application-uninstall-settings-unavailable-${language}.png`) })
        await toast.locator('.qm-toast-close').click()
        await toast.waitFor({ state: 'detached' })
      }
    } finally {
      await speak('en-US')
    }
    assert.deepEqual(openedByShell(), [])
    // The refusal is written down where the machine's error is kept: the program's log.
    await until(() => loggedLinesOf(app, 'windows_installed_apps_open_failed').length >= 2, 'the refusals were not logged')
    assert.equal(loggedLinesOf(app, 'windows_installed_apps_open_failed').length, 2)

    // A machine that handles settings pages opens it.
    worldCommand('import', app.machine, join(fixtures, 'shell_settings_handler.json'))
    await open.click()
    await until(() => openedByShell().length > 0, 'the shell opened nothing')
    assert.deepEqual(openedByShell(), ['ms-settings:appsfeatures'])
    assert.equal(await failed.count(), 0)

    // From now on the shell is refused the page.
    worldCommand('import', app.machine, join(fixtures, 'shell_open_failure.json'))
    await open.click()
    await failed.waitFor()
    assert.equal((await failed.innerText()).trim(), 'Could not open Windows app settings. Open Settings → Apps from the Start menu')
    assert.deepEqual(openedByShell(), ['ms-settings:appsfeatures'])
    await lightAndDark('application-uninstall-settings-failed')
    assert.deepEqual(pageErrors, [])
  })

  // At 1280 px the header's four actions sit on one line, each on a line of its own text; its
  // search field and source filter are drawn on the theme's surface; no row shows an internal id.
  it('keeps the header on one line at 1280 px in English and Japanese, in the theme, without internal ids', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    const header = () =>
      page.locator('.qm-au-actions .qm-button').evaluateAll((buttons) =>
        buttons.map((button) => {
          const box = button.getBoundingClientRect()
          const style = getComputedStyle(button)
          const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.5
          const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + parseFloat(style.borderTopWidth) * 2
          return { text: button.textContent.trim(), top: Math.round(box.top), lines: Math.round((box.height - padding) / line) }
        }),
      )
    try {
      for (const language of ['en-US', 'ja-JP']) {
        await speak(language)
        const buttons = await header()
        assert.equal(buttons.length, 4, JSON.stringify(buttons))
        assert.equal(new Set(buttons.map((b) => b.top)).size, 1, `${language}: ${JSON.stringify(buttons)}`)
        assert.deepEqual(buttons.filter((b) => b.lines > 1), [], language)
        await settled(page)
        await page.locator('.qm-au-header').screenshot({ path: join(output, `application-uninstall-header-${language}.png`) })
      }
      for (const theme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: theme })
        await page.waitForFunction((wanted) => document.documentElement.dataset.theme === wanted, theme)
        const drawn = await page.locator('[data-testid="uninstall-search"], [data-testid="uninstall-source"]').evaluateAll((fields) => {
          const surface = getComputedStyle(document.body).getPropertyValue('--qm-surface').trim()
          const probe = document.createElement('div')
          probe.style.background = surface
          document.body.append(probe)
          const expected = getComputedStyle(probe).backgroundColor
          probe.remove()
          return fields.map((field) => ({ background: getComputedStyle(field).backgroundColor, color: getComputedStyle(field).color, expected, text: getComputedStyle(document.body).color }))
        })
        for (const field of drawn) assert.deepEqual([field.background, field.color], [field.expected, field.text], theme)
      }
      await page.emulateMedia({ colorScheme: 'dark' })
      await settled(page)
      await page.locator('.qm-au-tools').screenshot({ path: join(output, 'application-uninstall-tools-dark.png') })
      await page.emulateMedia({ colorScheme: 'light' })
      // A Scoop entry without publisher or version shows no internal id ("current-user:broken").
      const shown = await page.locator('[data-testid="uninstall-list"]').innerText()
      assert.doesNotMatch(shown, /current-user:|local-machine:/)
      assert.equal(await row('broken').locator('[data-testid="uninstall-row-origin"]').count(), 0)
      assert.equal((await row('ripgrep').locator('[data-testid="uninstall-row-origin"]').innerText()).trim(), '14.1.0')
    } finally {
      await speak('en-US')
    }
    assert.deepEqual(pageErrors, [])
  })
})
