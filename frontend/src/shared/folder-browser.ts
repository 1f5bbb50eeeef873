// The page's own folder browser, used where no native dialog can be shown: a browser tab has no
// window of the program to put one on. One choice is open at a time; the shell shows it.
import { shallowRef } from 'vue'
import { acceptCommandError } from './command-error'
import { call, type FolderListing } from './contract'

export type { FolderListing }

export interface FolderChoiceRequest {
  title?: string
  answer: (path: string | null) => void
}

/** The choice the page is waiting for, if any. */
export const pendingFolderChoice = shallowRef<FolderChoiceRequest | undefined>(undefined)

/** Asks the user for one folder in the page; null when dismissed. A newer request dismisses an older one. */
export function chooseFolderInPage(title?: string): Promise<string | null> {
  pendingFolderChoice.value?.answer(null)
  return new Promise((resolve) => {
    const request: FolderChoiceRequest = {
      title,
      answer: (path) => {
        if (pendingFolderChoice.value === request) pendingFolderChoice.value = undefined
        resolve(path)
      },
    }
    pendingFolderChoice.value = request
  })
}

/** The folder names directly inside `path`, as the host lists them. */
export function listFolders(path: string): Promise<FolderListing> {
  return call('list_folders', { path })
}

/** Why a path could not be listed, as the browser tells the user. */
export type ListingFailure = 'pathNotFound' | 'notAFolder' | 'folderIsLink' | 'pathNotAbsolute' | 'unavailable'

const LISTING_FAILURES: readonly string[] = ['pathNotFound', 'notAFolder', 'folderIsLink', 'pathNotAbsolute']

/** The failure a refused listing names; anything else is an unreadable folder. */
export function listingFailure(error: unknown): ListingFailure {
  const reason = acceptCommandError(error)?.details.reason
  return reason !== undefined && LISTING_FAILURES.includes(reason) ? (reason as ListingFailure) : 'unavailable'
}

export function joinFolder(parent: string, name: string): string {
  return parent.endsWith('/') ? `${parent}${name}` : `${parent}/${name}`
}

/** The folder above `path`; the root is its own parent. */
export function parentFolder(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  const cut = trimmed.lastIndexOf('/')
  return cut <= 0 ? '/' : trimmed.slice(0, cut)
}
