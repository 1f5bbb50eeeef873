/**
 * Listener registrations owned by one component. Registrations finish asynchronously, so one
 * that completes after the owner is gone is undone at once instead of leaking.
 */
export class ListenerScope {
  private readonly unlisteners: Array<() => void> = []
  private disposed = false

  constructor(private readonly onFailure: (error: unknown) => void) {}

  add(registration: Promise<() => void>): Promise<void> {
    return registration.then(
      (unlisten) => {
        if (this.disposed) unlisten()
        else this.unlisteners.push(unlisten)
      },
      (error: unknown) => {
        if (!this.disposed) this.onFailure(error)
      },
    )
  }

  dispose(): void {
    this.disposed = true
    for (const unlisten of this.unlisteners.splice(0)) unlisten()
  }

  get active(): boolean {
    return !this.disposed
  }
}
