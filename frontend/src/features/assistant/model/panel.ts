/** How wide the explanation panel is; the views keep this much room free beside it while it is open. */
export const AI_PANEL_WIDTH = 'min(420px, 45vw)'
/** The room a view leaves for the panel: its width and the gap around it. */
export const AI_PANEL_ROOM = `calc(${AI_PANEL_WIDTH} + 24px)`
