// Which Firefox holds this home's Firefox cache, in the real executable, in English and in Korean.
// The program's home lies inside another home (a test account's home in the user's own), and three
// Firefoxes run that work elsewhere: the one of that outer home, one of another user, and one of
// this user started for a profile in the outer home. None of them holds the cache: the rule is not
// "App running", is chosen by default and is cleaned, and they all run on. A Firefox of this home
// still holds it: the rule reads "App running"; chosen anyway, the confirmation offers to close
// that Firefox, ticked. Unticked, it says the rule is skipped, and it is; ticked, the Firefox is
// closed and the cache cleaned.
//
// Each Firefox is a copy of the shell named "firefox" (the file it runs is its name), waiting on
// its input; its environment and arguments tie it to a home or a profile, as a browser's do.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication, within } from './launch.mjs'
import { chooseLanguage, newestHistoryItems } from './views.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const RULE = 'app.firefox-cache'
const block = (bytes, fill) => Buffer.alloc(bytes, fill)
const profileCache = (home, profile, entry) => join(home, '.cache/mozilla/firefox', profile, 'cache2/entries', entry)

// The outer home, with a Firefox cache of its own; the program's home is a folder inside it.
const outer = mkdtempSync(join(tmpdir(), 'quillmere-e2e-outer-'))
const home = join(outer, 'tester')
mkdirSync(home)
const outerCache = profileCache(outer, 'zz99.default-esr', 'E9')
mkdirSync(join(outerCache, '..'), { recursive: true })
writeFileSync(outerCache, block(96 * 1024, 9))
// Another user's home, theirs alone.
const otherUser = { uid: 65534, home: mkdtempSync(join(tmpdir(), 'quillmere-e2e-other-')) }

const app = await startApplication({ home, files: { [profileCache('', 'ab12.default-esr', 'E1')]: block(256 * 1024, 1) } })
const skip = reportSkip(app)

const programs = mkdtempSync(join(tmpdir(), 'quillmere-programs-'))
const firefoxProgram = join(programs, 'firefox')
copyFileSync('/bin/sh', firefoxProgram)
chmodSync(programs, 0o755)
chmodSync(firefoxProgram, 0o755)
if (!skip) execFileSync('chown', ['-R', `${otherUser.uid}:${otherUser.uid}`, otherUser.home])

/** A Firefox for `env` (its home) and `args` (its profile), run by `uid` when given, else by this user. */
function startFirefox(env, args = [], uid = undefined) {
  const firefox = [firefoxProgram, '-c', 'read line', 'firefox', ...args]
  const [program, ...programArguments] =
    uid === undefined ? firefox : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', ...firefox]
  const child = spawn(program, programArguments, { stdio: ['pipe', 'ignore', 'ignore'], env: { PATH: process.env.PATH, ...env } })
  const ended = new Promise((done) => child.once('exit', done))
  return {
    running: () => child.exitCode === null && child.signalCode === null,
    ended,
    stop: async () => {
      child.kill('SIGKILL')
      await within(ended, PATIENCE_MS, 'a Firefox did not end after SIGKILL')
    },
  }
}

const elsewhere = skip
  ? []
  : [
      startFirefox({ HOME: outer }),
      startFirefox({ HOME: otherUser.home }, [], otherUser.uid),
      startFirefox({ HOME: home }, ['-profile', join(outer, '.mozilla/firefox/zz99.default-esr')]),
    ]

const LANGUAGES = {
  'en-US': {
    appRunning: 'App running',
    start: 'Start cleanup',
    done: 'Done',
    skipped: 'Skipped',
    completed: 'Cleanup complete',
    ruleName: 'Firefox cache',
    closeAndContinue: 'Close 1 app and continue',
    skippedNote: 'Not closed: its cleanup is skipped while it runs',
  },
  'ko-KR': {
    appRunning: '앱 실행 중',
    start: '정리 시작',
    done: '완료',
    skipped: '건너뜀',
    completed: '정리 완료',
    ruleName: 'Firefox 캐시',
    closeAndContinue: '앱 1개 종료 후 계속',
    skippedNote: '종료하지 않으면 실행 중에는 이 정리를 건너뜁니다',
  },
}

describe('which Firefox holds this home’s cache, said in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  // Registered before the suite's own hooks, so they end before the program and its home go.
  after(async () => {
    for (const firefox of elsewhere) await firefox.stop()
  })
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => {
      rmSync(programs, { recursive: true, force: true })
      rmSync(outer, { recursive: true, force: true })
      rmSync(otherUser.home, { recursive: true, force: true })
    },
  })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  /** Scans and answers the rule's checkbox and the badges its row shows. */
  async function scan() {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    const box = page.locator(`[data-testid="cleanup-rule-${RULE}"]`)
    await box.waitFor()
    const badges = await page.locator(`.qm-cleanup-rule[data-rule="${RULE}"] .qm-badge`).allInnerTexts()
    return { box, badges: badges.map((badge) => badge.trim()) }
  }

  /**
   * Cleans the Firefox cache alone and answers how many applications the confirmation offered to
   * close, whether it offered them ticked, and the rule's outcome. An offered close is taken when
   * `close`; otherwise it is unticked, and the confirmation must say that the rule is skipped.
   */
  async function cleanFirefoxCacheAlone(texts, box, { close = false } = {}) {
    if (!(await box.isChecked())) await box.check()
    for (const other of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) {
      if ((await other.getAttribute('data-testid')) !== `cleanup-rule-${RULE}`) await other.uncheck()
    }
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    await confirm.locator(`[data-testid="cleanup-confirm-list"] > li[data-row="${RULE}"]`).waitFor()
    const offered = await confirm.locator('[data-testid="cleanup-close-app"]').count()
    const closeBox = confirm.locator('[data-testid="cleanup-close-app"] input')
    const ticked = offered > 0 ? await closeBox.isChecked() : null
    const skippedNote = confirm.locator('[data-testid="cleanup-close-skipped"]')
    if (offered > 0) assert.equal(await skippedNote.count(), 0, 'a ticked close says nothing is skipped')
    if (offered > 0 && !close) {
      await closeBox.uncheck()
      assert.equal(await text(skippedNote), texts.skippedNote)
    }
    await confirm.getByRole('button', { name: offered > 0 && close ? texts.closeAndContinue : texts.start }).click()
    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    return { offered, ticked, outcome: await text(result.locator(`[data-rule="${RULE}"] [data-testid="cleanup-result-outcome"]`)) }
  }

  async function firefoxesOfThisHomeOnly(language, entry) {
    const texts = LANGUAGES[language]
    const cache = profileCache(home, 'ab12.default-esr', entry)

    // Only Firefoxes that work elsewhere run: the cache is free, chosen by default and cleaned.
    let { box, badges } = await scan()
    assert.ok(!badges.includes(texts.appRunning), badges.join(', '))
    assert.equal(await box.isChecked(), true)
    await settled(page)
    await page.screenshot({ path: join(output, `cleanup-firefox-free-${language}.png`) })
    let run = await cleanFirefoxCacheAlone(texts, box)
    assert.deepEqual(run, { offered: 0, ticked: null, outcome: texts.done })
    await page.locator('.qm-toast .qm-toast-title', { hasText: texts.completed }).first().waitFor()
    assert.equal(existsSync(cache), false)
    assert.equal(existsSync(outerCache), true)
    assert.deepEqual(elsewhere.map((firefox) => firefox.running()), [true, true, true])
    assert.deepEqual(await newestHistoryItems(page), [[texts.ruleName, texts.done]])

    // A Firefox of this home holds it: not chosen by default; chosen anyway, the confirmation
    // offers to close it, ticked. Unticked, the confirmation says so and the rule is skipped;
    // left ticked, Start closes the Firefox and the cache is cleaned.
    mkdirSync(join(cache, '..'), { recursive: true })
    writeFileSync(cache, block(256 * 1024, 2))
    const mine = startFirefox({ HOME: home })
    try {
      ;({ box, badges } = await scan())
      assert.ok(badges.includes(texts.appRunning), badges.join(', '))
      assert.equal(await box.isChecked(), false)
      await settled(page)
      await page.screenshot({ path: join(output, `cleanup-firefox-held-${language}.png`) })
      run = await cleanFirefoxCacheAlone(texts, box)
      assert.deepEqual(run, { offered: 1, ticked: true, outcome: texts.skipped })
      assert.equal(existsSync(cache), true)
      assert.equal(mine.running(), true)
      assert.deepEqual(await newestHistoryItems(page), [[texts.ruleName, texts.skipped]])

      ;({ box } = await scan())
      run = await cleanFirefoxCacheAlone(texts, box, { close: true })
      assert.deepEqual(run, { offered: 1, ticked: true, outcome: texts.done })
      assert.equal(existsSync(cache), false)
      await within(mine.ended, PATIENCE_MS, 'the Firefox the cleanup closed did not end')
      assert.deepEqual(elsewhere.map((firefox) => firefox.running()), [true, true, true])
      assert.deepEqual(await newestHistoryItems(page), [[texts.ruleName, texts.done]])
    } finally {
      await mine.stop()
    }
  }

  it('in English: only a Firefox of this home holds its cache', async () => {
    await firefoxesOfThisHomeOnly('en-US', 'E1')
    assert.deepEqual(pageErrors, [])
  })

  it('in Korean: says the same in its own words', async () => {
    const cache = profileCache(home, 'ab12.default-esr', 'E3')
    mkdirSync(join(cache, '..'), { recursive: true })
    writeFileSync(cache, block(256 * 1024, 3))
    await chooseLanguage(page, 'ko-KR')
    await firefoxesOfThisHomeOnly('ko-KR', 'E3')
    assert.deepEqual(pageErrors, [])
  })
})
