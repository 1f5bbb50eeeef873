import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, reportSkip, settled, startApplication, startOnStandinMachine } from './launch.mjs'
import { ALL_VIEWS } from './views.mjs'

const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP', 'ko-KR']
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
]
const THEMES = ['light', 'dark']
export const output = join(import.meta.dirname, 'output', 'languages')
const labels = resolve(import.meta.dirname, '../../catalog/labels')

function texts(node, out = []) {
  for (const value of Object.values(node)) {
    if (typeof value === 'string') out.push(...value.split(' | '))
    else texts(value, out)
  }
  return out
}
export const catalogs = Object.fromEntries(LANGUAGES.map((language) => [language, JSON.parse(readFileSync(join(labels, `${language}.json`), 'utf8'))]))
const sections = Object.keys(catalogs['en-US'])
/**
 * The English texts that must not show in `language`: every English text without placeholders
 * that this language writes differently. A text the language keeps as it is (a product name, a
 * unit, "CPU") appears among its own texts and is therefore left out.
 */
function englishLeftovers(language) {
  const own = new Set(texts(catalogs[language]).map((text) => text.trim()))
  return [...new Set(texts(catalogs['en-US']).map((text) => text.trim()))].filter(
    (text) => /[A-Za-z]{2}/.test(text) && !text.includes('{') && !own.has(text),
  )
}


/** The stand-in machine every view is read over: programs, startup items and traces. */
export const STANDIN_WORLDS = [
  'inventory_machine.json',
  join(import.meta.dirname, 'fixtures/uninstall_processes.json'),
  'startup_machine.json',
  'startup_sources_machine.json',
  'privacy_machine.json',
]

/** The views that list what they find once asked to scan: view, scan button, list. */
export const SCANNED_LISTS = [
  ['startup', 'startup-scan', 'startup-list'],
  ['application-uninstall', 'uninstall-scan', 'uninstall-list'],
  ['privacy', 'privacy-scan', 'privacy-sources'],
]

/** Scans once in each of `lists` (as SCANNED_LISTS names them) and waits for its list. */
export async function fillScannedLists(page, lists) {
  for (const [view, scan, list] of lists) {
    await page.locator(`button.qm-nav-row[data-view="${view}"]`).click()
    await page.locator(`[data-testid="${scan}"]`).click()
    await page.locator(`[data-testid="${list}"]`).waitFor()
  }
}

/** Chooses `value` in the settings view's select `select` (the language, the theme). */
export async function choose(page, select, value) {
  await page.locator('button.qm-nav-row[data-view="settings"]').click()
  await page.locator(`[data-testid="${select}"]`).click()
  await page.locator(`[role="option"][data-value="${value}"]`).click()
  await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
}

/** What the page shows: its visible texts and labels, and the elements whose text is cut off. */
function inspect(page) {
  return page.evaluate(() => {
    const shown = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim()
      if (text && node.parentElement?.checkVisibility({ visibilityProperty: true })) shown.push(text)
    }
    for (const element of document.body.querySelectorAll('[aria-label], [title], [placeholder]')) {
      if (!element.checkVisibility({ visibilityProperty: true })) continue
      for (const name of ['aria-label', 'title', 'placeholder']) {
        const value = element.getAttribute(name)?.trim()
        if (value) shown.push(value)
      }
    }
    // Text that runs past its box without an ellipsis is clipped (or spills over its neighbour);
    // a box that scrolls on purpose is not.
    // A box that hides what its children overflow clips their text just the same; only the
    // innermost overflowing box is named.
    const overflowing = []
    for (const element of document.body.querySelectorAll('*')) {
      if (!element.textContent.trim() || !element.checkVisibility({ visibilityProperty: true })) continue
      const style = getComputedStyle(element)
      if (style.display === 'inline') continue
      // An ellipsis shortens only the box's own line of text, never a row of boxes in it.
      const ownText = [...element.childNodes].some((child) => child.nodeType === Node.TEXT_NODE && child.textContent.trim())
      if (style.textOverflow === 'ellipsis' && ownText && !/flex|grid/.test(style.display)) continue
      if (style.overflowX === 'auto' || style.overflowX === 'scroll') continue
      if (element.scrollWidth > element.clientWidth + 1) overflowing.push(element)
    }
    const clipped = overflowing
      .filter((element) => !overflowing.some((other) => other !== element && element.contains(other)))
      .map((element) => element.textContent.trim().replace(/\s+/g, ' ').slice(0, 60))
    // A field's placeholder is not part of its scroll width: it is measured in the field's font
    // against the room inside its padding.
    const measure = document.createElement('canvas').getContext('2d')
    for (const field of document.body.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      const placeholder = field.getAttribute('placeholder').trim()
      if (!placeholder || field.value || !field.checkVisibility({ visibilityProperty: true })) continue
      const style = getComputedStyle(field)
      measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
      const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
      // A search field keeps room at its end for its clear button.
      const reserved = field.type === 'search' ? 20 : 0
      if (field.tagName === 'INPUT' && measure.measureText(placeholder).width > room - reserved) clipped.push(placeholder.slice(0, 60))
    }
    return { shown, clipped }
  })
}

const rawKey = new RegExp(`^(${sections.join('|')})(\\.[A-Za-z0-9_-]+)+$`)
async function problemsOf(page, where, leftovers) {
  const { shown, clipped } = await inspect(page)
  const problems = []
  for (const text of shown) {
    if (rawKey.test(text)) problems.push(`${where}: raw key "${text}"`)
    if (leftovers.has(text)) problems.push(`${where}: English "${text}"`)
  }
  for (const text of clipped) problems.push(`${where}: clipped "${text}"`)
  return problems
}

/**
 * Registers the suite that opens every view over a stand-in machine in each of `languages`, both
 * themes and two window sizes, and finds raw keys, English left in another language and clipped
 * text. The languages are spread over several files, which the runner runs side by side: one
 * file holding all of them was the end of every browser run. `plantedFaults` first checks that
 * the inspection finds each fault it looks for; `more` adds tests of its own to the suite, given
 * the program and the browser.
 */
export async function describeEveryViewIn(languages, { plantedFaults = false, more } = {}) {
  // The Windows areas show over a stand-in machine with programs, startup items and traces, so
  // every view is offered and most show their lists; without the stand-in tool, over none.
  const standin = await startOnStandinMachine(STANDIN_WORLDS)
  const app = standin.url ? standin : await startApplication({ env: { QUILLMERE_PLATFORM: 'windows' } })
  const skip = reportSkip(app)

  describe(`every view in ${languages.join(', ')}`, { skip }, () => {
    let browser
    before(async () => {
      browser = await launchBrowser()
      mkdirSync(output, { recursive: true })
    })
    after(async () => {
      await browser?.close()
      await app.stop?.()
    })

    it('shows no raw key, no English text left in another language and no clipped text', async () => {
      const page = await browser.context.newPage()
      const pageErrors = []
      page.on('pageerror', (error) => pageErrors.push(error.message))
      await page.goto(app.url)
      await page.locator('.qm-shell').waitFor()

      // Lists hold most of a view's texts: the views that scan on request scan once, so every
      // language sees them filled (without the stand-in some stay empty).
      if (standin.url) await fillScannedLists(page, SCANNED_LISTS)

      // The inspection itself finds each fault it looks for, planted in a page in Japanese.
      if (plantedFaults) {
        await choose(page, 'language', 'ja-JP')
        await page.evaluate(() => {
          const planted = document.createElement('div')
          planted.id = 'planted'
          for (const [text, ellipsis] of [
            ['Operation History'],
            ['navigation.cleanup'],
            ['とても長いテキストがここにあります', false],
            ['省略される長いテキストです', true],
          ]) {
            const line = document.createElement('p')
            line.textContent = text
            // Styles set through the object model, since the page's policy refuses style attributes.
            if (ellipsis !== undefined) Object.assign(line.style, { width: '40px', overflow: 'hidden', whiteSpace: 'nowrap', textOverflow: ellipsis ? 'ellipsis' : 'clip' })
            planted.append(line)
          }
          const field = document.createElement('input')
          field.placeholder = '狭い入力欄のプレースホルダー'
          Object.assign(field.style, { width: '60px' })
          planted.append(field)
          document.querySelector('.qm-view').append(planted)
        })
        assert.deepEqual(await problemsOf(page, 'planted', new Set(englishLeftovers('ja-JP'))), [
          'planted: English "Operation History"',
          'planted: raw key "navigation.cleanup"',
          'planted: clipped "とても長いテキストがここにあります"',
          'planted: clipped "狭い入力欄のプレースホルダー"',
        ])
        await page.evaluate(() => document.getElementById('planted').remove())
      }

      const problems = new Set()
      for (const language of languages) {
        await choose(page, 'language', language)
        await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
        const leftovers = new Set(language === 'en-US' ? [] : englishLeftovers(language))
        for (const theme of THEMES) {
          await choose(page, 'theme', theme)
          for (const size of SIZES) {
            await page.setViewportSize(size)
            for (const view of ALL_VIEWS) {
              await page.locator(`button.qm-nav-row[data-view="${view}"]`).click()
              await page.locator(`.qm-view[data-view="${view}"]`).waitFor()
              // Folded details hold texts of their own: the first one of a view is read open.
              await page.evaluate((id) => {
                const folded = document.querySelector(`.qm-view[data-view="${id}"] details`)
                if (folded) folded.open = true
              }, view)
              await settled(page)
              const where = `${language} ${view} ${size.width}x${size.height}`
              for (const problem of await problemsOf(page, where, leftovers)) problems.add(problem)
              await page.screenshot({ path: join(output, `${view}-${language}-${theme}-${size.width}x${size.height}.png`) })
            }
          }
        }
      }
      await choose(page, 'language', 'en-US')
      assert.deepEqual([...problems], [])
      assert.deepEqual(pageErrors, [])
    })

    more?.({ app, browser: () => browser })
  })
}
