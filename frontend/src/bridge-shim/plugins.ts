// Temporary stand-in for the bridge's plugin wrappers (see index.ts): the subset the pages use,
// with the same names and signatures.
import { invoke } from './index'

export const store = {
  load: (path: string, options?: { autoSave?: boolean }) =>
    invoke<number>('plugin:store|load', { path, options: options ?? {} }),
  get: <T>(rid: number, key: string) => invoke<[T | null, boolean]>('plugin:store|get', { rid, key }),
  set: (rid: number, key: string, value: unknown) => invoke<void>('plugin:store|set', { rid, key, value }),
  delete: (rid: number, key: string) => invoke<boolean>('plugin:store|delete', { rid, key }),
  save: (rid: number) => invoke<void>('plugin:store|save', { rid }),
  reload: (rid: number) => invoke<void>('plugin:store|reload', { rid }),
}

export const opener = {
  openUrl: (url: string, openWith?: string) => invoke<void>('plugin:opener|open_url', { url, with: openWith ?? null }),
}

export const app = {
  getVersion: () => invoke<string>('plugin:app|version'),
}

export const os = {
  platform: () => invoke<string>('plugin:os|platform'),
}

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export function log(level: LogLevel, message: string): Promise<void> {
  return invoke<void>('plugin:log|log', { level, message })
}

const windowCommand =
  <T = void>(command: string) =>
  () =>
    invoke<T>(`plugin:window|${command}`)

export const currentWindow = {
  close: windowCommand('close'),
  minimize: windowCommand('minimize'),
  toggleMaximize: windowCommand('toggle_maximize'),
  startDragging: windowCommand('start_dragging'),
  isMaximized: windowCommand<boolean>('is_maximized'),
}
