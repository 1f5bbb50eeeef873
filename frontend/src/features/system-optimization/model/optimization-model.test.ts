import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { SystemSettingItem, SystemSettingsCatalog } from '@/shared/contract'
import { changeList, desiredForMode, highImpact, originalValue, restoreList } from './optimization-model'

function item(settingId: string, overrides: Partial<SystemSettingItem> = {}): SystemSettingItem {
  return {
    settingId,
    category: 'productivity',
    selectionKind: 'custom',
    riskLevel: 'standard',
    status: 'recommended',
    selectedByDefault: false,
    restoreAvailable: false,
    requiresRestart: false,
    requiresElevation: false,
    diagnostic: null,
    unconfirmedOriginal: null,
    ...overrides,
  }
}

function catalog(items: SystemSettingItem[]): SystemSettingsCatalog {
  return {
    schemaVersion: 4,
    scanId: 's',
    catalogRevision: 'r',
    platform: 'windows',
    scannedAtMs: 0,
    items,
    summary: { itemCount: items.length, recommendedCount: 0, optimizedCount: 0, selectedCount: 0, unavailableCount: 0 },
    elapsedMs: 0,
    recoveryAvailable: false,
  }
}

const sample = catalog([
  item('windows.explorer.show-file-extensions', { selectedByDefault: true, selectionKind: 'oneClick' }),
  item('windows.explorer.show-hidden-files'),
  item('windows.services.disable-sysmain', { category: 'performance' }),
  item('windows.privacy.disable-nearby-sharing', { category: 'privacy' }),
  item('windows.security.disable-defender', { category: 'privacy', riskLevel: 'high' }),
  item('windows.setup.bypass-hardware-checks', { riskLevel: 'caution' }),
  item('windows.taskbar.align-left', { status: 'optimized', restoreAvailable: true }),
  item('windows.taskbar.hide-weather', { status: 'unavailable', diagnostic: 'unsupported' }),
])

describe('system optimization modes', () => {
  it.each([
    ['unchanged', ['windows.taskbar.align-left']],
    ['smart', ['windows.explorer.show-file-extensions', 'windows.explorer.show-hidden-files', 'windows.taskbar.align-left']],
    ['performance', ['windows.explorer.show-file-extensions', 'windows.explorer.show-hidden-files', 'windows.services.disable-sysmain', 'windows.taskbar.align-left']],
    ['privacy', ['windows.explorer.show-file-extensions', 'windows.explorer.show-hidden-files', 'windows.privacy.disable-nearby-sharing', 'windows.taskbar.align-left']],
  ] as const)('%s proposes no security-weakening setting', (mode, expected) => {
    expect([...desiredForMode(sample, mode)].sort()).toEqual([...expected].sort())
  })

  it('lists changes both ways, skips unavailable settings and names what weakens the system', () => {
    const desired = new Set(['windows.explorer.show-hidden-files', 'windows.security.disable-defender', 'windows.setup.bypass-hardware-checks', 'windows.taskbar.hide-weather'])
    const changes = changeList(sample, desired)
    expect(changes).toEqual([
      { settingId: 'windows.explorer.show-hidden-files', target: 'optimized' },
      { settingId: 'windows.security.disable-defender', target: 'optimized' },
      { settingId: 'windows.setup.bypass-hardware-checks', target: 'optimized' },
      { settingId: 'windows.taskbar.align-left', target: 'default' },
    ])
    expect(highImpact(sample, changes).map((i) => i.settingId)).toEqual(['windows.security.disable-defender', 'windows.setup.bypass-hardware-checks'])
    expect(restoreList(sample)).toEqual([{ settingId: 'windows.taskbar.align-left', target: 'default' }])
  })
})

// The list shows settings by name alone: two settings named alike in one language could not be
// told apart, nor chosen knowingly.
describe('setting texts', () => {
  it('name each setting differently, with a description, in every language', () => {
    for (const language of ['en-US', 'zh-CN', 'zh-TW', 'ja-JP', 'ko-KR']) {
      // Tests run from the front end's folder; the documents sit beside it.
      const bundle = readFileSync(resolve(process.cwd(), `../catalog/labels/${language}.json`), 'utf8')
      const items = (JSON.parse(bundle) as { systemOptimization: { items: Record<string, { name: string; description: string }> } }).systemOptimization.items
      const names = Object.values(items).map((texts) => texts.name)
      expect(new Set(names).size, language).toBe(names.length)
      expect(Object.values(items).filter((texts) => !texts.description.trim()), language).toEqual([])
    }
  })
})

describe('a recorded original in words', () => {
  it.each([
    ['{"type":"missing"}', { kind: 'missing' }],
    ['{"type":"boolean","value":false}', { kind: 'boolean', on: false }],
    ['{"type":"integer","value":2}', { kind: 'number', value: 2 }],
    ['{"type":"text","value":"C:\\\\Temp"}', { kind: 'text', value: 'C:\\Temp' }],
    ['{"type":"snapshot","value":{"type":"text","value":"x"}}', { kind: 'text', value: 'x' }],
    ['{"type":"snapshot","value":{"type":"integerMap","value":{"a":1,"b":null}}}', { kind: 'values', entries: [['a', 1], ['b', null]] }],
    ['{"type":"integer","value":"2"}', { kind: 'raw', value: '{"type":"integer","value":"2"}' }],
    ['not json', { kind: 'raw', value: 'not json' }],
  ])('%s', (record, expected) => {
    expect(originalValue(record)).toEqual(expected)
  })
})
