// The icons of the applications the reading lists, asked for as soon as a reading names them
// (whichever tab is shown), so the memory tab finds them ready.
import { watch, type Ref } from 'vue'
import type { MemoryApplication } from '@/shared/contract'
import { useFileIconStore, type IconItem } from '@/features/icons/store/file-icons'

const iconItem = (app: MemoryApplication): IconItem | null =>
  app.iconPath ? { path: app.iconPath, kind: app.isBundle ? 'directory' : 'file' } : null

export function useApplicationIcons(applications: Ref<readonly MemoryApplication[] | null>) {
  const icons = useFileIconStore()
  watch(applications, (apps) => {
    const items = (apps ?? []).map(iconItem).filter((item): item is IconItem => item !== null)
    if (items.length > 0) icons.want(items)
  })
  return (app: MemoryApplication): string | undefined => {
    const item = iconItem(app)
    return item ? icons.iconFor(item) : undefined
  }
}
