import { settled } from './launch.mjs'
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

// What a test that failed with a dialog open leaves to the next one: the page as it would be found,
// its dialogs closed the way a person closes them.
export async function closeOpenDialogs(page) {
  for (let tries = 0; tries < 3 && (await page.locator('[role="dialog"]').count()) > 0; tries += 1) {
    await page.keyboard.press('Escape')
    await settled(page)
  }
}
