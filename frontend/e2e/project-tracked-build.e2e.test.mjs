// A project's build folder that Git tracks files in, in the real executable, in English and in
// Korean: the deep cleanup lists it with the reason the program found (Git tracks files in it),
// never as "Not fully measured", and never offers it; the build folder of a project Git does not
// track is offered, and a confirmed cleanup removes that one and leaves the tracked one whole,
// which the history does not name either.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage, onlyHistoryRecord } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const RULE = 'project.cmake-build-artifacts'
const kib = (n) => Buffer.alloc(n * 1024, 5)
const app = await startApplication({
  files: {
    // A project that commits a file of its build folder.
    'Projects/tracked/CMakeLists.txt': 'project(tracked)',
    'Projects/tracked/build/committed.txt': 'authored',
    'Projects/tracked/build/out.o': kib(96),
    // A project whose build folder is only output.
    'Projects/plain/CMakeLists.txt': 'project(plain)',
    'Projects/plain/build/out.o': kib(64),
  },
})
let skip = reportSkip(app)
const tracked = join(app.home ?? '', 'Projects/tracked')
const plain = join(app.home ?? '', 'Projects/plain')
if (!skip) {
  const git = (...args) =>
    execFileSync('git', ['-C', tracked, '-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
      stdio: 'ignore',
      timeout: PATIENCE_MS,
    })
  try {
    git('init', '-q')
    git('add', 'CMakeLists.txt', 'build/committed.txt')
    git('commit', '-q', '-m', 'fixture')
  } catch {
    skip = 'git is not installed'
    await app.stop?.()
  }
}

const GIT_TRACKED = {
  'en-US': 'Git tracks files in it',
  'ko-KR': 'Git이 추적하는 파일 있음',
}

describe('a build folder Git tracks files in', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  async function scan() {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator(`[data-testid="cleanup-locations-${RULE}"]`).click()
  }

  /** The shown location of a folder: its badge's text (none when it has none) and whether it may be chosen. */
  async function location(path) {
    const row = page.locator(`[data-rule="${RULE}"] .qm-cleanup-locations li`, {
      has: page.locator('.qm-cleanup-location-path', { hasText: new RegExp(`^${path}$`) }),
    })
    await row.waitFor()
    const badge = row.locator('.qm-badge')
    return {
      badge: (await badge.count()) > 0 ? (await badge.innerText()).trim() : null,
      choosable: await row.locator('input[type="checkbox"]').isEnabled(),
    }
  }

  async function assertReasons(language) {
    await scan()
    assert.deepEqual(await location(join(tracked, 'build')), { badge: GIT_TRACKED[language], choosable: false })
    assert.deepEqual(await location(join(plain, 'build')), { badge: null, choosable: true })
  }

  it('names the reason the build folder is not offered (ko-KR)', async () => {
    await chooseLanguage(page, 'ko-KR')
    await assertReasons('ko-KR')
    assert.doesNotMatch(await page.locator(`[data-rule="${RULE}"]`).innerText(), /일부만 측정됨/)
    assert.deepEqual(pageErrors, [])
  })

  it('names the reason and cleans only the build folder Git does not track (en-US)', async () => {
    await chooseLanguage(page, 'en-US')
    await assertReasons('en-US')
    assert.doesNotMatch(await page.locator(`[data-rule="${RULE}"]`).innerText(), /Not fully measured/)

    const rule = page.locator(`[data-testid="cleanup-rule-${RULE}"]`)
    if (!(await rule.isChecked())) await rule.check()
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    const listed = await confirm.locator('[data-testid="cleanup-confirm-list"]').innerText()
    assert.doesNotMatch(listed, /tracked/)
    await confirm.getByRole('button', { name: 'Start cleanup' }).click()
    await page.locator('[data-testid="cleanup-result"]').waitFor()

    assert.equal(existsSync(join(plain, 'build')), false)
    assert.equal(existsSync(join(tracked, 'build/committed.txt')), true)
    assert.equal(existsSync(join(tracked, 'build/out.o')), true)
    const { summary } = await onlyHistoryRecord(page)
    assert.doesNotMatch(summary, /tracked/)
    assert.deepEqual(pageErrors, [])
  })
})
