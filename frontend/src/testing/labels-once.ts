import { vi } from 'vitest'

// The label trees are constant data, compiled into a large module each. Tests that load the
// page's modules afresh for a clean state would evaluate them again each time; served as
// pass-through mocks, they survive vi.resetModules() and are evaluated once per file.
vi.mock('@labels/en-US.json', (importOriginal) => importOriginal())
vi.mock('@labels/ja-JP.json', (importOriginal) => importOriginal())
vi.mock('@labels/ko-KR.json', (importOriginal) => importOriginal())
vi.mock('@labels/zh-CN.json', (importOriginal) => importOriginal())
vi.mock('@labels/zh-TW.json', (importOriginal) => importOriginal())
