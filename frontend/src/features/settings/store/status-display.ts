import { defineStore } from 'pinia'
import { computed, ref, shallowRef, toRaw } from 'vue'
import { call, listen, type MetricId, type MetricReadingStatus, type ResidentPreferences, type ResidentReading } from '@/shared/contract'
import { useErrorStore } from '@/features/notifications/store/errors'
import { createLogger } from '@/shared/logger'

const log = createLogger('monitoring')

/** The preferences record the back end writes; any other version is not ours to edit. */
export const RESIDENT_PREFERENCES_SCHEMA = 8
/** The usage percentages offered as warning and critical thresholds. */
export const USAGE_PERCENTS = [50, 60, 70, 75, 80, 85, 90, 95, 100] as const

class RejectedPreferencesError extends Error {
  constructor(readonly schemaVersion: unknown) {
    super(`resident preferences of schema ${String(schemaVersion)} refused`)
    this.name = 'RejectedPreferencesError'
  }
}

function accepted(answer: ResidentPreferences): ResidentPreferences {
  if (answer?.schemaVersion !== RESIDENT_PREFERENCES_SCHEMA) throw new RejectedPreferencesError(answer?.schemaVersion)
  return answer
}

/** Warning choices lie below the critical threshold, critical choices above the warning one. */
export function thresholdChoices(warning: number, critical: number): { warning: number[]; critical: number[] } {
  const withCurrent = (value: number) => [...new Set([...USAGE_PERCENTS, value])].sort((a, b) => a - b)
  return {
    warning: withCurrent(warning).filter((p) => p > 0 && p < critical),
    critical: withCurrent(critical).filter((p) => p > warning && p <= 100),
  }
}

/** The reading record this view understands; others are left unshown rather than misread. */
export const READING_SCHEMA = 3

/** One metric of a live reading as the status display shows it. */
export type LiveFigure =
  | { id: MetricId; status: MetricReadingStatus }
  | { id: MetricId; percent: number }
  | { id: MetricId; down: number; up: number }

export function liveFigure(reading: ResidentReading, id: MetricId): LiveFigure {
  const slot = reading[id]
  if (slot.status !== 'ready' || slot.value === null) return { id, status: slot.status === 'ready' ? 'loading' : slot.status }
  if (id === 'network') {
    const rates = reading.network.value!
    return { id, down: rates.receivedBytesPerSecond, up: rates.transmittedBytesPerSecond }
  }
  const percent = id === 'cpu' ? reading.cpu.value!.usedPercent : id === 'memory' ? reading.memory.value!.memory.usedPercent : reading.disk.value!.usedPercent
  return { id, percent: Math.round(percent) }
}

/** Where the display shows, as the monitor announces it: in place, or in the tray and why. */
export const DISPLAY_STATES = ['taskbar', 'tray', 'noSpace', 'unsupportedLayout', 'shellUnavailable'] as const
export type DisplayState = (typeof DISPLAY_STATES)[number]

/** The announced state, or null for anything this build does not know how to name. */
export function displayStateOf(payload: unknown): DisplayState | null {
  return (DISPLAY_STATES as readonly unknown[]).includes(payload) ? (payload as DisplayState) : null
}

/** The label of a display state: where it shows, or why the figures fell back to tray icons. */
export function displayStateKey(state: DisplayState): string {
  switch (state) {
    case 'noSpace':
      return 'systemStatus.taskbarNoSpace'
    case 'unsupportedLayout':
      return 'systemStatus.taskbarUnsupported'
    case 'shellUnavailable':
      return 'systemStatus.taskbarUnavailable'
    default:
      return `systemStatus.display.states.${state}`
  }
}

/** Whether turning `item` off would leave the display with nothing to show. */
export function isLastShown(preferences: ResidentPreferences, item: MetricId | 'icon'): boolean {
  const shown = preferences.metrics.filter((m) => m.enabled).length + (preferences.showIcon ? 1 : 0)
  const on = item === 'icon' ? preferences.showIcon : preferences.metrics.some((m) => m.id === item && m.enabled)
  return on && shown === 1
}

/**
 * The resident status display's preferences as the settings view edits them. Edits apply to a
 * working copy at once; one save loop sends the copy with the stored revision and saves again
 * while edits keep arriving, so a quick series of clicks ends in the last state.
 */
export const useStatusDisplayStore = defineStore('status-display', () => {
  const errors = useErrorStore()
  const working = ref<ResidentPreferences | undefined>(undefined)
  const stored = shallowRef<ResidentPreferences | undefined>(undefined)
  const catalogue = shallowRef<ResidentReading | undefined>(undefined)
  const autostart = ref<boolean | undefined>(undefined)
  const reading = shallowRef<ResidentReading | undefined>(undefined)
  // Known only once the monitor has announced it since the view began to follow it.
  const displayState = ref<DisplayState | null>(null)

  function acceptReading(next: ResidentReading | undefined): void {
    if (next?.schemaVersion !== READING_SCHEMA) return
    if (reading.value && next.revision < reading.value.revision) return
    reading.value = next
  }

  /** Follows the monitor's readings while the view shows them; resolves with the way to stop. */
  async function followReadings(): Promise<() => void> {
    let stop = () => {}
    let announced = false
    try {
      stop = await listen('resident-reading', ({ payload }) => acceptReading(payload))
      const stopReadings = stop
      const stopStates = await listen('resident-display-status', ({ payload }) => {
        const state = displayStateOf(payload)
        if (state) {
          announced = true
          displayState.value = state
        }
      })
      stop = () => {
        stopReadings()
        stopStates()
      }
    } catch (error) {
      log.warn('monitoring_subscription_failed', { error })
    }
    try {
      // Asked after subscribing, so no change falls between; an announcement that came first is newer.
      const state = displayStateOf(await call('resident_get_display_status'))
      if (state && !announced) displayState.value = state
    } catch (error) {
      log.warn('display_status_unavailable', { error })
    }
    try {
      acceptReading(await call('monitoring_get_reading'))
    } catch (error) {
      log.warn('reading_unavailable', { error })
    }
    return stop
  }
  const saving = ref(false)
  let edits = 0
  let saved = 0

  async function load(): Promise<void> {
    const editsAtStart = edits
    try {
      const [preferences, reading, startsWithSystem] = await Promise.all([
        call('resident_get_preferences').then(accepted),
        call('resident_get_catalogue').catch((error: unknown) => {
          log.warn('catalogue_unavailable', { error })
          return undefined
        }),
        call('resident_get_autostart').catch((error: unknown) => {
          log.warn('autostart_unavailable', { error })
          return undefined
        }),
      ])
      catalogue.value = reading
      autostart.value = startsWithSystem
      // An answer that left before the latest edit would undo it on screen.
      if (edits !== editsAtStart) return
      stored.value = preferences
      working.value = structuredClone(preferences)
    } catch (error) {
      log.warn('preferences_load_failed', { error })
      errors.reportError(error)
    }
  }

  function edit(change: (copy: ResidentPreferences) => void): void {
    if (!working.value) return
    change(working.value)
    edits += 1
    void saveLoop()
  }

  async function saveLoop(): Promise<void> {
    if (saving.value) return
    saving.value = true
    try {
      while (saved < edits && working.value && stored.value) {
        const sending = edits
        const preferences = { ...structuredClone(toRaw(working.value)), revision: stored.value.revision }
        const answer = accepted(await call('resident_save_preferences', { preferences }))
        stored.value = answer
        saved = sending
        if (working.value) working.value.revision = answer.revision
      }
    } catch (error) {
      log.warn('preferences_save_rejected', { error })
      saved = edits
      errors.reportError(error)
      // What the monitor really holds is shown again, whatever the refused copy said.
      try {
        const preferences = accepted(await call('resident_get_preferences'))
        stored.value = preferences
        working.value = structuredClone(preferences)
      } catch (reloadError) {
        log.warn('preferences_load_failed', { error: reloadError })
      }
    } finally {
      saving.value = false
    }
    if (saved < edits) void saveLoop()
  }

  function moveMetric(id: MetricId, step: -1 | 1): void {
    edit((copy) => {
      const from = copy.metrics.findIndex((m) => m.id === id)
      const to = from + step
      if (from < 0 || to < 0 || to >= copy.metrics.length) return
      const [moved] = copy.metrics.splice(from, 1)
      copy.metrics.splice(to, 0, moved!)
    })
  }

  async function setAutostart(enabled: boolean): Promise<void> {
    const before = autostart.value
    autostart.value = enabled
    try {
      await call('resident_set_autostart', { enabled })
    } catch (error) {
      autostart.value = before
      errors.reportError(error)
    }
  }

  const loaded = computed(() => working.value !== undefined)
  return {
    working, stored, catalogue, autostart, saving, loaded, reading, displayState,
    load, edit, moveMetric, setAutostart, acceptReading, followReadings,
  }
})
