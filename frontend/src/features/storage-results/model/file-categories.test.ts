// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { categoryCounts, fileCategory } from './file-categories'

describe('file categories', () => {
  it.each([
    ['movie.MKV', 'video'],
    ['song.opus', 'audio'],
    ['scan.CR3', 'image'],
    ['notes.md', 'document'],
    ['backup.tar.gz', 'archive'],
    ['weights.safetensors', 'aiModel'],
    ['disk.img', 'other'],
    ['.mp4', 'other'], // the dot is the first character: no extension
    ['clip.', 'other'], // the dot is the last character
    ['Makefile', 'other'],
    ['archive.mp4.part', 'other'], // only the text after the last dot counts
    ['/home/u/scans/page.tif', 'image'],
    // Without an extension, a file is known by the store it lies in.
    [`/home/u/.cache/huggingface/hub/models--acme--tiny/blobs/${'ab'.repeat(32)}`, 'aiModel'],
    [`C:\\Users\\u\\.cache\\huggingface\\hub\\models--acme--tiny\\blobs\\${'cd'.repeat(32)}`, 'aiModel'],
    [`/home/u/.ollama/models/blobs/sha256-${'ef'.repeat(32)}`, 'aiModel'],
    [`/home/u/projects/blobs/${'ab'.repeat(32)}`, 'other'], // a folder named blobs is no store
    ['/home/u/.cache/huggingface/hub/models--acme--tiny/blobs/notes.txt', 'document'], // the extension decides
  ])('%s is %s', (name, category) => {
    expect(fileCategory(name)).toBe(category)
  })

  it('counts every file under "all" and each under its own category', () => {
    expect(categoryCounts(['a.mp4', 'b.mov', 'c.zip', 'd'])).toEqual({
      all: 4,
      video: 2,
      audio: 0,
      image: 0,
      document: 0,
      archive: 1,
      aiModel: 0,
      other: 1,
    })
  })
})
