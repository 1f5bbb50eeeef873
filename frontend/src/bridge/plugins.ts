// Thin wrappers over the framework commands the pages use. Each is one invoke of the command
// named in the permission table; the back end decides whether the calling window may use it.
import { invoke } from './core';

// ---- key-value store ----
export const store = {
  load: (path: string, options?: { autoSave?: boolean }) =>
    invoke<number>('plugin:store|load', { path, options: options ?? {} }),
  getStore: (path: string) => invoke<number | null>('plugin:store|get_store', { path }),
  get: <T>(rid: number, key: string) => invoke<[T | null, boolean]>('plugin:store|get', { rid, key }),
  set: (rid: number, key: string, value: unknown) => invoke<void>('plugin:store|set', { rid, key, value }),
  merge: (rid: number, key: string, value: Record<string, unknown>) =>
    invoke<unknown>('plugin:store|merge', { rid, key, value }),
  delete: (rid: number, key: string) => invoke<boolean>('plugin:store|delete', { rid, key }),
  save: (rid: number) => invoke<void>('plugin:store|save', { rid }),
  reload: (rid: number) => invoke<void>('plugin:store|reload', { rid }),
};

// ---- dialogs ----
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}
export const dialog = { open: openDialog };

// ---- opener ----
export const opener = {
  openUrl: (url: string, openWith?: string) => invoke<void>('plugin:opener|open_url', { url, with: openWith ?? null }),
  openPath: (path: string, openWith?: string) =>
    invoke<void>('plugin:opener|open_path', { path, with: openWith ?? null }),
  revealItemInDir: (path: string) => invoke<void>('plugin:opener|reveal_item_in_dir', { paths: [path] }),
};

// ---- application and OS ----
export const app = {
  getName: () => invoke<string>('plugin:app|name'),
  getVersion: () => invoke<string>('plugin:app|version'),
  getIdentifier: () => invoke<string>('plugin:app|identifier'),
};

export const os = {
  platform: () => invoke<string>('plugin:os|platform'),
  version: () => invoke<string>('plugin:os|version'),
  locale: () => invoke<string | null>('plugin:os|locale'),
};

export const process = {
  relaunch: () => invoke<void>('plugin:process|restart'),
};

// ---- files the user picked or dropped ----
export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
}
export const fs = {
  stat: (path: string) => invoke<FileInfo>('plugin:fs|stat', { path }),
  readFile: async (path: string) => new Uint8Array(await invoke<number[]>('plugin:fs|read_file', { path })),
};

// ---- paths ----
export type BaseDirectory = 'Home' | 'Music' | 'Documents' | 'Downloads' | 'Pictures' | 'Videos';
export const path = {
  resolveDirectory: (directory: BaseDirectory, relative = '') =>
    invoke<string>('plugin:path|resolve_directory', { directory, path: relative }),
};

// ---- log ----
export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}
export function log(
  level: LogLevel,
  message: string,
  options: { location?: string; file?: string; line?: number; keyValues?: Record<string, string> } = {},
): Promise<void> {
  return invoke<void>('plugin:log|log', { level, message, ...options });
}

// ---- the current window ----
const windowCommand =
  <T = void>(command: string) =>
  () =>
    invoke<T>(`plugin:window|${command}`);
export const currentWindow = {
  show: windowCommand('show'),
  hide: windowCommand('hide'),
  close: windowCommand('close'),
  setFocus: windowCommand('set_focus'),
  minimize: windowCommand('minimize'),
  toggleMaximize: windowCommand('toggle_maximize'),
  startDragging: windowCommand('start_dragging'),
  isMaximized: windowCommand<boolean>('is_maximized'),
  isVisible: windowCommand<boolean>('is_visible'),
  isFocused: windowCommand<boolean>('is_focused'),
  scaleFactor: windowCommand<number>('scale_factor'),
  innerSize: windowCommand<{ width: number; height: number }>('inner_size'),
};

// ---- updates ----
export const updater = {
  check: (options: { timeout?: number; headers?: Record<string, string> } = {}) =>
    invoke<Record<string, unknown> | null>('plugin:updater|check', options),
  download: (rid: number, onEvent: unknown, timeout?: number) =>
    invoke<number>('plugin:updater|download', timeout === undefined ? { rid, onEvent } : { rid, onEvent, timeout }),
  install: (rid: number, updateRid: number) => invoke<void>('plugin:updater|install', { rid, updateRid }),
};

// ---- resources ----
export const resources = {
  close: (rid: number) => invoke<void>('plugin:resources|close', { rid }),
};
