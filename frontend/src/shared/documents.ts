import type { KeyValueStore } from './host'

export const SETTINGS_DOCUMENT = 'settings.json'
export const INSTALLATION_DOCUMENT = 'installation.json'

/**
 * A stored document whose changes run strictly one after another, each followed by a save, so a
 * slow save can never be overtaken by a later change; reads wait until pending changes are done.
 */
export class SerialDocument {
  private tail: Promise<unknown> = Promise.resolve()
  private store: Promise<KeyValueStore> | undefined

  constructor(private readonly open: () => Promise<KeyValueStore>) {}

  private opened(): Promise<KeyValueStore> {
    // A failed open is not remembered, so the next access tries again.
    this.store ??= this.open().catch((error: unknown) => {
      this.store = undefined
      throw error
    })
    return this.store
  }

  /** Queues one mutation; it sees the store alone, and the document is saved when it succeeds. */
  mutate(change: (store: KeyValueStore) => Promise<void>): Promise<void> {
    const run = this.tail.then(async () => {
      const store = await this.opened()
      await change(store)
      await store.save()
    })
    // A failure belongs to its caller; the queue itself carries on with the next change.
    this.tail = run.catch(() => undefined)
    return run
  }

  set(key: string, value: unknown): Promise<void> {
    return this.mutate((store) => store.set(key, value))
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
