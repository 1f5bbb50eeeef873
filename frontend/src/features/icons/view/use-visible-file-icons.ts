import { onBeforeUnmount, onMounted, onUpdated, type Ref } from 'vue'
import type { FileIconItemKind } from '@/shared/contract'
import { useFileIconStore } from '../store/file-icons'

/**
 * Asks for the icons of the rows of `container` as they come into view. A row names its item with
 * `data-icon-path` and `data-icon-kind`. Without an intersection observer every row counts as
 * visible.
 */
export function useVisibleFileIcons(container: Ref<HTMLElement | null>): void {
  const icons = useFileIconStore()
  const observed = new WeakSet<Element>()
  const itemOf = (element: Element) => ({
    path: element.getAttribute('data-icon-path') ?? '',
    kind: (element.getAttribute('data-icon-kind') ?? 'file') as FileIconItemKind,
  })
  const observer =
    typeof IntersectionObserver === 'undefined'
      ? null
      : new IntersectionObserver((entries) => {
          icons.want(entries.filter((entry) => entry.isIntersecting).map((entry) => itemOf(entry.target)))
        })

  function watchRows(): void {
    const rows = container.value?.querySelectorAll('[data-icon-path]') ?? []
    const fresh = Array.from(rows).filter((row) => !observed.has(row))
    for (const row of fresh) observed.add(row)
    if (observer) for (const row of fresh) observer.observe(row)
    else icons.want(fresh.map(itemOf))
  }

  onMounted(watchRows)
  onUpdated(watchRows)
  onBeforeUnmount(() => observer?.disconnect())
}
