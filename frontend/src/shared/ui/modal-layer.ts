// Dialogs share one stacking level, so the page order alone decides which is drawn on top, and a
// dialog mounted early (the folder browser lives in the shell) would open underneath the dialog
// that asked for it while the top layer holds the pointer and the focus. A dialog that opens from
// another takes the next layer above every dialog still open.
import { onScopeDispose, ref, watch, type Ref } from 'vue'

// Above the views' own dialogs (overlay 40, content 41 in the base styles) and below the menus,
// lists and tooltips (50 and up) that a dialog opens over itself.
const FIRST_LAYER = 42
let opened = 0

/** The stacking level of a dialog's overlay while `open`; its content goes one above. */
export function useModalLayer(open: () => boolean): Ref<number> {
  const layer = ref(FIRST_LAYER)
  let holding = false
  const release = () => {
    if (holding) opened = Math.max(0, opened - 1)
    holding = false
  }
  watch(
    open,
    (isOpen) => {
      if (isOpen && !holding) {
        layer.value = FIRST_LAYER + 2 * Math.min(opened, 3)
        opened += 1
        holding = true
      } else if (!isOpen) {
        release()
      }
    },
    { immediate: true },
  )
  onScopeDispose(release)
  return layer
}
