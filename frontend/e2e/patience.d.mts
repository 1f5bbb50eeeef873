// Types of patience.mjs for the unit tests and the test configuration, which are TypeScript.
export function patienceSeconds(text: string | undefined): number
export const PATIENCE_MS: number
export const MUST_NOT_HAPPEN_MS: number
export const POLL_MS: number
export const SUITE_MS: number
export const FILE_MS: number
