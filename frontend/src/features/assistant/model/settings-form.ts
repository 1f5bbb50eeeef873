/** What the optional number fields of the assistant's settings accept; empty means the provider's default. */

export const MAX_TOKENS_LIMIT = 4_294_967_295

/** Whether a typed temperature can be sent: empty, or 0 to 2 in steps of 0.1. */
export function validTemperature(text: string): boolean {
  const trimmed = text.trim()
  if (trimmed === '') return true
  const value = Number(trimmed)
  // Tenths are compared after scaling, so 0.3 (stored as 0.30000000000000004) still counts.
  return Number.isFinite(value) && value >= 0 && value <= 2 && Math.abs(value * 10 - Math.round(value * 10)) < 1e-9
}

/** Whether a typed token limit can be sent: empty, or a whole number from 1 to 4,294,967,295. */
export function validMaxTokens(text: string): boolean {
  const trimmed = text.trim()
  if (trimmed === '') return true
  if (!/^\d+$/.test(trimmed)) return false
  const value = Number(trimmed)
  return value >= 1 && value <= MAX_TOKENS_LIMIT
}
