#!/usr/bin/env python3
"""Self-test of the test-waits check on small fixture trees."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_test_waits  # noqa: E402

CHECKER = Path(__file__).resolve().parent / "check_test_waits.py"

# Waits that take the patience, fake time, a turn of the event loop and the program's own lengths
# of time with their reason: none is refused.
CLEAN_TREE = {
    "frontend/e2e/patience.mjs": "export const PATIENCE_MS = 300 * 1000\nexport const MUST_NOT_HAPPEN_MS = 12_000\n",
    "frontend/e2e/views.mjs": (
        "export async function until(check) {\n"
        "  const deadline = Date.now() + PATIENCE_MS\n"
        "  await new Promise((wake) => setTimeout(wake, POLL_MS))\n"
        "}\n"
    ),
    "frontend/e2e/tabs.e2e.test.mjs": (
        "// Waits 10 s at most: setTimeout(wake, 10_000) in a comment is no wait.\n"
        "const GRACE_MS = 10_000 // not a deadline: the program's own grace\n"
        "await page.locator('.x').waitFor()\n"
        "await page.locator('.y').waitFor({ state: 'hidden' })\n"
        "execFileSync(tool, [], { timeout: PATIENCE_MS })\n"
        "await new Promise((wait) => setTimeout(wait, GRACE_MS + MUST_NOT_HAPPEN_MS))\n"
        "const label = 'timeout: 30_000 is only text'\n"
        "describe('a suite', { skip, timeout: SUITE_MS }, () => {})\n"
    ),
    "frontend/src/features/a/a.test.ts": (
        "const settle = () => new Promise((resolve) => setTimeout(resolve, 0))\n"
        "vi.advanceTimersByTime(61_000)\n"
        "const entry = { elapsedMs: 61_000, startedAtMs: Date.now() }\n"
        "await waitFor(() => expect(x).toBe(1))\n"
        "cache.applyDeletion({ removedPath: '/d/a', releasedBytes: 99 }, 3)\n"
        "it('runs', async () => {\n})\n"
    ),
    "frontend/src/testing/waiting.ts": "export const waitFor = (check) => vi.waitFor(check, { timeout: PATIENCE_MS })\n",
    "frontend/vite.config.ts": "export default { test: { testTimeout: PATIENCE_MS, hookTimeout: PATIENCE_MS } }\n",
    "scripts/lib/waiting.sh": "wait_until() {\n  until \"$@\"; do sleep 0.1; done\n}\n",
    "scripts/test.d/suite": (
        "#!/usr/bin/env bash\n"
        "# Used to sleep 6 seconds here; now it waits for the icon.\n"
        "wait_until test -s \"$out/display\" || fail 'no display'\n"
        "seconds=\"${QUILLMERE_FUZZ_SECONDS:-5}\"\n"
    ),
}

# One case of each kind of wait the check refuses.
BROKEN_TREE = {
    "frontend/e2e/launch.mjs": (
        "const STOP_TIMEOUT_MS = 10_000\n"
        "await page.goto(url, { timeout: 60_000 })\n"
        "setTimeout(() => signal('SIGKILL'), 5_000)\n"
    ),
    "frontend/e2e/run.e2e.test.mjs": (
        "describe('a suite', { skip, timeout: 5 * 60_000 }, () => {})\n"
        "for (const deadline = Date.now() + 10_000; ; ) {}\n"
        "for (const started = Date.now(); Date.now() - started < 15_000; ) await page.waitForTimeout(200)\n"
        "await new Promise((wake) => setTimeout(wake, 2_000)) // wait for the write\n"
        "await until(() => done(), 'never done', DELAY_MS + 5_000, { timeout: DELAY_MS + 5_000 })\n"
    ),
    "frontend/src/features/a/a.test.ts": (
        "await vi.waitFor(() => expect(x).toBe(1))\n"
        "it('runs', { timeout: 30_000 }, async () => {})\n"
        "beforeAll(async () => {\n  await import('./a')\n}, 120_000)\n"
    ),
    "frontend/vite.config.ts": "export default { test: { testTimeout: 120_000 } }\n",
    "desktop/tests/e2e/bridge.test.mjs": "const timer = setTimeout(() => reject(new Error('late')), 20000);\n",
    "scripts/test.d/suite": (
        "#!/usr/bin/env bash\n"
        "for _ in $(seq 100); do [[ -s \"$out/display\" ]] && break; sleep 0.1; done\n"
        "if true; then\n  sleep 6\nfi\n"
        "[[ -n \"$x\" ]] && sleep 3\n"
    ),
}

BROKEN_MESSAGES = [
    "desktop/tests/e2e/bridge.test.mjs:1: sleep: a sleep for a number of milliseconds; wait for what it expects",
    "frontend/e2e/launch.mjs:1: literal-deadline: a named length of time; take it from patience.mjs",
    "frontend/e2e/launch.mjs:2: literal-deadline: a literal time-out; take PATIENCE_MS (or the context's default)",
    "frontend/e2e/launch.mjs:3: sleep: a sleep for a number of milliseconds; wait for what it expects",
    "frontend/e2e/run.e2e.test.mjs:1: literal-deadline: a literal time-out; take PATIENCE_MS (or the context's default)",
    "frontend/e2e/run.e2e.test.mjs:2: literal-deadline: a deadline from the clock and a number; take PATIENCE_MS",
    "frontend/e2e/run.e2e.test.mjs:3: literal-deadline: a deadline from the clock and a number; take PATIENCE_MS",
    "frontend/e2e/run.e2e.test.mjs:4: sleep: a sleep for a number of milliseconds; wait for what it expects",
    "frontend/e2e/run.e2e.test.mjs:5: literal-deadline: a literal time-out; take PATIENCE_MS (or the context's default)",
    "frontend/src/features/a/a.test.ts:1: short-wait: Vitest's wait gives up after a second; use waitFor of src/testing/waiting.ts",
    "frontend/src/features/a/a.test.ts:2: literal-deadline: a literal time-out; take PATIENCE_MS (or the context's default)",
    "frontend/src/features/a/a.test.ts:5: literal-deadline: a literal bound of a test or hook; the configuration's patience holds them",
    "frontend/vite.config.ts:1: literal-deadline: a literal time-out; take PATIENCE_MS (or the context's default)",
    "scripts/test.d/suite:2: shell-wait: a counted wait loop; wait with wait_until (scripts/lib/waiting.sh)",
    "scripts/test.d/suite:4: shell-wait: a sleep; wait with wait_until (scripts/lib/waiting.sh)",
    "scripts/test.d/suite:6: shell-wait: a sleep; wait with wait_until (scripts/lib/waiting.sh)",
]


def write_tree(root: Path, files: dict[str, str]) -> None:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


class CheckTestWaitsTest(unittest.TestCase):
    def test_waits_that_take_the_patience_pass(self):
        with tempfile.TemporaryDirectory() as folder:
            write_tree(Path(folder), CLEAN_TREE)
            self.assertEqual(check_test_waits.check(Path(folder)), [])

    def test_each_literal_deadline_and_sleep_is_named_with_its_place(self):
        with tempfile.TemporaryDirectory() as folder:
            write_tree(Path(folder), BROKEN_TREE)
            self.assertEqual(check_test_waits.check(Path(folder)), BROKEN_MESSAGES)

    def test_the_same_wait_passes_only_in_the_patience_module(self):
        with tempfile.TemporaryDirectory() as folder:
            line = "await new Promise((wake) => setTimeout(wake, 2_000))\n"
            write_tree(Path(folder), {"frontend/e2e/patience.mjs": line, "frontend/e2e/views.mjs": line})
            self.assertEqual(
                check_test_waits.check(Path(folder)),
                ["frontend/e2e/views.mjs:1: sleep: a sleep for a number of milliseconds; wait for what it expects"],
            )

    def test_the_command_fails_on_a_problem_and_passes_without(self):
        for tree, status in ((CLEAN_TREE, 0), (BROKEN_TREE, 1)):
            with self.subTest(status=status), tempfile.TemporaryDirectory() as folder:
                write_tree(Path(folder), tree)
                run = subprocess.run([sys.executable, str(CHECKER), "--root", folder],
                                     capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
