// Where the focus goes when a dialog closes. A dialog hands it back to whatever had it when the
// dialog opened; one that opens only once its content is ready (a plan prepared after a click)
// finds the button that asked for it disabled meanwhile, so the focus would fall to the page. Such
// a dialog names the controls to return to instead: the first of them that takes the focus.
import { nextTick } from 'vue'

type Candidate = () => HTMLElement | null | undefined

/** Focuses the first candidate that takes the focus (one removed, disabled or hidden does not). */
export function focusFirstOf(candidates: readonly Candidate[]): boolean {
  for (const candidate of candidates) {
    const element = candidate()
    if (!element?.isConnected || (element as HTMLButtonElement).disabled) continue
    element.focus()
    if (document.activeElement === element) return true
  }
  return false
}

/**
 * A handler for a dialog's close-auto-focus event that gives the focus to the first of
 * `candidates` once the page has caught up with the close (the button that opened the dialog is
 * enabled again in that same update, or, where the close is handled after the click's own
 * handlers, in the task after it).
 */
export function focusOnClose(...candidates: Candidate[]): (event: Event) => void {
  return (event) => {
    event.preventDefault()
    void nextTick(() => {
      if (focusFirstOf(candidates)) return
      setTimeout(() => void nextTick(() => focusFirstOf(candidates)))
    })
  }
}
