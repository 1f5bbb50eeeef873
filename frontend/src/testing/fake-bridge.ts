import type { CommandAnswer, CommandName, Commands, EventName, Events } from '@/shared/contract'

type Args<C extends CommandName> = Commands[C]['args']
/** An answer to one command: its declared answer, or a function of its declared arguments. */
export type Reply<C extends CommandName> =
  | CommandAnswer<C>
  | ((args: Args<C>) => CommandAnswer<C> | Promise<CommandAnswer<C>>)

type Handler = (event: { event: string; payload: unknown }) => void

/**
 * The bridge as the stores see it, answering from the back end's declared contract: a reply
 * whose shape the back end no longer sends is a type error in the test that gives it. A command
 * without a reply answers null, as a command without an answer does.
 */
export class FakeBridge {
  private replies = new Map<string, Reply<CommandName>>()
  readonly calls: Array<{ command: string; args: unknown }> = []
  readonly listeners = new Map<string, Handler>()

  reply<C extends CommandName>(command: C, reply: Reply<C>): this {
    this.replies.set(command, reply as Reply<CommandName>)
    return this
  }

  /** The arguments each call of a command was sent with, in order. */
  sent<C extends CommandName>(command: C): Args<C>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args as Args<C>)
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    this.listeners.get(event)?.({ event, payload })
  }

  reset(): void {
    this.replies.clear()
    this.calls.length = 0
    this.listeners.clear()
  }

  readonly invoke = async (command: string, args?: unknown): Promise<unknown> => {
    this.calls.push({ command, args })
    const reply = this.replies.get(command)
    return typeof reply === 'function' ? (reply as (a: unknown) => unknown)(args) : (reply ?? null)
  }

  readonly listen = async (event: string, handler: Handler): Promise<() => void> => {
    this.listeners.set(event, handler)
    return () => {
      if (this.listeners.get(event) === handler) this.listeners.delete(event)
    }
  }
}

const shared = globalThis as { __quillmereFakeBridge?: FakeBridge }
/**
 * The one fake of a test file. Kept on the global object so that tests which load the page's
 * modules afresh still reach the instance the mocked bridge hands out.
 */
export const fakeBridge: FakeBridge = (shared.__quillmereFakeBridge ??= new FakeBridge())

/** The mocked bridge module, for a test's `vi.mock('@/bridge', ...)` factory to hand out. */
export const bridgeModule = {
  invoke: fakeBridge.invoke,
  listen: fakeBridge.listen,
  Channel: class {},
}
