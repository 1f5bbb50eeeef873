import type { CleanupRuleScanResult } from '@/shared/contract'
import type { Selection } from './cleanup-model'

/** One model a cleanup deletes, by the name its tool knows it by. */
export interface ChosenModel {
  name: string
  path: string
  bytes: number
}

const HUGGING_FACE = 'special.ai-model-hugging-face'
const COQUI_TTS = 'special.ai-model-coqui-tts'
/** Stores that keep each model in a folder of its publisher's. */
const PUBLISHER_STORES = new Set(['special.ai-model-modelscope', 'special.ai-model-lm-studio'])

/** The AI model stores: each location they list is one model, not a cache folder. */
export function isModelStore(ruleId: string): boolean {
  return ruleId.startsWith('special.ai-model-') || ruleId === 'special.ai-cache-pytorch-hub-repositories'
}

/**
 * The name a model store's location is known by: the Hugging Face hub keeps "org/name" in
 * "models--org--name" (the hub allows no "--" inside a name), Coqui TTS "tts_models/en/x/y" in
 * "tts_models--en--x--y", publisher stores a model below its publisher's folder; the rest are
 * known by their file or folder name.
 */
export function modelName(ruleId: string, path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0)
  const last = parts.at(-1) ?? path
  if (ruleId === HUGGING_FACE && last.startsWith('models--') && last.length > 'models--'.length) {
    return last.slice('models--'.length).split('--').join('/')
  }
  if (ruleId === COQUI_TTS) return last.split('--').join('/')
  if (PUBLISHER_STORES.has(ruleId) && parts.length >= 2) return `${parts.at(-2)}/${last}`
  return last
}

/**
 * The models of a model store the selection deletes, largest first, and whether it deletes more
 * than the scan listed (a whole store whose list was cut short).
 */
export function chosenModels(rule: CleanupRuleScanResult, selection: Selection): { models: ChosenModel[]; unlisted: boolean } {
  if (!selection.rules.has(rule.ruleId)) return { models: [], unlisted: false }
  const entry = selection.sources.get(rule.ruleId)
  const chosen = (path: string) => !entry || (entry.mode === 'include' ? entry.paths.includes(path) : !entry.paths.includes(path))
  const models = rule.sources
    .filter((source) => chosen(source.path))
    .map((source) => ({ name: modelName(rule.ruleId, source.path), path: source.path, bytes: source.bytes }))
    .sort((a, b) => b.bytes - a.bytes || a.name.localeCompare(b.name))
  return { models, unlisted: rule.sourcesTruncated && entry?.mode !== 'include' }
}
