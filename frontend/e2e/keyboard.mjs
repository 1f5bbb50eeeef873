// Where the keyboard focus stands and how Tab moves it, for the suites driven by the keyboard alone.

/**
 * The helpers over the page `current()` answers (a suite opens its page after it registers them):
 * `focused()` says what has the focus (its test id, the cell it is in, its text, the dialog it is
 * in, whether it is in the assistant panel); `focusIsOn(selector)`; `tabTo(selector)` presses Tab
 * (Shift+Tab with `back`) until the focus is on what `selector` finds.
 */
export function keyboardOf(current) {
  const focused = () =>
    current().evaluate(() => {
      const element = document.activeElement
      if (!element || element === document.body) return { body: true }
      return {
        testId: element.getAttribute('data-testid'),
        cell: element.closest('[data-cell]')?.getAttribute('data-cell') ?? null,
        text: element.textContent.trim(),
        inDialog: element.closest('[role="dialog"], [role="alertdialog"]')?.getAttribute('data-testid') ?? null,
        inPanel: element.closest('[data-testid="ai-panel"]') !== null,
      }
    })
  const focusIsOn = (selector) => current().evaluate((s) => document.activeElement?.matches(s) ?? false, selector)
  const tabTo = async (selector, { back = false } = {}) => {
    for (let presses = 0; presses < 400; presses += 1) {
      if (await focusIsOn(selector)) return
      await current().keyboard.press(back ? 'Shift+Tab' : 'Tab')
    }
    throw new Error(`Tab never reached ${selector}; the focus is on ${JSON.stringify(await focused())}`)
  }
  return { focused, focusIsOn, tabTo }
}
