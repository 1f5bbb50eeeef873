// What the deep cleanup says, in English and in Japanese, of what it will not measure or clean, in
// the real executable: a cache folder that is a link is named with the reason it was left out;
// Docker's build cache, while no Docker daemon runs, says Docker is not running and is not
// offered; a folder of the user's own rules that a rule cannot use (their home) is named in the
// rules dialog, which stays open on it, with its class and reason, not as a bare failure.
//
// Docker is a stand-in made here that answers as the real client does without a daemon. The
// program finds its tools on the system's own folders only, so it is started in a mount namespace
// of its own whose /usr/local/bin holds just the stand-in; the machine's folders stay as they are.
// Where no such namespace can be made, the Docker checks are skipped.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const block = (bytes, fill) => Buffer.alloc(bytes, fill)

const tools = mkdtempSync(join(tmpdir(), 'quillmere-tools-'))
writeFileSync(
  join(tools, 'docker'),
  '#!/bin/sh\necho "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2\nexit 1\n',
  { mode: 0o755 },
)
const ownTools = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /usr/local/bin && exec "$@"', tools]
let isolated = false
try {
  execFileSync(ownTools[0], [...ownTools.slice(1), 'test', '-x', '/usr/local/bin/docker'], { stdio: 'ignore', timeout: PATIENCE_MS })
  isolated = true
} catch {
  // No mount namespace here: the machine's own tools would answer.
}

const app = await startApplication({
  launcher: isolated ? ownTools : [],
  files: {
    '.cache/pip/http/wheel-1.bin': block(64 * 1024, 1),
    'elsewhere/yarn/v6/pkg.tgz': block(32 * 1024, 2),
  },
})
const skip = reportSkip(app)
if (!skip) symlinkSync(join(app.home, 'elsewhere', 'yarn'), join(app.home, '.cache', 'yarn'))

const LANGUAGES = {
  'en-US': {
    linked: 'Not scanned: this folder is a link, and links are never followed when cleaning.',
    notScanned: 'Not scanned',
    docker: 'Docker is not running',
    dockerHint: 'Its build cache can only be measured and cleaned while Docker runs. Start Docker and scan again.',
    refusedClass: 'Protected location',
    refusedMessage: (home) => `“${home}” is your home folder.`,
    refusedEnd: 'choose a folder inside it.',
    cancel: 'Cancel',
  },
  'ja-JP': {
    linked: 'スキャンしていません: このフォルダーはリンクで、クリーンアップではリンクをたどりません。',
    notScanned: 'スキャンしていません',
    docker: 'Docker が実行されていません',
    dockerHint: 'ビルドキャッシュは Docker の実行中にのみ測定とクリーンアップができます。Docker を起動してから、もう一度スキャンしてください。',
    refusedClass: '保護された場所',
    refusedMessage: (home) => `「${home}」はホームフォルダーです。`,
    refusedEnd: 'その中のフォルダーを選んでください。',
    cancel: 'キャンセル',
  },
}

describe('what the deep cleanup leaves out, said in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(tools, { recursive: true, force: true }),
  })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  async function leftOut(language) {
    const texts = LANGUAGES[language]
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()

    // The linked cache is listed with its root and why it was left out, never chosen.
    const yarn = page.locator('.qm-cleanup-rule[data-rule="app.yarn-cache"]')
    await yarn.waitFor()
    const root = yarn.locator('[data-testid="cleanup-left-out"] li')
    assert.equal(await root.count(), 1)
    assert.equal(await text(root.locator('.qm-cleanup-location-path')), join(app.home, '.cache', 'yarn'))
    assert.equal(await text(root.locator('small')), texts.linked)
    assert.equal(await text(yarn.locator('[data-testid="cleanup-rule-not-scanned"]')), texts.notScanned)
    assert.equal(await page.locator('[data-testid="cleanup-rule-app.yarn-cache"]').isDisabled(), true)
    assert.equal(existsSync(join(app.home, 'elsewhere', 'yarn', 'v6', 'pkg.tgz')), true)

    if (isolated) {
      const docker = page.locator('.qm-cleanup-rule[data-rule="special.docker-build-cache"]')
      await docker.waitFor()
      assert.equal(await text(docker.locator('[data-testid="cleanup-rule-reason"]')), texts.docker)
      assert.equal(await text(docker.locator('[data-testid="cleanup-rule-reason-hint"]')), texts.dockerHint)
      const box = page.locator('[data-testid="cleanup-rule-special.docker-build-cache"]')
      assert.equal(await box.isDisabled(), true)
      assert.equal(await box.isChecked(), false)
      assert.doesNotMatch(await text(docker), /content changed|Partly measured|一部のみ測定/)
    }
    await settled(page)
    await page.screenshot({ path: join(output, `cleanup-left-out-${language}.png`), fullPage: true })
  }

  async function refusedCustomRoot(language, firstTime) {
    const texts = LANGUAGES[language]
    await page.locator('[data-testid="cleanup-scan-menu"]').click()
    await page.locator('[data-testid="cleanup-scan-custom"]').click()
    const custom = page.locator('[data-testid="cleanup-custom-dialog"]')
    await custom.waitFor()
    if (firstTime) {
      // A rule over the whole home folder, chosen in the page's folder browser.
      await custom.locator('[data-testid="cleanup-custom-add"]').click()
      const rule = custom.locator('[data-testid="cleanup-custom-rule"]').first()
      await rule.locator('.qm-cleanup-custom-head input').fill('Everything')
      await rule.locator('.qm-cleanup-custom-field > button').first().click()
      const browser = page.locator('[data-testid="folder-browser"]')
      await browser.waitFor()
      const path = browser.locator('[data-testid="folder-browser-current"]')
      await page.waitForFunction(() => document.querySelector('[data-testid="folder-browser-current"]')?.value?.startsWith('/'))
      await path.fill(app.home)
      await path.press('Enter')
      await page.waitForFunction((home) => document.querySelector('[data-testid="folder-browser-current"]')?.value === home, app.home)
      await browser.locator('[data-testid="folder-browser-choose"]').click()
      await custom.locator('.qm-cleanup-custom-root', { hasText: app.home }).waitFor()
    }
    await custom.locator('[data-testid="cleanup-custom-save-scan"]').click()
    // The dialog stays open on the refused folder, naming it and why, in the page's language.
    const refusal = custom.locator('[data-testid="cleanup-custom-refusals"] li')
    await page.waitForFunction(
      (start) => document.querySelector('[data-testid="cleanup-custom-refusals"] li')?.textContent?.trim().startsWith(start),
      texts.refusedMessage(app.home),
    )
    assert.ok((await text(refusal)).endsWith(texts.refusedEnd), await text(refusal))
    const refused = custom.locator('[data-testid="cleanup-custom-root-refused"]')
    assert.equal(await refused.count(), 1)
    assert.equal(await text(refused.locator('.qm-cleanup-custom-root')), app.home)
    assert.equal(await text(refused.locator('small')), texts.refusedClass)
    assert.equal(await page.locator('.qm-toast.error').count(), 0)
    assert.equal(existsSync(join(app.home, '.cache', 'pip', 'http', 'wheel-1.bin')), true)
    await settled(page)
    await page.screenshot({ path: join(output, `cleanup-custom-refused-${language}.png`) })
    await custom.getByRole('button', { name: texts.cancel }).click()
    await custom.waitFor({ state: 'detached' })
  }

  it('in English: names the linked cache and the stopped Docker, and refuses the home as a custom folder', async () => {
    await leftOut('en-US')
    await refusedCustomRoot('en-US', true)
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: says the same in its own words', async () => {
    await chooseLanguage(page, 'ja-JP')
    await leftOut('ja-JP')
    await refusedCustomRoot('ja-JP', false)
    assert.deepEqual(pageErrors, [])
  })
})
