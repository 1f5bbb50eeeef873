// Deep cleanup over the stand-in Windows machine when, between the scan and the run, a whole
// application folder is swapped for a link that leads out of the machine's folders: the run names
// that folder once, as the machine names it (C:\…) and with why it was left alone, never the places
// inside the link's target; nothing there is touched, and the run lands in the history. Once in
// English and once in Japanese.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const KiB = 1024
const notion = 'C:\\Users\\standin\\AppData\\Roaming\\Notion'
const files = [
  ...['Cache\\Cache_Data\\f_000001', 'Cache\\Cache_Data\\f_000002', 'Code Cache\\js\\index', 'GPUCache\\data_0'],
  ...['DawnCache\\data_0', 'logs\\main.log', 'Service Worker\\CacheStorage\\index'],
].map((relative) => [`${notion}\\${relative}`, 10 * KiB])
const worldFolder = mkdtempSync(join(tmpdir(), 'quillmere-cleanup-links-'))
const world = join(worldFolder, 'deep_cleanup_machine.json')
writeFileSync(
  world,
  JSON.stringify({
    machine: { userName: 'standin', userSid: 'S-1-5-21-1000-1000-1000-1001', computerName: 'CLEANUP-PC' },
    files: files.map(([path, bytes]) => ({ path, content: 'x'.repeat(bytes) })),
  }),
)

const app = await startOnStandinMachine([world])
const skip = reportSkip(app)
const onDisk = (windowsPath) => join(app.machine, 'drives', 'C', ...windowsPath.slice(3).split('\\'))
// The link's target: outside the machine's folders.
const elsewhere = join(worldFolder, 'elsewhere')

const languages = [
  {
    language: 'en-US',
    start: 'Start cleanup',
    linked: 'Not cleaned: this folder is a link, and links are never followed when cleaning.',
  },
  {
    language: 'ja-JP',
    start: 'クリーンアップ開始',
    linked: 'クリーンアップしていません: このフォルダーはリンクで、クリーンアップではリンクをたどりません。',
  },
]

describe('an application folder swapped for a link after the deep cleanup scan', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(worldFolder, { recursive: true, force: true }),
  })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  for (const [round, texts] of languages.entries()) {
    it(`names the swapped folder as the machine names it (${texts.language})`, async () => {
      await page.locator('button.qm-nav-row[data-view="settings"]').click()
      await page.locator('[data-testid="language"]').click()
      await page.locator(`[role="option"][data-value="${texts.language}"]`).click()
      await page.waitForFunction((lang) => document.documentElement.lang === lang, texts.language)

      // The application's folder as it was when the scan saw it.
      if (round > 0) {
        rmSync(onDisk(notion))
        renameSync(elsewhere, onDisk(notion))
      }
      await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
      await page.locator('.qm-view[data-view="cleanup"]').waitFor()
      await page.locator('[data-testid="cleanup-scan"]').click()
      await page.locator('[data-testid="cleanup-results"]').waitFor()
      const rule = page.locator('[data-testid="cleanup-rule-app.notion-cache"]')
      await rule.waitFor()
      for (const box of await page.locator('input[data-testid^="cleanup-rule-"]').all()) {
        const id = (await box.getAttribute('data-testid')).slice('cleanup-rule-'.length)
        if ((await box.isChecked()) !== (id === 'app.notion-cache') && (await box.isEnabled())) {
          await box.setChecked(id === 'app.notion-cache')
        }
      }
      assert.equal(await rule.isChecked(), true)

      // Swapped after the scan: the folder now leads out of the machine.
      renameSync(onDisk(notion), elsewhere)
      symlinkSync(elsewhere, onDisk(notion))

      await page.locator('[data-testid="cleanup-clean"]').click()
      const confirm = page.locator('[data-testid="confirm-dialog"]')
      await confirm.waitFor()
      await confirm.getByRole('button', { name: texts.start }).click()
      const result = page.locator('[data-testid="cleanup-result"]')
      await result.waitFor()
      const leftOut = result.locator('[data-testid="cleanup-result-left-out"] li')
      await leftOut.first().waitFor()
      assert.equal(await leftOut.count(), 1)
      assert.equal(await leftOut.getAttribute('data-reason'), 'linked')
      assert.equal(await text(leftOut.locator('.qm-cleanup-location-path')), notion)
      assert.equal(await text(leftOut.locator('small')), texts.linked)
      assert.doesNotMatch(await result.innerText(), new RegExp(worldFolder.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')))
      await settled(page)
      await page.screenshot({ path: join(output, `cleanup-windows-link-${texts.language}.png`) })

      // Nothing inside the link's target was touched.
      for (const [path] of files) {
        assert.ok(existsSync(join(elsewhere, ...path.slice(notion.length + 1).split('\\'))), path)
      }

      await page.locator('button.qm-nav-row[data-view="history"]').click()
      await page.locator('[data-testid="history-list"]').waitFor()
      const records = page.locator('.qm-history-record[data-category="deepCleanup"]')
      await records.nth(round).waitFor()
      assert.equal(await records.count(), round + 1)
      await records.first().click()
      const details = page.locator('[data-testid="history-details"]')
      await details.waitFor()
      assert.match(await details.innerText(), /Notion/)
      await details.locator('.qm-modal-actions button').click()
      await details.waitFor({ state: 'detached' })
      assert.deepEqual(pageErrors, [])
    })
  }
})
