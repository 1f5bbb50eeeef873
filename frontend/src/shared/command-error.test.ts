// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { acceptCommandError, knownReason } from './command-error'

const busy = { code: 'operationBusy', retryable: true, details: { reason: 'scanResourcesReleasing' } }

describe('acceptCommandError', () => {
  it('accepts the back end error shape as it is', () => {
    expect(acceptCommandError(busy)).toEqual(busy)
    expect(acceptCommandError({ code: 'taskJoinFailed', retryable: false, details: {} })?.code).toBe('taskJoinFailed')
  })

  it.each([
    ['an unknown code', { ...busy, code: 'diskFull' }],
    ['a retryable flag that is text', { ...busy, retryable: 'true' }],
    ['missing details', { code: 'operationFailed', retryable: false }],
    ['details holding a number', { ...busy, details: { count: 3 } }],
    ['details that are an array', { ...busy, details: ['reason'] }],
    ['an Error', new Error('operationBusy')],
    ['a JSON text', JSON.stringify(busy)],
    ['null', null],
  ])('treats %s as a plain failure', (_name, value) => {
    expect(acceptCommandError(value)).toBeUndefined()
  })
})

describe('knownReason', () => {
  it('uses only reasons the interface has texts for', () => {
    expect(knownReason(acceptCommandError(busy))).toBe('scanResourcesReleasing')
    expect(knownReason(acceptCommandError({ ...busy, details: { reason: 'diskOnFire' } }))).toBeUndefined()
    expect(knownReason(acceptCommandError({ ...busy, details: { path: '/tmp' } }))).toBeUndefined()
  })
})
