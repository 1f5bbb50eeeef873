// The one place that knows the framework's plugin calls; everything else goes through here so a
// change of the bridge's plugin helpers touches a single file.
import { listen as listenToEvent, onReconnected } from '@/bridge/core'
import { app, currentWindow, log, openDialog, opener, os, path, store } from '@/bridge/plugins'
import { isWindowPage } from '@/bridge/window-transport'
import { chooseFolderInPage } from './folder-browser'

export interface KeyValueStore {
  get<T>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  /**
   * Sets only the named members of the object at `key`, keeping the others as the document holds
   * them (another page may have changed them); answers the whole value now at `key`.
   */
  merge(key: string, members: Record<string, unknown>): Promise<unknown>
  delete(key: string): Promise<void>
  save(): Promise<void>
}

/** A change of a stored document, as every open page hears of it. */
export interface StoredChange {
  path: string
  key: string
  value: unknown
  exists: boolean
}

/** Calls `handler` with every change made to a stored document, by this page or another. */
export function listenToStoreChanges(handler: (change: StoredChange) => void): Promise<() => void> {
  return listenToEvent<StoredChange>('store://change', (event) => handler(event.payload))
}

/**
 * Opens a stored document without automatic saving: every change is saved explicitly. After the
 * page's connection to the back end was re-established, the next access opens the document
 * again, since the handle held before may be gone with the old connection.
 */
export async function openStore(path: string): Promise<KeyValueStore> {
  let handle: Promise<number> | undefined
  const rid = () =>
    (handle ??= store.load(path, { autoSave: false }).catch((error: unknown) => {
      handle = undefined
      throw error
    }))
  await rid()
  onReconnected(() => {
    handle = undefined
  })
  return {
    async get<T>(key: string) {
      const [value, exists] = await store.get<T>(await rid(), key)
      return exists ? (value as T) : undefined
    },
    set: async (key, value) => store.set(await rid(), key, value),
    merge: async (key, members) => store.merge(await rid(), key, members),
    async delete(key) {
      await store.delete(await rid(), key)
    },
    save: async () => store.save(await rid()),
  }
}

export function writeNativeLog(level: number, message: string): Promise<void> {
  return log(level, message)
}

export const appVersion = (): Promise<string> => app.getVersion()
export const osPlatform = (): Promise<string> => os.platform()

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:'])

/** Opens a link in the default browser; other schemes are refused rather than handed on. */
export async function openExternalUrl(url: string): Promise<void> {
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    throw new Error(`refused url: ${url}`)
  }
  if (!OPENABLE_SCHEMES.has(parsed.protocol)) throw new Error(`refused url scheme: ${parsed.protocol}`)
  await opener.openUrl(parsed.href)
}

export const mainWindow = {
  minimize: () => currentWindow.minimize(),
  toggleMaximize: () => currentWindow.toggleMaximize(),
  isMaximized: () => currentWindow.isMaximized(),
  close: () => currentWindow.close(),
  startDragging: () => currentWindow.startDragging(),
}

export type StandardFolder = 'Home' | 'Downloads' | 'Documents' | 'Pictures' | 'Videos' | 'Music'

/** The user's standard folder of that kind, as the framework resolves it. */
export const resolveStandardFolder = (folder: StandardFolder): Promise<string> => path.resolveDirectory(folder)

/** True in a window of the program; false in a browser tab, which can neither show native dialogs nor act on a window. */
export const inProgramWindow = (): boolean => isWindowPage()

/** Asks the user for folders; an empty list when the dialog was dismissed. */
export async function chooseFolders(options: { multiple: boolean; title?: string }): Promise<string[]> {
  if (!inProgramWindow()) {
    const folder = await chooseFolderInPage(options.title)
    return folder === null ? [] : [folder]
  }
  const chosen = await openDialog({ directory: true, multiple: options.multiple, title: options.title })
  if (chosen === null) return []
  return Array.isArray(chosen) ? chosen : [chosen]
}
