// Where the keyboard focus goes as the analysis moves between folders. Opening a folder replaces
// the cells (and a scan replaces the whole body with its progress while it runs), so the focused
// cell is gone and the focus would fall to the page: it goes to the new folder's first cell, or,
// after going up, to the cell of the folder the user came out of; an empty folder focuses its
// breadcrumb. A focus the user still has somewhere else (a Back button that stays enabled, the
// path field) is left where it is.
//
// Alt+← and Backspace go up one folder, as in a file manager: not while typing in a field, and not
// from a dialog or menu opened over the view.
import { nextTick, onActivated, onDeactivated, onMounted, onUnmounted, watch, type Ref } from 'vue'
import { entryOnTheWay, type AnalysisResult, type Crumb } from '../model/analysis-model'

/** Marks a cell of the treemap or the list, with the entry's key (or path) as its value. */
export const CELL_ATTRIBUTE = 'data-cell'
export const cellKey = (entry: { entryKey: string | null; path: string }): string => entry.entryKey ?? entry.path

function typingIn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true
  return target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].includes(target.type)
}

/** Whether the focus is gone: on nothing, on the page itself, on an element removed or disabled. */
function focusLost(): boolean {
  const focused = document.activeElement
  if (!focused || focused === document.body || !focused.isConnected) return true
  return (focused as { disabled?: unknown }).disabled === true
}

/** Whether a key press asks to go up one folder. */
export function asksToGoUp(event: KeyboardEvent): boolean {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.shiftKey) return false
  const target = event.target instanceof Element ? event.target : null
  if (target?.closest('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]')) return false
  if (event.key === 'ArrowLeft') return event.altKey
  return event.key === 'Backspace' && !event.altKey && !typingIn(event.target)
}

export function useFolderFocus(options: {
  view: Ref<HTMLElement | null>
  result: () => AnalysisResult | undefined
  scanning: () => boolean
  busy: () => boolean
  crumbs: () => readonly Crumb[]
  goTo: (crumb: Crumb) => Promise<void>
}): void {
  let active = false
  // Set when the user went up by a key: the focus follows even from a button that stays.
  let follow = false
  let shownBefore: AnalysisResult | undefined = options.result()

  function cells(): HTMLElement[] {
    return [...(options.view.value?.querySelectorAll<HTMLElement>(`[${CELL_ATTRIBUTE}]`) ?? [])]
  }
  const focusable = (cell: HTMLElement | undefined) => cell?.querySelector<HTMLElement>('button:not(:disabled)') ?? undefined

  function place(before: AnalysisResult | undefined): void {
    const shown = options.result()
    let target: HTMLElement | undefined
    if (shown && before && shown !== before) {
      const left = entryOnTheWay(shown.entries, before.root, before.rootKey)
      if (left) target = focusable(cells().find((cell) => cell.getAttribute(CELL_ATTRIBUTE) === cellKey(left)))
    }
    target ??= focusable(cells()[0])
    target ??= options.view.value?.querySelector<HTMLElement>('.qm-crumb[aria-current="location"]') ?? undefined
    target?.focus()
  }

  watch([options.result, options.scanning], async ([shown, scanning]) => {
    if (scanning) return
    const before = shownBefore
    shownBefore = shown
    if (!active) return
    await nextTick()
    if (!follow && !focusLost()) return
    follow = false
    place(before)
  })

  function onKey(event: KeyboardEvent): void {
    if (!asksToGoUp(event)) return
    // Alt+← is also the browser's Back, which would leave the program's page.
    event.preventDefault()
    const path = options.crumbs()
    const parent = path[path.length - 2]
    if (!parent || options.busy()) return
    follow = true
    void options.goTo(parent)
  }
  const start = () => {
    if (active) return
    active = true
    document.addEventListener('keydown', onKey)
  }
  const stop = () => {
    active = false
    document.removeEventListener('keydown', onKey)
  }
  onMounted(start)
  onActivated(start)
  onDeactivated(stop)
  onUnmounted(stop)
}
