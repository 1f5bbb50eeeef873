export const THEMES = ['system', 'light', 'dark'] as const
export type Theme = (typeof THEMES)[number]

const darkQuery = (): MediaQueryList | undefined =>
  typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : undefined

let stopFollowing: (() => void) | undefined

/** Applies a theme to the page; "system" follows the system's scheme until another is chosen. */
export function applyTheme(theme: Theme): void {
  stopFollowing?.()
  stopFollowing = undefined
  const root = document.documentElement
  if (theme !== 'system') {
    root.dataset.theme = theme
    return
  }
  const query = darkQuery()
  const update = () => {
    root.dataset.theme = query?.matches ? 'dark' : 'light'
  }
  update()
  if (query) {
    query.addEventListener('change', update)
    stopFollowing = () => query.removeEventListener('change', update)
  }
}
