/** The kinds of file the large-file and duplicate views can be narrowed to, in the order offered. */
export const FILE_CATEGORIES = ['all', 'video', 'audio', 'image', 'document', 'archive', 'aiModel', 'other'] as const
export type FileCategory = (typeof FILE_CATEGORIES)[number]
export type FileKind = Exclude<FileCategory, 'all'>

const EXTENSIONS: ReadonlyArray<[FileKind, readonly string[]]> = [
  ['video', ['mp4', 'mov', 'mkv', 'avi', 'wmv', 'webm', 'm4v', 'mpg', 'mpeg', 'flv', '3gp']],
  ['audio', ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg', 'wma', 'aiff', 'opus']],
  [
    'document',
    ['pdf', 'doc', 'docx', 'odt', 'rtf', 'txt', 'md', 'epub', 'xls', 'xlsx', 'ods', 'csv', 'ppt', 'pptx', 'odp'],
  ],
  ['archive', ['zip', '7z', 'rar', 'tar', 'gz', 'bz2', 'xz', 'tgz']],
  ['aiModel', ['safetensors', 'gguf', 'ggml', 'onnx', 'ort', 'tflite', 'mlmodel', 'keras', 'pt', 'pth', 'ckpt']],
  [
    'image',
    ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'tiff', 'bmp', 'svg', 'ico', 'avif', 'dng', 'cr2', 'cr3', 'nef', 'arw', 'orf', 'rw2'],
  ],
]
const KIND_BY_EXTENSION = new Map(EXTENSIONS.flatMap(([kind, list]) => list.map((ext) => [ext, kind] as const)))

/**
 * The kind of a file by the text after the last dot of its name, lower-cased. A name whose only
 * dot is its first character (".bashrc") or its last ("notes.") has no extension.
 */
export function fileCategory(name: string): FileKind {
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return 'other'
  return KIND_BY_EXTENSION.get(name.slice(dot + 1).toLowerCase()) ?? 'other'
}

/** How many of the files fall in each category; "all" counts every file. */
export function categoryCounts(names: Iterable<string>): Record<FileCategory, number> {
  const counts = Object.fromEntries(FILE_CATEGORIES.map((c) => [c, 0])) as Record<FileCategory, number>
  for (const name of names) {
    counts.all += 1
    counts[fileCategory(name)] += 1
  }
  return counts
}

export function inCategory(name: string, category: FileCategory): boolean {
  return category === 'all' || fileCategory(name) === category
}
