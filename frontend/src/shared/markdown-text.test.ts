import { describe, expect, it } from 'vitest'
import { parseMarkdown, parseRuns, safeLinkUrl } from './markdown-text'

describe('markdown text', () => {
  it('keeps markup as plain text runs', () => {
    const runs = parseRuns('<img src=x onerror=alert(1)> and <script>x</script>')
    expect(runs).toEqual([{ kind: 'text', text: '<img src=x onerror=alert(1)> and <script>x</script>' }])
  })

  it('reads bold, code and web links, and refuses other link schemes', () => {
    expect(parseRuns('**Safe** to clear `~/.npm` see [docs](https://docs.npmjs.com/cli) or [x](javascript:alert(1))')).toEqual([
      { kind: 'strong', text: 'Safe' },
      { kind: 'text', text: ' to clear ' },
      { kind: 'code', text: '~/.npm' },
      { kind: 'text', text: ' see ' },
      { kind: 'link', text: 'docs', url: 'https://docs.npmjs.com/cli' },
      { kind: 'text', text: ' or [x](javascript:alert(1))' },
    ])
    expect(safeLinkUrl('file:///etc/passwd')).toBeNull()
  })

  it('splits headings, paragraphs and lists', () => {
    expect(parseMarkdown('Conclusion first.\n\n- one\n- **two**\n\nAfter.')).toEqual([
      { kind: 'paragraph', runs: [{ kind: 'text', text: 'Conclusion first.' }] },
      { kind: 'list', items: [[{ kind: 'text', text: 'one' }], [{ kind: 'strong', text: 'two' }]] },
      { kind: 'paragraph', runs: [{ kind: 'text', text: 'After.' }] },
    ])
    // A heading stands alone, also when the next line follows without a blank line.
    expect(parseMarkdown('## Fixes\nFaster scans.\n### Known issues\n- none')).toEqual([
      { kind: 'heading', runs: [{ kind: 'text', text: 'Fixes' }] },
      { kind: 'paragraph', runs: [{ kind: 'text', text: 'Faster scans.' }] },
      { kind: 'heading', runs: [{ kind: 'text', text: 'Known issues' }] },
      { kind: 'list', items: [[{ kind: 'text', text: 'none' }]] },
    ])
  })
})
