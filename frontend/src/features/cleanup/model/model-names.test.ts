// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { CleanupRuleScanResult } from '@/shared/contract'
import { chooseRule, emptySelection, toggleSource } from './cleanup-model'
import { chosenModels, modelName } from './model-names'

describe('model names', () => {
  it.each([
    ['special.ai-model-hugging-face', '/home/ann/.cache/huggingface/hub/models--google--flan-t5-small', 'google/flan-t5-small'],
    ['special.ai-model-hugging-face', '/home/ann/.cache/huggingface/hub/models--gpt2', 'gpt2'],
    ['special.ai-model-hugging-face', 'C:\\Users\\ann\\.cache\\huggingface\\hub\\models--openai--whisper-tiny', 'openai/whisper-tiny'],
    ['special.ai-model-coqui-tts', '/home/ann/.local/share/tts/tts_models--en--ljspeech--vits', 'tts_models/en/ljspeech/vits'],
    ['special.ai-model-lm-studio', '/home/ann/.lmstudio/models/lmstudio-community/Qwen3-8B-GGUF', 'lmstudio-community/Qwen3-8B-GGUF'],
    ['special.ai-model-keras', '/home/ann/.keras/models/resnet50.h5', 'resnet50.h5'],
  ])('%s names %s as %s', (ruleId, path, name) => {
    expect(modelName(ruleId, path)).toBe(name)
  })
})

describe('chosen models', () => {
  const hub = '/home/ann/.cache/huggingface/hub'
  const rule = (truncated = false): CleanupRuleScanResult => ({
    ruleId: 'special.ai-model-hugging-face',
    category: 'ai',
    group: 'ai',
    risk: 'recoverable',
    defaultSelected: false,
    recommendedSelected: false,
    bytes: 1_600,
    fileCount: 4,
    available: true,
    selectable: true,
    status: 'found',
    runningProcesses: [],
    requiresAppClose: false,
    sources: [
      { path: `${hub}/models--google--flan-t5-small`, bytes: 1_000, fileCount: 2, modifiedAtMs: null, blockReason: null },
      { path: `${hub}/models--openai--whisper-tiny`, bytes: 600, fileCount: 2, modifiedAtMs: null, blockReason: null },
    ],
    sourceCount: truncated ? 3 : 2,
    sourcesTruncated: truncated,
    scanElapsedMs: 0,
    leftOutRoots: [],
    reason: null,
  })

  it('names only the models the selection deletes, and says when the list is cut short', () => {
    const whole = rule()
    const one = toggleSource(emptySelection(), whole, `${hub}/models--openai--whisper-tiny`)
    expect(chosenModels(whole, one)).toEqual({
      models: [{ name: 'openai/whisper-tiny', path: `${hub}/models--openai--whisper-tiny`, bytes: 600 }],
      unlisted: false,
    })
    const allButOne = toggleSource(chooseRule(emptySelection(), whole), whole, `${hub}/models--openai--whisper-tiny`)
    expect(chosenModels(whole, allButOne).models.map((m) => m.name)).toEqual(['google/flan-t5-small'])
    expect(chosenModels(whole, emptySelection())).toEqual({ models: [], unlisted: false })

    const cut = rule(true)
    expect(chosenModels(cut, chooseRule(emptySelection(), cut)).unlisted).toBe(true)
    expect(chosenModels(cut, toggleSource(emptySelection(), cut, `${hub}/models--google--flan-t5-small`)).unlisted).toBe(false)
  })
})
