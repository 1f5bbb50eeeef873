// @vitest-environment node
// The label documents are shared with the native side, so they are checked as files here, not
// through the compiled bundles.
import { readdirSync, readFileSync } from 'node:fs'
import { basename, resolve } from 'node:path'
import { baseCompile } from '@intlify/message-compiler'
import { describe, expect, it } from 'vitest'
import { ERROR_CODES, ERROR_REASONS } from '@/shared/command-error'
import { LANGUAGES } from '@/shared/languages'
import { KEEPER_RULES, THEMES } from '@/features/settings/model/settings'
import { SIDEBAR_GROUPS, VIEW_IDS } from '@/features/navigation/model/views'
import { DISPLAY_STATES, displayStateKey } from '@/features/settings/store/status-display'

const LABELS = resolve(__dirname, '../../../catalog/labels')
const RULES = resolve(__dirname, '../../../catalog/rules')
const CLEANERS = resolve(__dirname, '../../../core/cleanup')
const SECTION_ORDER = [
  'ai', 'navigation', 'privacy', 'navigationGroups', 'systemMaintenance', 'systemOptimization',
  'applicationClose', 'startup', 'common', 'errors', 'errorTitles', 'errorReasons', 'folderPicker',
  'scanScope', 'overview', 'cleanup', 'analysis', 'storageScanExclusions', 'largeFiles',
  'fileCategories', 'duplicateFiles', 'applicationLeftovers', 'applicationUninstall', 'history',
  'settings', 'updates', 'loading', 'cleanupRules', 'monitoring', 'systemStatus', 'webviewRuntime',
  'memoryRelease',
]

type Doc = Record<string, unknown>
const raw = Object.fromEntries(LANGUAGES.map((l) => [l, readFileSync(resolve(LABELS, `${l}.json`), 'utf8')]))
const docs = Object.fromEntries(LANGUAGES.map((l) => [l, JSON.parse(raw[l]!) as Doc]))

function leaves(value: unknown, path: string[] = [], out = new Map<string, unknown>()): Map<string, unknown> {
  if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
    for (const [key, child] of Object.entries(value)) leaves(child, [...path, key], out)
  } else {
    out.set(path.join('/'), value)
  }
  return out
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
// The placeholder names the interface fills in; a text that names another one is never filled.
const KNOWN_PLACEHOLDERS = new Set([
  'count', 'name', 'value', 'size', 'failed', 'changed', 'total', 'version', 'files', 'application', 'completed', 'folders', 'items', 'reclaimable', 'available', 'item', 'minutes', 'percent', 'selected', 'skipped', 'source', 'component', 'label', 'processes', 'seconds', 'time', 'applications', 'bytes', 'checked', 'column', 'current', 'direction', 'downloaded', 'id', 'index', 'limit', 'locations', 'path', 'pending', 'position', 'profile', 'protected', 'remaining', 'url', 'used',
])
const pluralForms = (text: string) => text.split(' | ').length

describe('label documents', () => {
  it('exist for exactly the five languages, pretty-printed with a final line break', () => {
    expect(readdirSync(LABELS).filter((f) => f.endsWith('.json')).sort()).toEqual(
      LANGUAGES.map((l) => `${l}.json`).sort(),
    )
    for (const language of LANGUAGES) {
      expect(raw[language], language).toBe(`${JSON.stringify(docs[language], null, 2)}\n`)
    }
  })

  it('have the same sections in the shared order, the same key paths and only string texts', () => {
    const reference = leaves(docs['en-US'])
    const sections = Object.keys(docs['en-US']!)
    expect(sections).toEqual(SECTION_ORDER.filter((s) => sections.includes(s)))
    for (const language of LANGUAGES) {
      const doc = docs[language]!
      expect(Object.keys(doc), language).toEqual(sections)
      const paths = leaves(doc)
      expect([...paths.keys()].sort(), language).toEqual([...reference.keys()].sort())
      for (const [path, text] of paths) {
        expect(typeof text, `${language} ${path}`).toBe('string')
        expect(path.split('/').length, `${language} ${path}`).toBeLessThanOrEqual(4)
        expect(path, `${language} ${path}`).not.toMatch(/[~]/)
      }
    }
  })

  it('use only known placeholders, the same ones and the same plural forms in every language', () => {
    const reference = leaves(docs['en-US'])
    for (const language of LANGUAGES) {
      for (const [path, text] of leaves(docs[language])) {
        const english = reference.get(path) as string
        expect(placeholders(text as string).filter((name) => !KNOWN_PLACEHOLDERS.has(name!)), `${language} ${path}`).toEqual([])
        expect(placeholders(text as string), `${language} ${path}`).toEqual(placeholders(english))
        expect(pluralForms(text as string), `${language} ${path}`).toBe(pluralForms(english))
        if (pluralForms(english) > 1) expect([2, 3], path).toContain(pluralForms(english))
      }
    }
  })

  it('compile as messages without errors (no stray braces, pipes or link markers)', () => {
    for (const language of LANGUAGES) {
      for (const [path, text] of leaves(docs[language])) {
        const errors: string[] = []
        baseCompile(text as string, { onError: (e) => errors.push(e.message) })
        expect(errors, `${language} ${path}`).toEqual([])
      }
    }
  })

  it('hold the texts native code shows, exactly', () => {
    const native: Record<string, Record<string, string>> = {
      'en-US': { memory: 'Memory', loading: 'Loading…', openMain: 'Open Quillmere', quit: 'Quit', exit: 'Exit', update: 'Get update' },
      'zh-CN': { memory: '内存', loading: '正在获取…', openMain: '打开 Quillmere', quit: '退出', exit: '退出', update: '前往更新' },
      'zh-TW': { memory: '記憶體', loading: '正在取得…', openMain: '開啟 Quillmere', quit: '結束', exit: '結束', update: '前往更新' },
      'ja-JP': { memory: 'メモリ', loading: '取得中…', openMain: 'Quillmere を開く', quit: '終了', exit: '終了', update: '更新ページを開く' },
      'ko-KR': { memory: '메모리', loading: '불러오는 중…', openMain: 'Quillmere 열기', quit: '종료', exit: '종료', update: '업데이트 페이지 열기' },
    }
    for (const language of LANGUAGES) {
      const status = docs[language]!.systemStatus as Record<string, string>
      const runtime = docs[language]!.webviewRuntime as Record<string, string>
      const want = native[language]!
      expect(status.cpu).toBe('CPU')
      expect(status.memory, language).toBe(want.memory)
      expect(status.loading, language).toBe(want.loading)
      expect(status.openMain, language).toBe(want.openMain)
      expect(status.quit, language).toBe(want.quit)
      expect(runtime.exit, language).toBe(want.exit)
      expect(runtime.update, language).toBe(want.update)
      expect(runtime.openFailed, language).toMatch(/\n\{url\}$/)
      expect(Object.keys(status).sort(), language).toEqual(
        ['cpu', 'memory', 'network', 'disk', 'loading', 'ready', 'stale', 'disconnected', 'unsupported', 'failed',
          'systemDisk', 'openMain', 'settings', 'quit', 'idle', 'upload', 'download', 'taskbarNoSpace',
          'taskbarUnsupported', 'taskbarUnavailable', 'display', 'openPanel', 'memoryReleaseSettings'].sort(),
      )
    }
  })

  it('have a text for every key the interface builds from its identifiers', () => {
    const keys = [
      ...VIEW_IDS.map((v) => `navigation/${v}`),
      ...SIDEBAR_GROUPS.map((g) => `navigationGroups/${g.id}`),
      ...ERROR_CODES.flatMap((c) => [`errors/${c}`, `errorTitles/${c}`]),
      ...ERROR_REASONS.flatMap((r) => [`errorReasons/${r}/title`, `errorReasons/${r}/message`]),
      ...LANGUAGES.map((l) => `settings/languageNames/${l}`),
      ...THEMES.map((t) => `settings/themes/${t}`),
      ...KEEPER_RULES.map((r) => `duplicateFiles/keeperRules/${r}`),
      ...DISPLAY_STATES.map((s) => displayStateKey(s).replace(/\./g, '/')),
      ...['cpu', 'memory', 'disk', 'network'].map((m) => `systemStatus/display/metricHints/${m}`),
    ]
    const present = leaves(docs['en-US'])
    expect(keys.filter((k) => !present.has(k))).toEqual([])
  })

  it('name, describe and weigh every catalog rule in each language, keyed in id order', () => {
    const ids = new Set(
      readdirSync(RULES, { recursive: true }).map(String).filter((f) => f.endsWith('.toml')).map((f) => basename(f, '.toml')),
    )
    expect(ids.size).toBeGreaterThan(0)
    type Entries = Record<string, Record<string, string>>
    const english = (docs['en-US']!.cleanupRules as { entries: Entries }).entries
    for (const language of LANGUAGES) {
      const entries = (docs[language]!.cleanupRules as { entries: Entries }).entries
      expect(Object.keys(entries), language).toEqual(Object.keys(entries).sort())
      for (const id of ids) {
        const entry = entries[id] ?? {}
        expect(Object.keys(entry).sort(), `${language} ${id}`).toEqual(['description', 'impact', 'name'])
        if (language !== 'en-US') expect(entry.description, `${language} ${id}`).not.toBe(english[id]!.description)
      }
    }
  })

  it('name, describe and weigh every special cleaner the back end registers, in each language', () => {
    const sources = readdirSync(CLEANERS, { recursive: true })
      .map(String)
      .filter((f) => /\.(h|cpp)$/.test(f) && !f.endsWith('_test.cpp'))
    const ids = new Set(sources.flatMap((f) => [...readFileSync(resolve(CLEANERS, f), 'utf8').matchAll(/"(special\.[a-z0-9-]*[a-z0-9])"/g)].map((m) => m[1]!)))
    expect(ids).toContain('special.conda-cache')
    type Entries = Record<string, Record<string, string>>
    for (const language of LANGUAGES) {
      const entries = (docs[language]!.cleanupRules as { entries: Entries }).entries
      const lacking = [...ids].filter((id) => Object.keys(entries[id] ?? {}).sort().join() !== 'description,impact,name')
      expect(lacking, language).toEqual([])
    }
  })

  // Two rows of one scan whose names read alike ("Docker build cache" beside "Docker build cache
  // (BuildKit)") look like one rule told twice, the more so when one is ticked and one is limited.
  it('name the rules one scan can list apart: no name is another one of the same platform with more words', () => {
    const platformOf = new Map(
      readdirSync(RULES, { recursive: true }).map(String).filter((f) => f.endsWith('.toml'))
        .map((f) => [basename(f, '.toml'), f.split(/[\\/]/)[0]!] as const),
    )
    type Entries = Record<string, Record<string, string>>
    for (const language of LANGUAGES) {
      const entries = Object.entries((docs[language]!.cleanupRules as { entries: Entries }).entries)
      // A special cleaner is listed beside the rules of any platform.
      const together = (a: string, b: string) => !platformOf.has(a) || !platformOf.has(b) || platformOf.get(a) === platformOf.get(b)
      const alike = entries.flatMap(([a, first]) =>
        entries
          .filter(([b, second]) => a !== b && together(a, b) && second.name!.startsWith(first.name!))
          .map(([b]) => `${a} / ${b}`),
      )
      expect(alike, language).toEqual([])
    }
  })

  it('have a text for every literal key used in the sources', () => {
    const sources = import.meta.glob('/src/**/*.{vue,ts}', { query: '?raw', import: 'default', eager: true })
    const present = leaves(docs['en-US'])
    expect(Object.keys(sources).length).toBeGreaterThan(10)
    const missing: string[] = []
    for (const [file, text] of Object.entries(sources)) {
      if (file.endsWith('.test.ts')) continue
      for (const match of (text as string).matchAll(/\bt\('([\w.-]+)'/g)) {
        const key = match[1]!.replace(/\./g, '/')
        if (!present.has(key)) missing.push(`${file}: ${match[1]}`)
      }
    }
    expect(missing).toEqual([])
  })
})
