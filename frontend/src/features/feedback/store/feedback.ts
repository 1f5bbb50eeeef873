import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { call, stageFeedbackAttachment } from '@/shared/contract'
import { createLogger } from '@/shared/logger'

const log = createLogger('feedback')

export const FEEDBACK_CATEGORIES = ['suggestion', 'issue', 'other'] as const
export type FeedbackCategory = (typeof FEEDBACK_CATEGORIES)[number]
export const MAX_ATTACHMENTS = 5
export const MAX_ATTACHMENT_BYTES = 10_485_760

export interface StagedAttachment {
  token: string
  displayName: string
  mimeType: string
  size: number
}

/** UTF-16 code units after trimming, as the back end counts them. */
export function contentLength(text: string): number {
  return text.trim().length
}

const ATTACHMENT_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'application/pdf', 'application/zip', 'text/plain']
// A log or zip file often comes without a media type (or with a vendor one); its extension says what it is.
const TYPES_BY_EXTENSION: Record<string, string> = { log: 'text/plain', txt: 'text/plain', zip: 'application/zip' }

/** The media type a file is sent as, or null when the service does not take files of its kind. */
export function attachmentType(name: string, type: string): string | null {
  const mediaType = type.split(';')[0]!.trim().toLowerCase()
  if (ATTACHMENT_TYPES.includes(mediaType)) return mediaType
  const extension = /\.([^./\\]+)$/.exec(name)?.[1]?.toLowerCase()
  return (extension && TYPES_BY_EXTENSION[extension]) || null
}

export const MAX_EMAIL_LENGTH = 254

/**
 * Whether an optional reply address can be used: empty, or a local part and a domain of at least
 * two non-empty labels joined by one at sign, with no white space, at most 254 characters.
 */
export function validEmail(text: string): boolean {
  const address = text.trim()
  if (address === '') return true
  if (address.length > MAX_EMAIL_LENGTH || /\s/.test(address)) return false
  const parts = address.split('@')
  if (parts.length !== 2 || parts[0] === '') return false
  const labels = parts[1]!.split('.')
  return labels.length >= 2 && labels.every((label) => label !== '')
}

/** What keeps the message from being sent, once the user has written something. */
export function contentProblem(text: string): '' | 'tooShort' | 'tooLong' {
  const length = contentLength(text)
  if (length > 5000) return 'tooLong'
  return length > 0 && length < 10 ? 'tooShort' : ''
}

export const useFeedbackStore = defineStore('feedback', () => {
  const category = ref<FeedbackCategory>('issue')
  const content = ref('')
  const email = ref('')
  const includeLogs = ref(true)
  const attachments = ref<StagedAttachment[]>([])
  const state = ref<'idle' | 'sending' | 'sent' | 'failed'>('idle')
  const attachError = ref<'' | 'attachFailed' | 'tooMany' | 'tooLarge' | 'unsupportedType'>('')
  /** The service's reference of the last message sent, for the user to quote. */
  const reference = ref('')
  // One id per message, kept across retries so that the service can tell a repeat.
  let requestId = crypto.randomUUID()
  // Raised each time the user leaves the form: a file whose staging answers after that is
  // discarded at once, since no form is left to send it.
  let visit = 0

  const canSend = computed(() => {
    const length = contentLength(content.value)
    return state.value !== 'sending' && length >= 10 && length <= 5000 && validEmail(email.value)
  })

  async function attach(files: readonly File[]): Promise<void> {
    attachError.value = ''
    for (const file of files) {
      if (attachments.value.length >= MAX_ATTACHMENTS) {
        attachError.value = 'tooMany'
        return
      }
      if (file.size > MAX_ATTACHMENT_BYTES) {
        attachError.value = 'tooLarge'
        continue
      }
      const mediaType = attachmentType(file.name, file.type)
      if (mediaType === null) {
        attachError.value = 'unsupportedType'
        continue
      }
      const started = visit
      try {
        const bytes = new Uint8Array(await file.arrayBuffer())
        const staged = await stageFeedbackAttachment<StagedAttachment>(bytes, file.name, mediaType)
        if (started !== visit) {
          await discard([staged.token])
          return
        }
        attachments.value.push(staged)
      } catch (error) {
        log.warn('feedback_attachment_failed', { error })
        attachError.value = 'attachFailed'
      }
    }
  }

  async function discard(tokens: string[]): Promise<void> {
    if (tokens.length === 0) return
    try {
      await call('discard_feedback_attachments', { tokens })
    } catch (error) {
      log.warn('feedback_attachment_discard_failed', { error })
    }
  }

  async function remove(token: string): Promise<void> {
    attachments.value = attachments.value.filter((a) => a.token !== token)
    await discard([token])
  }

  /**
   * The user left the form without sending: the staged files go, as they would with a closed
   * dialog, and so does the notice about them; what was written stays for the next visit.
   */
  async function leave(): Promise<void> {
    visit += 1
    // A message on its way takes its files with it; should it fail, the send discards them.
    if (state.value === 'sending') return
    const tokens = attachments.value.map((a) => a.token)
    attachments.value = []
    attachError.value = ''
    await discard(tokens)
  }

  /** Sends only when the user presses send; a failure keeps everything for another try. */
  async function send(locale: string): Promise<void> {
    if (!canSend.value) return
    state.value = 'sending'
    reference.value = ''
    const started = visit
    try {
      const receipt = await call('submit_feedback', {
        request: {
          requestId,
          category: category.value,
          content: content.value.trim(),
          email: email.value.trim() === '' ? null : email.value.trim(),
          locale,
          includeLogs: includeLogs.value,
          attachmentTokens: attachments.value.map((a) => a.token),
        },
      })
      state.value = 'sent'
      reference.value = receipt.id
      content.value = ''
      email.value = ''
      attachments.value = []
      requestId = crypto.randomUUID()
    } catch (error) {
      log.warn('feedback_submission_failed', { error })
      state.value = 'failed'
      if (started !== visit) await leave()
    }
  }

  return { category, content, email, includeLogs, attachments, state, attachError, reference, canSend, attach, remove, leave, send }
})
