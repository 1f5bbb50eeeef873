import type { KeyValueStore } from '@/shared/host'

/**
 * An in-memory key-value store that records every operation; `saved` is what a fresh reader of
 * the file would see. Operations can be slowed down or made to fail to expose ordering faults.
 */
export class MemoryStore implements KeyValueStore {
  readonly values = new Map<string, unknown>()
  saved: Record<string, unknown> = {}
  readonly log: string[] = []
  delays: Partial<Record<'get' | 'set' | 'merge' | 'delete' | 'save', number>> = {}
  failing = new Set<string>()

  constructor(initial: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(initial)) this.values.set(k, structuredClone(v))
    this.saved = structuredClone(initial)
  }

  private async step(op: 'get' | 'set' | 'merge' | 'delete' | 'save', key = ''): Promise<void> {
    const delay = this.delays[op]
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay))
    if (this.failing.has(op) || this.failing.has(`${op}:${key}`)) throw new Error(`${op} failed`)
    this.log.push(key ? `${op}:${key}` : op)
  }

  async get<T>(key: string): Promise<T | undefined> {
    await this.step('get', key)
    return structuredClone(this.values.get(key)) as T | undefined
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.step('set', key)
    this.values.set(key, structuredClone(value))
  }

  async merge(key: string, members: Record<string, unknown>): Promise<unknown> {
    await this.step('merge', key)
    const held = this.values.get(key)
    const merged = typeof held === 'object' && held !== null && !Array.isArray(held) ? { ...held, ...members } : { ...members }
    this.values.set(key, structuredClone(merged))
    return structuredClone(merged)
  }

  async delete(key: string): Promise<void> {
    await this.step('delete', key)
    this.values.delete(key)
  }

  async save(): Promise<void> {
    await this.step('save')
    this.saved = structuredClone(Object.fromEntries(this.values))
  }
}
