/**
 * How wide the explanation panel is; the views keep this much room free beside it while it is open.
 * Narrower in a small window (384 px at 1280 px), so the view beside it keeps room for its rows.
 */
export const AI_PANEL_WIDTH = 'clamp(300px, 30vw, 420px)'
/** The room a view leaves for the panel: its width and the gap around it. */
export const AI_PANEL_ROOM = `calc(${AI_PANEL_WIDTH} + 24px)`
