// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { trimBlanks } from './blanks'

describe('trimBlanks', () => {
  it.each([
    ['\u0085name\u0085', 'name'],
    ['\u3000\u00A0name\u2029', 'name'],
    ['\t a b \n', 'a b'],
    ['\uFEFFname', '\uFEFFname'],
    ['\u200Bname', '\u200Bname'],
    ['\u0085', ''],
  ])('trims %j to %j as Unicode white space', (text, trimmed) => {
    expect(trimBlanks(text)).toBe(trimmed)
  })
})
