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
