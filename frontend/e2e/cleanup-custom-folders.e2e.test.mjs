// The folders of a rule of the user's own, in the real executable, in English and in Simplified
// Chinese: a folder no rule may clean (the home, one of its main folders, the temporary folder
// every account shares) says why as it is chosen in the folder browser, each in words of its own;
// Save and Scan names every such folder at once, each with its reason, and scans nothing. Rules
// saved with such folders say so again when the dialog opens.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const app = await startApplication({ files: { 'Documents/notes.txt': 'notes\n' } })
const skip = reportSkip(app)

const TEXTS = {
  'en-US': {
    home: (path) => `“${path}” is your home folder.`,
    userFolder: (path) => `“${path}” is one of your main folders, such as Documents or Downloads.`,
    sharedTemporary: (path) => `“${path}” is a temporary folder every account shares.`,
    heading: 'Folders a rule cannot use; remove them or choose others:',
    protectedClass: 'Protected location',
    save: 'Save',
  },
  'zh-CN': {
    home: (path) => `“${path}”是你的主文件夹。`,
    userFolder: (path) => `“${path}”是你的主要文件夹之一（如“文档”或“下载”）。`,
    sharedTemporary: (path) => `“${path}”是所有账户共用的临时文件夹。`,
    heading: '规则不能使用以下文件夹；请移除它们或改选其他文件夹：',
    protectedClass: '受保护的位置',
    save: '保存',
  },
}

describe("the folders of a rule of the user's own", { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()
  const custom = () => page.locator('[data-testid="cleanup-custom-dialog"]')
  // The folders as typed, and the paths the browser goes to for them.
  const FOLDERS = [
    { typed: '~', path: () => app.home, kind: 'home' },
    { typed: '~/Documents', path: () => join(app.home, 'Documents'), kind: 'userFolder' },
    { typed: '/tmp', path: () => '/tmp', kind: 'sharedTemporary' },
  ]

  async function openRules() {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    await custom().waitFor()
  }

  /** Chooses `typed` in the folder browser for the rule's folders. */
  async function choose(rule, typed, path) {
    await rule.locator('.qm-cleanup-custom-field > button').first().click()
    const browser = page.locator('[data-testid="folder-browser"]')
    await browser.waitFor()
    const field = browser.locator('[data-testid="folder-browser-current"]')
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.startsWith('/'))
    await field.fill(typed)
    await field.press('Enter')
    await page.waitForFunction((p) => document.querySelector('[data-testid="folder-browser-current"]')?.value === p, path)
    await browser.locator('[data-testid="folder-browser-choose"]').click()
    await browser.waitFor({ state: 'detached' })
  }

  /** Each folder row's class and why, in the order listed. */
  const rowsSaid = (rule) =>
    rule.locator('[data-testid="cleanup-custom-root-refused"]').evaluateAll((rows) =>
      rows.map((row) => [
        row.querySelector('.qm-cleanup-custom-root')?.textContent?.trim(),
        row.querySelector('.qm-cleanup-custom-refused-class')?.textContent?.trim(),
        row.querySelector('[data-testid="cleanup-custom-root-why"]')?.textContent?.replace(/\s+/g, ' ').trim(),
      ]),
    )

  async function saveAndScanNamesEvery(texts) {
    await custom().locator('[data-testid="cleanup-custom-save-scan"]').click()
    const listed = custom().locator('[data-testid="cleanup-custom-refusals"]')
    await listed.waitFor()
    assert.ok((await text(listed)).startsWith(texts.heading), await text(listed))
    const items = (await listed.locator('li').allInnerTexts()).map((item) => item.replace(/\s+/g, ' ').trim())
    assert.equal(items.length, FOLDERS.length, items.join('\n'))
    FOLDERS.forEach(({ path, kind }, at) => assert.ok(items[at].startsWith(texts[kind](path())), items[at]))
    // Nothing was scanned, and nothing failed.
    assert.equal(await page.locator('.qm-toast.error').count(), 0)
    assert.equal(await custom().isVisible(), true)
  }

  it('says at each choice why a folder cannot be a rule’s folder, and names them all at Save and Scan (en-US)', async () => {
    const texts = TEXTS['en-US']
    await openRules()
    await custom().locator('[data-testid="cleanup-custom-add"]').click()
    const rule = custom().locator('[data-testid="cleanup-custom-rule"]').first()
    await rule.locator('.qm-cleanup-custom-head input').fill('Everything')
    for (const [at, { typed, path, kind }] of FOLDERS.entries()) {
      await choose(rule, typed, path())
      // Said as it is chosen, before any scan.
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="cleanup-custom-root-why"]').length === n, at + 1)
      const said = await rowsSaid(rule)
      assert.equal(said[at][0], path())
      assert.equal(said[at][1], texts.protectedClass)
      assert.ok(said[at][2].startsWith(texts[kind](path())), said[at][2])
    }
    await saveAndScanNamesEvery(texts)
    // Kept as they are, for the next time the dialog opens.
    await custom().getByRole('button', { name: texts.save, exact: true }).click()
    await custom().waitFor({ state: 'detached' })
    assert.deepEqual(pageErrors, [])
  })

  it('says the same of the saved rule when the dialog opens again (zh-CN)', async () => {
    const texts = TEXTS['zh-CN']
    await chooseLanguage(page, 'zh-CN')
    await openRules()
    const rule = custom().locator('[data-testid="cleanup-custom-rule"]').first()
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="cleanup-custom-root-why"]').length === n, FOLDERS.length)
    const said = await rowsSaid(rule)
    FOLDERS.forEach(({ path, kind }, at) => {
      assert.equal(said[at][1], texts.protectedClass)
      assert.ok(said[at][2].startsWith(texts[kind](path())), said[at][2])
    })
    await saveAndScanNamesEvery(texts)
    assert.deepEqual(pageErrors, [])
  })
})
