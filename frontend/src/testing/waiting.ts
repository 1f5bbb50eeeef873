import { vi } from 'vitest'
import { PATIENCE_MS } from '../../e2e/patience.mjs'

/**
 * Waits until `check` returns without throwing and answers what it returned, bounded by the run's
 * patience. Vitest's own wait gives up after one second, which a busy machine outlasts while a
 * store is still on its way to the state a test waits for.
 */
export function waitFor<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: PATIENCE_MS })
}
