export const WIDE_WINDOW_MIN_WIDTH = 1100

export interface SidebarState {
  wide: boolean
  expanded: boolean
  preferredExpanded: boolean
}

export function initialSidebar(width: number): SidebarState {
  const wide = width >= WIDE_WINDOW_MIN_WIDTH
  return { wide, expanded: wide, preferredExpanded: true }
}

/** Only a crossing of the width limit changes the sidebar; the user's choice is kept for wide windows. */
export function sidebarAfterResize(state: SidebarState, width: number): SidebarState {
  const wide = width >= WIDE_WINDOW_MIN_WIDTH
  if (wide === state.wide) return state
  return { ...state, wide, expanded: wide && state.preferredExpanded }
}

/** A choice made in a narrow window is temporary: widening restores the one made while wide. */
export function toggledSidebar(state: SidebarState): SidebarState {
  const expanded = !state.expanded
  return { ...state, expanded, preferredExpanded: state.wide ? expanded : state.preferredExpanded }
}
