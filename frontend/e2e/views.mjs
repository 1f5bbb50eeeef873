import { settled } from './launch.mjs'
import { PATIENCE_MS, POLL_MS } from './patience.mjs'

/** Every view of the main window, in the order the navigation offers them. */
export const ALL_VIEWS = [
  'cleanup',
  'large-files',
  'duplicate-files',
  'analysis',
  'privacy',
  'application-uninstall',
  'startup',
  'system-optimization',
  'system-maintenance',
  'history',
  'settings',
]

/**
 * The buttons of the rows `rowSelector` finds that are wider than a third of their row: a button
 * is as wide as its text, never stretched across the row it sits in. Each is "row: text", the row
 * named by its data attributes.
 */
export function stretchedButtons(page, rowSelector) {
  return page.locator(rowSelector).evaluateAll((rows) =>
    rows.flatMap((row) => {
      const width = row.getBoundingClientRect().width
      return [...row.querySelectorAll(':scope > button')]
        .filter((button) => button.getBoundingClientRect().width > width / 3)
        .map((button) => `${Object.values(row.dataset).filter(Boolean).join(' ')}: ${button.textContent.trim()}`)
    }),
  )
}

/**
 * Opens the history view's one record, which it must be, and answers its outcome badge, its
 * details' summary (white space made single) and each item as [title attribute, shown title,
 * status badge].
 */
export async function onlyHistoryRecord(page) {
  await page.locator('button.qm-nav-row[data-view="history"]').click()
  await page.locator('[data-testid="history-list"]').waitFor()
  const records = page.locator('.qm-history-record')
  if ((await records.count()) !== 1) throw new Error(`the history holds ${await records.count()} records, not one`)
  // The outcome's badge comes last, after a dry run's.
  const outcome = (await records.nth(0).locator('.qm-badge').last().innerText()).trim()
  await records.nth(0).click()
  const details = page.locator('[data-testid="history-details"]')
  await details.waitFor()
  const rows = await details.locator('.qm-history-items li').evaluateAll((nodes) =>
    nodes.map((n) => {
      const title = n.querySelector('.qm-history-item-title')
      return [title?.getAttribute('title'), title?.textContent?.trim(), n.querySelector('.qm-badge')?.textContent?.trim()]
    }),
  )
  return { outcome, summary: (await details.innerText()).replace(/\s+/g, ' '), rows }
}

/** Opens the history view's newest record and answers each of its items as [shown title, status badge]. */
export async function newestHistoryItems(page) {
  await page.locator('button.qm-nav-row[data-view="history"]').click()
  await page.locator('[data-testid="history-list"]').waitFor()
  await page.locator('.qm-history-record').first().click()
  const details = page.locator('[data-testid="history-details"]')
  await details.waitFor()
  const items = await details.locator('.qm-history-items li').evaluateAll((nodes) =>
    nodes.map((n) => [n.querySelector('.qm-history-item-title')?.textContent?.trim(), n.querySelector('.qm-badge')?.textContent?.trim()]),
  )
  await details.locator('.qm-modal-actions button').click()
  await details.waitFor({ state: 'detached' })
  return items
}

/** Waits until `check()` (which may be async) holds, polling; fails naming `what` once one patience has passed. */
export async function until(check, what) {
  const deadline = Date.now() + PATIENCE_MS
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} (waited ${PATIENCE_MS / 1000} s)`)
    await new Promise((wake) => setTimeout(wake, POLL_MS))
  }
}

// What a test that failed with a dialog open leaves to the next one: the page as it would be found,
// its dialogs closed the way a person closes them.
export async function closeOpenDialogs(page) {
  for (let tries = 0; tries < 3 && (await page.locator('[role="dialog"]').count()) > 0; tries += 1) {
    await page.keyboard.press('Escape')
    await settled(page)
  }
}

/** Switches the interface to `language` in the settings view and waits until the page speaks it. */
export async function chooseLanguage(page, language) {
  await page.locator('button.qm-nav-row[data-view="settings"]').click()
  await page.locator('[data-testid="language"]').click()
  await page.locator(`[role="option"][data-value="${language}"]`).click()
  await page.locator('[role="listbox"]').waitFor({ state: 'detached' })
  await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
}

/**
 * The labels among `selector`'s elements whose text breaks onto a new line inside a word: each as
 * "text: before|after", cut where the break fell. A break may fall at white space, after a
 * punctuation mark that ends a phrase, or between two words as the page's language segments them
 * (so "再スキ|ャン" is a fault, "再スキャン|を開始" is not); an element broken anywhere else tore
 * its word apart. Only shown text is read, each character placed by its own box; running text in
 * a label (a paragraph, a description in small print) wraps as its language does and is left out.
 */
export function midWordBreaks(page, selector) {
  return page.evaluate((selector) => {
    const segmenter = new Intl.Segmenter(document.documentElement.lang || 'en', { granularity: 'word' })
    const phraseEnd = /[\s、。，,・/\-–—：:；;）)」』】！？!?…·]/u
    const found = []
    for (const element of document.querySelectorAll(selector)) {
      if (!element.checkVisibility({ visibilityProperty: true })) continue
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent
        // Running text inside a label (its description) wraps as the language does.
        if (!text.trim() || node.parentElement?.closest('p, small') || !node.parentElement?.checkVisibility({ visibilityProperty: true })) continue
        const boundaries = new Set([...segmenter.segment(text)].map((segment) => segment.index))
        const range = document.createRange()
        let previous = null
        for (let at = 0; at < text.length; at += 1) {
          if (/\s/.test(text[at])) continue
          range.setStart(node, at)
          range.setEnd(node, at + 1)
          const box = range.getClientRects()[0]
          if (!box) continue
          if (previous && box.top > previous.box.bottom - previous.box.height / 2) {
            const between = text.slice(previous.at, at)
            if (!phraseEnd.test(between) && !boundaries.has(at)) {
              found.push(`${element.textContent.trim().replace(/\s+/g, ' ')}: ${text.slice(0, at).trim()}|${text.slice(at).trim()}`)
            }
          }
          previous = { at, box }
        }
      }
    }
    return found
  }, selector)
}
