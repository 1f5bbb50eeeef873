// Markdown from outside (an assistant's answer, a release's notes) is untrusted. It is turned into
// plain data (blocks of text runs) that the page renders with text interpolation only, so no markup
// in it can ever reach the page as HTML; a link becomes a run the user must confirm before the
// opener gets it.

export type Run =
  | { kind: 'text'; text: string }
  | { kind: 'strong'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'link'; text: string; url: string }

export type Block = { kind: 'heading'; runs: Run[] } | { kind: 'paragraph'; runs: Run[] } | { kind: 'list'; items: Run[][] }

const LINK = /\[([^\]\n]{1,200})\]\(([^)\s]{1,2000})\)/
const INLINE = /(\*\*[^*\n]+\*\*|`[^`\n]+`|\[[^\]\n]{1,200}\]\([^)\s]{1,2000}\))/g

/** Only web links are offered; any other scheme stays as plain text. */
export function safeLinkUrl(url: string): string | null {
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : null
  } catch {
    return null
  }
}

export function parseRuns(line: string): Run[] {
  const runs: Run[] = []
  let last = 0
  for (const match of line.matchAll(INLINE)) {
    const at = match.index ?? 0
    if (at > last) runs.push({ kind: 'text', text: line.slice(last, at) })
    const token = match[0]
    if (token.startsWith('**')) runs.push({ kind: 'strong', text: token.slice(2, -2) })
    else if (token.startsWith('`')) runs.push({ kind: 'code', text: token.slice(1, -1) })
    else {
      const [, text, url] = LINK.exec(token) ?? []
      const safe = url ? safeLinkUrl(url) : null
      runs.push(safe ? { kind: 'link', text: text ?? safe, url: safe } : { kind: 'text', text: token })
    }
    last = at + token.length
  }
  if (last < line.length) runs.push({ kind: 'text', text: line.slice(last) })
  // Neighbouring plain runs read as one text.
  return runs.reduce<Run[]>((merged, run) => {
    const previous = merged[merged.length - 1]
    if (run.kind === 'text' && previous?.kind === 'text') previous.text += run.text
    else merged.push({ ...run })
    return merged
  }, [])
}

/** Paragraphs split at blank lines; lines starting with "-", "*" or "1." form lists; "#" lines are headings. */
export function parseMarkdown(markdown: string): Block[] {
  const blocks: Block[] = []
  let paragraph: string[] = []
  let list: Run[][] | null = null
  const flush = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', runs: parseRuns(paragraph.join(' ')) })
    paragraph = []
    if (list) blocks.push({ kind: 'list', items: list })
    list = null
  }
  for (const raw of markdown.replace(/\r\n?/g, '\n').split('\n')) {
    const line = raw.trim()
    const item = /^(?:[-*+]|\d{1,3}[.)])\s+(.*)$/.exec(line)
    const heading = /^#{1,6}\s+(.*)$/.exec(line)
    if (line === '') {
      flush()
    } else if (heading) {
      flush()
      blocks.push({ kind: 'heading', runs: parseRuns(heading[1] ?? '') })
    } else if (item) {
      if (paragraph.length > 0) {
        blocks.push({ kind: 'paragraph', runs: parseRuns(paragraph.join(' ')) })
        paragraph = []
      }
      ;(list ??= []).push(parseRuns(item[1] ?? ''))
    } else {
      if (list) flush()
      paragraph.push(line)
    }
  }
  flush()
  return blocks
}
