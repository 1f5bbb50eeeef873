/** Registers an event listener and answers the function that removes it. */
export type Registration = () => Promise<() => void>

/**
 * Runs a command while the given listeners hear its events. Every listener is registered before
 * the command is sent, so no early event is missed, and each one that was registered is removed
 * once the command settles, whether it answered, failed or was never sent because a later
 * registration failed.
 */
export async function listenDuring<T>(registrations: readonly Registration[], run: () => Promise<T>): Promise<T> {
  const stops: Array<() => void> = []
  try {
    for (const register of registrations) stops.push(await register())
    return await run()
  } finally {
    for (const stop of stops.reverse()) stop()
  }
}
