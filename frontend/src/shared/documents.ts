import type { KeyValueStore } from './host'

export const SETTINGS_DOCUMENT = 'settings.json'
export const INSTALLATION_DOCUMENT = 'installation.json'

/** A change to a stored document that did not reach its file; the document is as it was. */
export class NotSavedError extends Error {
  constructor(
    readonly document: string,
    readonly failure: unknown,
  ) {
    super(`${document} was not saved: ${failure instanceof Error ? failure.message : String(failure)}`)
    this.name = 'NotSavedError'
  }
}

/**
 * A stored document whose changes run strictly one after another, each followed by a save, so a
 * slow save can never be overtaken by a later change; reads wait until pending changes are done.
 */
export class SerialDocument {
  private tail: Promise<unknown> = Promise.resolve()
  private store: Promise<KeyValueStore> | undefined

  constructor(
    private readonly open: () => Promise<KeyValueStore>,
    readonly name = 'document',
  ) {}

  private opened(): Promise<KeyValueStore> {
    // A failed open is not remembered, so the next access tries again.
    this.store ??= this.open().catch((error: unknown) => {
      this.store = undefined
      throw error
    })
    return this.store
  }

  /**
   * Queues one mutation; it sees the store alone, and the document is saved when it succeeds.
   * A mutation that fails, in its change or its save, is taken back out of the store (each key it
   * touched gets its value from before), so a later save of another key cannot write it after all;
   * its caller gets a NotSavedError.
   */
  mutate(change: (store: KeyValueStore) => Promise<void>): Promise<void> {
    const run = this.tail.then(async () => {
      const store = await this.opened()
      const before = new Map<string, unknown>()
      const remember = async (key: string) => {
        if (!before.has(key)) before.set(key, await store.get(key))
      }
      const recorded: KeyValueStore = {
        get: (key) => store.get(key),
        set: async (key, value) => {
          await remember(key)
          await store.set(key, value)
        },
        merge: async (key, members) => {
          await remember(key)
          return store.merge(key, members)
        },
        delete: async (key) => {
          await remember(key)
          await store.delete(key)
        },
        save: () => store.save(),
      }
      try {
        await change(recorded)
        await store.save()
      } catch (failure) {
        for (const [key, value] of [...before].reverse()) {
          await (value === undefined ? store.delete(key) : store.set(key, value)).catch(() => undefined)
        }
        throw new NotSavedError(this.name, failure)
      }
    })
    // A failure belongs to its caller; the queue itself carries on with the next change.
    this.tail = run.catch(() => undefined)
    return run
  }

  set(key: string, value: unknown): Promise<void> {
    return this.mutate((store) => store.set(key, value))
  }

  /** Sets only the named members of the object at `key`; answers the whole value as saved. */
  async merge(key: string, members: Record<string, unknown>): Promise<unknown> {
    let merged: unknown
    await this.mutate(async (store) => {
      merged = await store.merge(key, members)
    })
    return merged
  }

  delete(key: string): Promise<void> {
    return this.mutate((store) => store.delete(key))
  }

  async get<T>(key: string): Promise<T | undefined> {
    await this.tail
    return (await this.opened()).get<T>(key)
  }
}

const LOWER_CASE_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/

export interface InstallationIdentity {
  schemaVersion: 1
  installId: string
}

function isIdentity(value: unknown): value is InstallationIdentity {
  if (typeof value !== 'object' || value === null) return false
  const record = value as Record<string, unknown>
  return record.schemaVersion === 1 && typeof record.installId === 'string' && LOWER_CASE_UUID.test(record.installId)
}

/**
 * The installation's identity, created on first need. Concurrent first callers share one
 * creation so that the back end and every area see the same id.
 */
export class InstallationIdentityDocument {
  private pending: Promise<InstallationIdentity> | undefined

  constructor(
    private readonly document: SerialDocument,
    private readonly randomUuid: () => string = () => crypto.randomUUID(),
  ) {}

  identity(): Promise<InstallationIdentity> {
    this.pending ??= this.load().catch((error: unknown) => {
      this.pending = undefined
      throw error
    })
    return this.pending
  }

  private async load(): Promise<InstallationIdentity> {
    const stored = await this.document.get<unknown>('identity')
    if (isIdentity(stored)) return stored
    const created: InstallationIdentity = { schemaVersion: 1, installId: this.randomUuid().toLowerCase() }
    await this.document.set('identity', created)
    return created
  }
}
