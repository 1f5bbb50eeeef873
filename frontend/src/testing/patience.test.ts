// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { patienceSeconds } from '../../e2e/patience.mjs'

describe('the tests\' patience setting', () => {
  it.each([
    [undefined, 300],
    ['', 300],
    ['1', 1],
    ['45', 45],
    ['99999', 99999],
  ])('reads %j as %i seconds', (text, seconds) => {
    expect(patienceSeconds(text)).toBe(seconds)
  })

  it.each(['0', '-5', '1.5', '100000', ' 30', '30s', '007', 'abc'])('refuses %j, naming it', (text) => {
    expect(() => patienceSeconds(text)).toThrow(`not '${text}'`)
  })
})
