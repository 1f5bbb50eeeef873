// The front end's tests take time as an input, never as a constant of their own: every wait for
// something a test expects ends after one patience, the whole-run setting QUILLMERE_TEST_PATIENCE
// (whole seconds, 300 when unset; scripts/test exports it). A test that passes never waits that
// long; the setting only bounds how long a test that hangs holds the run, so a busy machine makes
// a run slower, never red. This is the one place that reads it, and the one place a length of time
// in milliseconds may be written in the browser tests and the unit tests.

const DEFAULT_SECONDS = 300

/** Whole seconds of patience from the setting's text; throws on anything else than 1-99999. */
export function patienceSeconds(text) {
  if (text === undefined || text === '') return DEFAULT_SECONDS
  if (!/^[1-9][0-9]{0,4}$/.test(text)) {
    throw new Error(`QUILLMERE_TEST_PATIENCE must be a whole number of seconds (1-99999), not '${text}'`)
  }
  return Number(text)
}

/** The longest any test waits for what it expects. */
export const PATIENCE_MS = patienceSeconds(process.env.QUILLMERE_TEST_PATIENCE) * 1000

/**
 * How long a check that something must NOT happen (a second dialog, a request that must not be
 * sent) watches for it. Such a check passes by waiting its whole length, so it cannot be one
 * patience; a fault that shows within it is caught on any machine, and one that shows later only
 * on a quiet one, which no length of waiting can change.
 */
export const MUST_NOT_HAPPEN_MS = 12_000

/** How often a wait looks again at what it waits for: a polling step, never a deadline. */
export const POLL_MS = 100

/** The bound of a suite (a `describe`) that waits for several things one after another. */
export const SUITE_MS = 4 * PATIENCE_MS

/** The bound of a whole test file in the runner: above any of its suites. */
export const FILE_MS = 6 * PATIENCE_MS
