// System settings by name, for the optimization view and the history alike.
import { idLabelKey } from '@/shared/i18n'

/** A readable name made from the setting's id: "explorer · show file extensions". */
export function settingName(settingId: string): string {
  const [, area = '', name = ''] = settingId.split('.')
  return area && name ? `${area} · ${name.replaceAll('-', ' ')}` : settingId
}

/** The key of the name the optimization view shows for a setting, where this build has one. */
export function settingNameKey(settingId: string): string {
  return `systemOptimization.items.${idLabelKey(settingId)}.name`
}
