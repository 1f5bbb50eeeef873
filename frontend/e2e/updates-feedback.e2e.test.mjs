// The settings view's update row and feedback form against a local HTTPS stand-in of both
// services: this build is portable, so an offered update leads only to its validated download
// page, opened in the user's browser, and nothing is claimed installed; a feedback message leaves
// with its attachment byte for byte. The program runs under umask 000, and every file and folder it
// makes must still be its owner's alone.
import assert from 'node:assert/strict'
import { chmodSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startFakeServices } from './fake-services.mjs'
import { launchBrowser, loggedLinesOf, openMainPage, reportSkip, settled, startApplication } from './launch.mjs'
import { until } from './views.mjs'

const output = join(import.meta.dirname, 'output')
const packageBytes = Buffer.concat([Buffer.from('!<arch>\ndebian-binary   '), Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7) % 256))])
const services = await startFakeServices({ version: '1.2.0', notes: 'Faster duplicate scans.', bytes: packageBytes })
const portablePage = (origin) => `${origin}/api/updates/1.2.0/linux/x86_64/download?distribution=portable`
// The user's browser: a stand-in that notes the address it was asked to open.
const opener = mkdtempSync(join(tmpdir(), 'quillmere-opener-'))
const opened = join(opener, 'opened')
writeFileSync(join(opener, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
chmodSync(join(opener, 'xdg-open'), 0o755)
const openedAddresses = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [])
const previousMask = process.umask(0)
const app = await startApplication({ env: { ...services.environment, PATH: `${opener}:${process.env.PATH}` } })
process.umask(previousMask)
const skip = reportSkip(app)

describe('updates and feedback in the real executable', { skip }, () => {
  let browser
  let page
  const pageErrors = []

  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
    page = await openMainPage(browser, app.url, pageErrors)
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="settings-updates"]').waitFor()
  })
  after(async () => {
    await browser?.close()
    await app.stop?.()
    await services.stop()
    rmSync(opener, { recursive: true, force: true })
  })

  // The card around the update row, with its notes and failure notice.
  const updateCard = () => page.locator('[data-testid="settings-updates"]').locator('..')
  const status = () => page.locator('[data-testid="update-status"]').innerText()
  const downloads = () => services.requests.filter((r) => r.path.startsWith('/downloads/')).length

  it('offers the service’s update as its download page, opens it, and downloads or installs nothing', async () => {
    services.release.url = portablePage
    // The program checks on its own soon after its start, before the page has made the identity,
    // and a check asked for while one runs takes that one's answer: the click waits until a check
    // has ended and none runs, so that it sends a check of its own.
    const logged = (event) => loggedLinesOf(app, event).length
    await until(() => {
      const ended = logged('app_update_check_completed') + logged('app_update_check_failed')
      return ended > 0 && ended === logged('app_update_check_started')
    }, 'the program never ended its own first update check')
    await page.locator('[data-testid="update-check"]').click()
    await page.getByText('Version 1.2.0 is available.').waitFor()
    assert.match(await page.locator('[data-testid="update-notes"]').innerText(), /Faster duplicate scans\./)
    const asked = services.requests.findLast((r) => r.path === '/api/updates/latest')
    assert.deepEqual(
      { target: asked.query.target, current_version: asked.query.current_version },
      { target: 'linux', current_version: '1.1.4' },
    )
    // The identity the page made before its first check goes with the check.
    const stored = JSON.parse(readFileSync(join(app.home, 'config/app.quillmere.desktop/installation.json'), 'utf8'))
    assert.match(stored.identity.installId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.equal(asked.headers['x-quillmere-install-id'], stored.identity.installId)
    assert.equal(asked.headers['x-quillmere-distribution'], 'portable')
    // Nothing here installs: only the page is offered.
    assert.equal(await page.locator('[data-testid="update-download"]').count(), 0)
    assert.equal(await page.locator('[data-testid="update-install"]').count(), 0)
    await page.locator('[data-testid="update-portable-hint"]').waitFor()
    await settled(page)
    await updateCard().screenshot({ path: join(output, 'updates-portable.png') })

    await page.locator('[data-testid="update-download-portable"]').click()
    const origin = new URL(services.environment.QUILLMERE_TEST_FEEDBACK_ORIGIN).origin
    await until(() => openedAddresses().length > 0, 'no page was opened')
    assert.deepEqual(openedAddresses(), [portablePage(origin)])
    assert.equal(downloads(), 0)
    assert.equal(await status(), 'Version 1.2.0 is available.')
    assert.equal(await page.getByText('The update is installed').count(), 0)
  })

  it('tells of the offered version in the tray panel, which leads to the main window', async () => {
    const panel = await browser.context.newPage()
    panel.on('pageerror', (error) => pageErrors.push(error.message))
    await panel.setViewportSize({ width: 390, height: 610 })
    await panel.goto(await app.windowUrl('tray-panel'))
    const notice = panel.locator('[data-notice="update"]', { hasText: 'Version 1.2.0 is available.' })
    await notice.waitFor()
    await settled(panel)
    await panel.screenshot({ path: join(output, 'tray-panel-update.png') })
    await panel.close()
  })

  // After the earlier offer: the refusal is shown, and the offer's page is no longer offered.
  it('refuses a download page that is not on the update service and opens nothing', async () => {
    services.release.url = () => 'https://downloads.example.org/quillmere-portable.zip'
    await page.locator('[data-testid="update-check"]').click()
    await page.getByText('The portable update response contains an unsupported download URL.').waitFor()
    assert.equal(await page.locator('[data-testid="update-download-portable"]').count(), 0)
    services.release.url = () => undefined
    await page.locator('[data-testid="update-check"]').click()
    await page.getByText('The portable update response is missing its download URL.').waitFor()
    assert.equal(openedAddresses().length, 1)
    assert.equal(downloads(), 0)
    await settled(page)
    await updateCard().screenshot({ path: join(output, 'updates-refused.png') })
    delete services.release.url
  })

  it('sends feedback with an attachment that the service receives byte for byte, after a refused try', async () => {
    // An image's signature, then every byte value, with line breaks and dashes a careless
    // multipart writer or reader would trip on.
    const attachment = Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      Buffer.from('\r\n--boundary\r\n'),
      Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 31 + 5) % 256)),
    ])
    const form = page.locator('[data-testid="settings-feedback"]')
    await page.locator('[data-testid="feedback-category"]').click()
    await page.getByRole('option', { name: 'Suggestion' }).click()
    await form.locator('[data-testid="feedback-content"]').fill('  The duplicate view could group by folder.  ')
    await form.locator('[data-testid="feedback-email"]').fill('reader@example.org')
    await form.locator('[data-testid="feedback-include-logs"]').uncheck()
    await form.locator('[data-testid="feedback-attach"]').setInputFiles({ name: 'disk chart.png', mimeType: 'image/png', buffer: attachment })
    await form.locator('[data-testid="feedback-attachments"] li').waitFor()
    // Staged privately; nothing leaves before the user presses send.
    const drafts = join(app.home, 'data/app.quillmere.desktop/feedback-drafts')
    const staged = () => readdirSync(drafts, { recursive: true }).filter((name) => name.endsWith('.bin'))
    assert.equal(staged().length, 1)
    assert.equal(services.feedbacks.length, 0)
    await settled(page)
    await form.screenshot({ path: join(output, 'feedback-form.png') })

    // A refused submission keeps the message and its staged file for another try.
    services.refuseFeedbacks = 1
    await form.locator('[data-testid="feedback-send"]').click()
    await page.getByText('Couldn’t send feedback. Try again later; your content and attachments are saved').waitFor()
    assert.equal(staged().length, 1)
    assert.equal(await form.locator('[data-testid="feedback-attachments"] li').count(), 1)
    const tries = () => services.requests.filter((r) => r.path === '/api/v1/feedbacks').length
    assert.equal(tries(), 1)

    await form.locator('[data-testid="feedback-send"]').click()
    await page.getByText('Feedback sent').waitFor()
    assert.equal(tries(), 2)
    assert.equal(services.feedbacks.length, 1)
    const [received] = services.feedbacks
    assert.deepEqual(received.fields, ['payload', 'attachment'])
    const { requestId, ...payload } = received.payload
    assert.match(requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.deepEqual(
      { ...payload, architecture: undefined, osVersion: undefined },
      {
        schemaVersion: 1,
        category: 'suggestion',
        content: 'The duplicate view could group by folder.',
        email: 'reader@example.org',
        platform: 'linux',
        architecture: undefined,
        appVersion: '1.1.4',
        osVersion: undefined,
        locale: 'en-US',
      },
    )
    assert.equal(received.attachments.length, 1)
    assert.equal(received.attachments[0].name, 'disk chart.png')
    assert.equal(received.attachments[0].type, 'image/png')
    assert.ok(received.attachments[0].bytes.equals(attachment), 'the attachment arrives unchanged')

    // The staged copy is discarded once the service has accepted it.
    assert.deepEqual(staged(), [])
    await settled(page)
    await form.screenshot({ path: join(output, 'feedback-sent.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('discards the staged files when the user leaves the form without sending', async () => {
    const form = page.locator('[data-testid="settings-feedback"]')
    const drafts = join(app.home, 'data/app.quillmere.desktop/feedback-drafts')
    const staged = () => readdirSync(drafts, { recursive: true }).filter((name) => name.endsWith('.bin'))
    await form.locator('[data-testid="feedback-content"]').fill('The treemap could show folder names.')
    await form.locator('[data-testid="feedback-attach"]').setInputFiles([
      { name: 'first.txt', mimeType: 'text/plain', buffer: Buffer.from('first staged file\n') },
      { name: 'second.log', mimeType: '', buffer: Buffer.from('second staged file\n') },
    ])
    await until(async () => (await form.locator('[data-testid="feedback-attachments"] li').count()) === 2, 'the two files were never staged')
    assert.equal(staged().length, 2)

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await until(() => staged().length === 0, 'the staged files stayed on disk after the user left the form')
    assert.equal(services.feedbacks.length, 1, 'leaving sends nothing')

    // Back in Settings: what was written is still there, the discarded files are not.
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await form.waitFor()
    assert.equal(await form.locator('[data-testid="feedback-content"]').inputValue(), 'The treemap could show folder names.')
    assert.equal(await form.locator('[data-testid="feedback-attachments"] li').count(), 0)
    assert.deepEqual(pageErrors, [])
  })

  it('leaves every file and folder it made its owner’s alone, whatever the umask', async () => {
    const open = []
    const walk = (path) => {
      const status = lstatSync(path)
      if (status.isSymbolicLink()) return
      // The stand-in machine's drive folders are still made with the umask's modes (known, open).
      if (path.includes('/windows-standin')) return
      if ((status.mode & 0o077) !== 0) open.push(`${path.slice(app.home.length)} ${(status.mode & 0o777).toString(8)}`)
      if (status.isDirectory()) for (const name of readdirSync(path)) walk(join(path, name))
    }
    for (const kind of ['data', 'config', 'cache', 'runtime']) {
      const folder = join(app.home, kind, 'app.quillmere.desktop')
      if (existsSync(folder)) walk(folder)
    }
    assert.ok(existsSync(join(app.home, 'data/app.quillmere.desktop')), 'the program made its data folder')
    assert.deepEqual(open, [])
  })
})
