// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { validMaxTokens, validTemperature } from './settings-form'

describe('assistant settings fields', () => {
  it.each([
    ['', true],
    ['  ', true],
    ['0', true],
    ['0.3', true],
    ['1.7', true],
    ['2', true],
    ['2.0', true],
    ['2.1', false],
    ['-0.1', false],
    ['0.25', false],
    ['abc', false],
    ['Infinity', false],
  ])('temperature %j is accepted: %s', (text, accepted) => {
    expect(validTemperature(text)).toBe(accepted)
  })

  it.each([
    ['', true],
    ['1', true],
    ['4096', true],
    ['4294967295', true],
    ['4294967296', false],
    ['0', false],
    ['1.5', false],
    ['1e3', false],
    ['-5', false],
  ])('token limit %j is accepted: %s', (text, accepted) => {
    expect(validMaxTokens(text)).toBe(accepted)
  })
})
