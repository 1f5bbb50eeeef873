// The characters Unicode counts as white space. The back end trims names, patterns and tags by
// exactly this set; the page's own String.prototype.trim differs in two places (it keeps the
// next-line character U+0085 and removes the byte-order mark U+FEFF), so a value checked here
// with trim() could pass here and be refused there, or the other way round.
const BLANK = '\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000'
const EDGES = new RegExp(`^[${BLANK}]+|[${BLANK}]+$`, 'g')

/** The text without leading and trailing Unicode white space. */
export function trimBlanks(text: string): string {
  return text.replace(EDGES, '')
}
