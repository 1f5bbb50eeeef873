// Temporary stand-in for the bridge's plugin wrappers (see index.ts).
import { invoke } from './index'

export const store = {
  load: (path: string) => invoke<number>('plugin:store|load', { path, options: { autoSave: false } }),
  get: <T>(rid: number, key: string) => invoke<[T, boolean]>('plugin:store|get', { rid, key }),
  set: (rid: number, key: string, value: unknown) => invoke<void>('plugin:store|set', { rid, key, value }),
  delete: (rid: number, key: string) => invoke<boolean>('plugin:store|delete', { rid, key }),
  save: (rid: number) => invoke<void>('plugin:store|save', { rid }),
  reload: (rid: number) => invoke<void>('plugin:store|reload', { rid }),
}

export const log = {
  write: (level: number, message: string) => invoke<void>('plugin:log|log', { level, message }),
}

export const app = {
  version: () => invoke<string>('plugin:app|version'),
}

export const os = {
  platform: () => invoke<string>('plugin:os|platform'),
}

export const opener = {
  openUrl: (url: string) => invoke<void>('plugin:opener|open_url', { url }),
}

export const windowOps = {
  minimize: () => invoke<void>('plugin:window|minimize', { label: 'main' }),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize', { label: 'main' }),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label: 'main' }),
  close: () => invoke<void>('plugin:window|close', { label: 'main' }),
}
