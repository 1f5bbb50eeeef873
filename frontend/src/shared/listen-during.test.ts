// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { listenDuring } from './listen-during'

describe('listenDuring', () => {
  const trace = () => {
    const log: string[] = []
    const register = (name: string, fails = false) => async () => {
      if (fails) throw new Error(`${name} refused`)
      log.push(`listen ${name}`)
      return () => log.push(`unlisten ${name}`)
    }
    return { log, register }
  }

  it.each([
    ['answers', async () => 'answer', 'answer'],
    ['fails', async () => Promise.reject(new Error('command failed')), 'command failed'],
  ])('listens before the command and stops listening after it %s', async (_, command, outcome) => {
    const { log, register } = trace()
    const run = async () => {
      log.push('call')
      return command()
    }
    const settled = await listenDuring([register('progress'), register('groups')], run).catch((e: Error) => e.message)
    expect(settled).toBe(outcome)
    expect(log).toEqual(['listen progress', 'listen groups', 'call', 'unlisten groups', 'unlisten progress'])
  })

  it('sends nothing and removes the listeners already registered when a registration fails', async () => {
    const { log, register } = trace()
    const run = async () => void log.push('call')
    await expect(listenDuring([register('progress'), register('groups', true)], run)).rejects.toThrow('groups refused')
    expect(log).toEqual(['listen progress', 'unlisten progress'])
  })
})
