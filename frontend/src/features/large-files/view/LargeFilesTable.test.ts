import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import type { LargeFileEntry } from '../model/large-files-model'

const file = (path: string, deleteRefusal: LargeFileEntry['deleteRefusal'] = null): LargeFileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  parentPath: path.slice(0, path.lastIndexOf('/')),
  bytes: 100,
  modifiedAtMs: 1,
  entryKey: path,
  deleteRefusal,
})

async function mountTable(entries: LargeFileEntry[], selected: string[]) {
  const { i18n } = await import('@/shared/i18n')
  i18n.global.locale.value = 'en-US'
  const Table = (await import('./LargeFilesTable.vue')).default
  return mount(Table, {
    props: { entries, selected: new Set(selected), sortKey: 'bytes', direction: 'descending', disabled: false },
    global: { plugins: [i18n] },
  })
}

describe('the large-file list', () => {
  it('marks the files the user may not delete with why, and never offers them for selection', async () => {
    const entries = [file('/data/mine.iso'), file('/srv/theirs.iso', 'otherUsersFile'), file('/srv/ro.iso', 'noPermission')]
    const wrapper = await mountTable(entries, ['/data/mine.iso'])
    const rows = wrapper.findAll('[role="row"]').slice(1)
    const boxes = rows.map((row) => row.find('input[type="checkbox"]').element as HTMLInputElement)
    expect(boxes.map((box) => box.disabled)).toEqual([false, true, true])
    expect(rows.map((row) => row.find('[data-testid="large-refusal"]').exists())).toEqual([false, true, true])
    expect(rows[1]!.find('[data-testid="large-refusal"]').text()).toBe('Belongs to another user')
    expect(rows[2]!.find('[data-testid="large-refusal"]').text()).toBe('No permission to delete')
    // Every file that can be selected is: "select all" reads as checked.
    const all = wrapper.find('[role="row"] input[type="checkbox"]').element as HTMLInputElement
    expect(all.checked).toBe(true)

    const none = await mountTable([file('/srv/theirs.iso', 'otherUsersFile')], [])
    expect((none.find('input[type="checkbox"]').element as HTMLInputElement).disabled).toBe(true)
  })
})
