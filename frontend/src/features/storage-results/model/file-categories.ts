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
    ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'heif', 'tif', 'tiff', 'bmp', 'svg', 'ico', 'avif', 'dng', 'cr2', 'cr3', 'nef', 'arw', 'orf', 'rw2'],
  ],
]
const KIND_BY_EXTENSION = new Map(EXTENSIONS.flatMap(([kind, list]) => list.map((ext) => [ext, kind] as const)))

/**
 * Whether the folders of a path (every segment but the last) are the blob folder of a model store:
 * a Hugging Face hub cache keeps each model's files under "models--<owner>--<name>/blobs", and
 * Ollama keeps its layers under "models/blobs", both as files named by their digest alone.
 */
function inModelStore(folders: readonly string[]): boolean {
  const [own, parent, owner] = [folders.at(-1), folders.at(-2), folders.at(-3)]
  if (own !== 'blobs' || parent === undefined) return false
  return parent.startsWith('models--') || (parent === 'models' && owner === '.ollama')
}

/**
 * The kind of a file by the text after the last dot of its name, lower-cased; a file with no
 * extension by the store it lies in, when `path` is a whole path (either separator). A name whose
 * only dot is its first character (".bashrc") or its last ("notes.") has no extension.
 */
export function fileCategory(path: string): FileKind {
  const segments = path.split(/[\\/]/)
  const name = segments[segments.length - 1] ?? ''
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return inModelStore(segments.slice(0, -1)) ? 'aiModel' : 'other'
  return KIND_BY_EXTENSION.get(name.slice(dot + 1).toLowerCase()) ?? 'other'
}

/** How many of the files (names or whole paths) fall in each category; "all" counts every file. */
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
