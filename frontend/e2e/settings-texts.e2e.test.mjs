// What a user reads in Settings, the update notes, the navigation and the assistant, in English
// and in Japanese, in the real executable against a local HTTPS stand-in of the maker's services:
// the official assistant tells the service the system's real version in a request the service
// can verify, an answer whose stream ends without saying it is complete is shown as cut short,
// release notes written in Markdown read as formatted text (never as markup), and the panel and
// the memory-release settings open as tabs of the running program.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { release, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { startFakeServices } from './fake-services.mjs'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { until } from './views.mjs'

const output = join(import.meta.dirname, 'output')
const labels = (language) => JSON.parse(readFileSync(resolve(import.meta.dirname, '../../catalog/labels', `${language}.json`), 'utf8'))
const LANGUAGES = ['en-US', 'ja-JP']

const notes = [
  '## Highlights',
  '- **Faster** duplicate scans',
  '- <img src=x onerror="document.title=\'pwned\'"> stays text',
  '',
  'See `quillmere --help`.',
].join('\n')
const services = await startFakeServices({
  version: '1.2.0',
  notes,
  bytes: Buffer.from('package'),
  url: (origin) => `${origin}/api/updates/1.2.0/linux/x86_64/download?distribution=portable`,
})
const chunk = (content, finish = null) => ({ choices: [{ delta: content ? { content } : {}, finish_reason: finish }] })
const complete = [chunk('The pip cache holds '), chunk('downloaded wheels.'), chunk(null, 'stop'), '[DONE]']
// The same text, but the stream ends with its marker alone: nothing said the answer was finished.
const cutShort = [chunk('The pip cache holds '), chunk('downloaded wheels.'), '[DONE]']
// Two copies of one file, in the folder the duplicate finder is set to search.
const tree = mkdtempSync(join(tmpdir(), 'quillmere-texts-'))
mkdirSync(join(tree, 'old'))
for (const path of [join(tree, 'report.bin'), join(tree, 'old', 'report.bin')]) writeFileSync(path, Buffer.alloc(512 * 1024, 7))
const settings = {
  settings: { language: 'en-US', theme: 'light', largeFileMinimumBytes: 100 * 1024 * 1024, duplicateFileMinimumBytes: 200 * 1024, duplicateKeeperRule: 'newestModified' },
  storageScopePreferences: {
    schemaVersion: 3,
    selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': [tree] },
    recentFolders: [],
    duplicateFileProtectedPaths: [],
  },
}

const app = await startApplication({
  files: {
    '.cache/pip/http/wheel-1.bin': Buffer.alloc(3 * 1024 * 1024, 1),
    'config/app.quillmere.desktop/settings.json': JSON.stringify(settings),
  },
  env: services.environment,
})
const skip = reportSkip(app)

describe('settings, update notes, navigation and the assistant as a user reads them', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), cleanup: () => {
      rmSync(tree, { recursive: true, force: true })
      void services.stop()
    },
  })

  async function chooseLanguage(language) {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator(`[role="option"][data-value="${language}"]`).click()
    await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
  }

  for (const language of LANGUAGES) {
    const text = labels(language)

    it(`${language}: the update check names the portable build and shows its notes as formatted text`, async () => {
      await page.setViewportSize({ width: 1280, height: 800 })
      await chooseLanguage(language)
      const check = page.locator('[data-testid="update-check"]')
      assert.equal((await check.innerText()).trim(), text.updates.check)
      if (language === 'en-US') assert.equal((await check.innerText()).trim(), 'Check for Updates')
      await check.click()
      const shown = page.locator('[data-testid="update-notes"]')
      await shown.waitFor()
      assert.equal((await shown.locator('h3').innerText()).trim(), text.updates.whatsNew)
      assert.equal((await shown.locator('h4').innerText()).trim(), 'Highlights')
      assert.equal(await shown.locator('li').count(), 2)
      assert.equal((await shown.locator('strong').innerText()).trim(), 'Faster')
      assert.equal((await shown.locator('code').innerText()).trim(), 'quillmere --help')
      const read = await shown.innerText()
      assert.doesNotMatch(read, /\*\*|##|`/)
      // Markup in the notes stays text: no element made of it, no script run.
      assert.match(read, /<img src=x/)
      assert.equal(await shown.locator('img').count(), 0)
      assert.notEqual(await page.title(), 'pwned')
      const asked = services.requests.findLast((r) => r.path === '/api/updates/latest')
      assert.equal(asked.query.bundle_type, 'portable')
      await settled(page)
      await page.locator('[data-testid="settings-updates"]').locator('..').screenshot({ path: join(output, `settings-update-notes-${language}.png`) })
    })

    it(`${language}: every navigation entry reads on one line`, async () => {
      const rows = await page.locator('.qm-sidebar .qm-nav-label').evaluateAll((all) =>
        all.map((label) => {
          const style = getComputedStyle(label)
          return { text: label.textContent.trim(), height: label.getBoundingClientRect().height, line: parseFloat(style.lineHeight) }
        }),
      )
      assert.ok(rows.length >= 8, `${rows.length} entries`)
      const wrapped = rows.filter((row) => row.height > row.line * 1.5).map((row) => row.text)
      assert.deepEqual(wrapped, [])
      await page.locator('.qm-sidebar').screenshot({ path: join(output, `sidebar-${language}.png`) })
    })

    it(`${language}: Settings opens the panel and the memory-release settings as tabs of the program`, async () => {
      await page.locator('button.qm-nav-row[data-view="settings"]').click()
      const access = page.locator('[data-testid="status-display-panel-access"]')
      await access.waitFor()
      for (const [action, path, ready] of [
        ['open-panel', '/tray-panel.html', '.qm-tray-card[data-metric="memory"]'],
        ['open-release-settings', '/memory-settings.html', '[data-field="automatic"]'],
      ]) {
        const opened = page.context().waitForEvent('page')
        await access.locator(`[data-action="${action}"]`).click()
        const tab = await opened
        await tab.waitForURL((url) => url.pathname === path)
        // The page is served and its own token let it in: it shows the window's content.
        await tab.locator(ready).waitFor()
        assert.equal(new URL(tab.url()).hash, '')
        await settled(tab)
        await tab.screenshot({ path: join(output, `settings-opened-${action}-${language}.png`) })
        await tab.close()
      }
    })

    it(`${language}: the duplicate finder offers "${text.duplicateFiles.smartSelect}"`, async () => {
      await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
      await page.locator('[data-testid="duplicate-scan"]').click()
      const smart = page.locator('[data-testid="duplicate-smart-select"]')
      await smart.waitFor()
      assert.equal((await smart.innerText()).trim(), text.duplicateFiles.smartSelect)
      if (language === 'en-US') assert.equal((await smart.innerText()).trim(), 'Smart select')
    })

    it(`${language}: the official assistant reports the real system, and an answer without its end is shown as cut short`, async () => {
      services.aiEvents = complete
      const before = services.requests.length
      await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
      await page.locator('[data-testid="cleanup-scan"]').click()
      await page.locator('[data-testid="cleanup-results"]').waitFor()
      await page.locator('[data-testid="cleanup-explain-app.pip-cache"]').click()
      const panel = page.locator('[data-testid="ai-panel"]')
      await panel.waitFor()
      // The first time the official service is chosen, with consent; later it is the setting.
      const finished = page.locator('[data-testid="ai-panel"][data-status="completed"], [data-testid="ai-panel"][data-status="failed"]')
      await page.locator('[data-testid="ai-not-configured"]').or(finished).first().waitFor()
      if (await page.locator('[data-testid="ai-not-configured"]').isVisible()) {
        await page.locator('[data-testid="ai-settings"]').click()
        await page.locator('[data-testid="ai-mode-free"]').check()
        await page.locator('[data-testid="ai-free-consent"]').check()
        await page.locator('[data-testid="ai-save"]').click()
      }
      await finished.first().waitFor()
      assert.equal(await panel.getAttribute('data-status'), 'completed', await panel.innerText())
      assert.equal((await page.locator('[data-testid="ai-answer"]').innerText()).trim(), 'The pip cache holds downloaded wheels.')
      assert.match(await panel.innerText(), new RegExp(text.ai.statuses.completed))

      // What the service received: the system's own version, in requests it can verify. The quota
      // is read again once the answer has ended, after the panel says so.
      const askedNow = () => services.requests.slice(before).filter((r) => r.path.startsWith('/api/v1/ai/'))
      const paths = () => [...new Set(askedNow().map((r) => r.path))].sort()
      await until(() => paths().includes('/api/v1/ai/quotas/current'), 'the quota was not read again after the answer')
      const asked = askedNow()
      assert.deepEqual(paths(), ['/api/v1/ai/explanations', '/api/v1/ai/quotas/current'])
      for (const request of asked) {
        assert.equal(request.headers['x-quillmere-os-version'], release(), request.path)
        assert.equal(request.headers['x-quillmere-locale'], language)
        assert.equal(request.headers['x-quillmere-distribution'], 'portable')
        assert.ok(services.signatureHolds(request), `${request.path}: the signature does not hold`)
      }

      // The same text again, but the stream ends with its marker alone: the text is kept in view,
      // and the panel says the answer stopped before its end, with a way to ask again.
      services.aiEvents = cutShort
      await page.locator('[data-testid="ai-settings"]').click()
      await page.locator('[data-testid="ai-save"]').click()
      await page.locator('[data-testid="ai-panel"][data-status="failed"]').waitFor()
      assert.equal((await page.locator('[data-testid="ai-error"]').innerText()).trim(), text.ai.answerCutOff)
      assert.equal((await page.locator('[data-testid="ai-answer"]').innerText()).trim(), 'The pip cache holds downloaded wheels.')
      await settled(page)
      await panel.screenshot({ path: join(output, `assistant-cut-short-${language}.png`) })
      // It was not kept as an answer: asking again asks the service again.
      services.aiEvents = complete
      const explanations = () => services.requests.filter((r) => r.path === '/api/v1/ai/explanations').length
      const asked2 = explanations()
      await page.locator('[data-testid="ai-retry"]').click()
      await page.locator('[data-testid="ai-panel"][data-status="completed"]').waitFor()
      assert.equal(explanations(), asked2 + 1)
      await page.locator('[data-testid="ai-close"]').click()
      assert.deepEqual(pageErrors, [])
    })
  }
})
