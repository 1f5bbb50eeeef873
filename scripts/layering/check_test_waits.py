#!/usr/bin/env python3
"""Checks that the front end's tests and the shell suites wait with patience, never with a clock of their own.

Every wait for something a test expects ends after the run's patience (QUILLMERE_TEST_PATIENCE),
which one module reads for the browser and unit tests (frontend/e2e/patience.mjs) and one library
for the shell suites (scripts/lib/waiting.sh). A literal length of time in a test is either a
deadline that a busy machine outlasts (the test fails for no fault of the code) or a sleep that
hopes a result has come by then. Both are refused:

  literal-deadline  a `timeout:` option, a test's or hook's bound (`}, 30_000)`), a deadline
                    computed from the clock (`Date.now() + 5000`, `Date.now() - started < 5000`)
                    or a named constant (`const STOP_TIMEOUT_MS = 10_000`) with a number in it;
  sleep             `setTimeout` with a number of milliseconds other than 0 (a turn of the event
                    loop), or Playwright's `waitForTimeout`;
  short-wait        Vitest's `vi.waitFor`, which gives up after one second: the tests wait with
                    `waitFor` of src/testing/waiting.ts, bounded by the patience;
  shell-wait        a shell suite's `sleep` or counted `$(seq N)` loop: it waits with `wait_until`.

Fake time (`vi.advanceTimersByTime(1000)`) is no wait and passes. A line that names a length of
time the program under test has (its own grace period, say) says so with a comment
`not a deadline: <why>` on the same line.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

# The one module and the one library that may write a length of time.
PATIENCE_SOURCES = {"frontend/e2e/patience.mjs", "scripts/lib/waiting.sh", "frontend/src/testing/waiting.ts"}

NUMBER = r"\d[\d_]*(?:\.\d+)?"
# A numeric expression such as `15_000`, `5 * 60_000` or `DELAY + 5_000`: any number in it counts.
JS_RULES = [
    ("literal-deadline", re.compile(r"\b\w*[tT]imeout\s*:\s*[^,}\n]*?\b" + NUMBER), "a literal time-out; take PATIENCE_MS (or the context's default)"),
    # A bound follows the body of a test or hook: a line that starts by closing it, or a one-line
    # arrow function; an object literal passed beside a number (`f({ a: 1 }, 3)`) is no bound.
    ("literal-deadline", re.compile(r"(?:^\s*|=>\s*\{.*)\}\s*,\s*" + NUMBER + r"\s*\)"), "a literal bound of a test or hook; the configuration's patience holds them"),
    ("literal-deadline", re.compile(r"Date\.now\(\)\s*\+\s*[^;)\n]*?\b" + NUMBER), "a deadline from the clock and a number; take PATIENCE_MS"),
    ("literal-deadline", re.compile(r"Date\.now\(\)\s*-\s*\w+\s*<=?\s*" + NUMBER), "a deadline from the clock and a number; take PATIENCE_MS"),
    ("literal-deadline", re.compile(r"\bconst\s+[A-Z0-9_]*(?:_MS|TIMEOUT[A-Z0-9_]*)\s*=\s*[^;\n]*?\b" + NUMBER), "a named length of time; take it from patience.mjs"),
    ("sleep", "setTimeout", "a sleep for a number of milliseconds; wait for what it expects"),
    ("sleep", re.compile(r"\bwaitForTimeout\("), "a sleep in the page; wait for what it expects"),
    ("short-wait", re.compile(r"\bvi\.waitFor\("), "Vitest's wait gives up after a second; use waitFor of src/testing/waiting.ts"),
]
SHELL_RULES = [
    ("shell-wait", re.compile(r"\$\(seq\s+\d"), "a counted wait loop; wait with wait_until (scripts/lib/waiting.sh)"),
    ("shell-wait", re.compile(r"(?:^\s*|[;&|(]\s*|\bthen\s+|\bdo\s+)sleep\s"), "a sleep; wait with wait_until (scripts/lib/waiting.sh)"),
]
ALLOWED = re.compile(r"(?://|#)\s*not a deadline:\s*\S")


def strip_js_comment(line: str) -> str:
    """The line's code: without a trailing `//` comment or a block comment's line, and with the
    text of its strings blanked (a message may well mention a time-out)."""
    stripped = line.lstrip()
    if stripped.startswith(("*", "/*", "//")):
        return ""
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("  ")
                i += 2
                continue
            if c == quote:
                quote = None
                out.append(c)
            else:
                out.append(" ")
            i += 1
            continue
        if c in "'\"`":
            quote = c
        elif line.startswith("//", i):
            break
        out.append(c)
        i += 1
    return "".join(out)


def sleeps_for_a_number(code: str) -> bool:
    """Whether a `setTimeout` in the code waits a length with a number in it, other than 0."""
    for found in re.finditer(r"\bsetTimeout\(", code):
        depth, last, i = 1, found.end(), found.end()
        while i < len(code) and depth:
            if code[i] in "([{":
                depth += 1
            elif code[i] in ")]}":
                depth -= 1
            elif code[i] == "," and depth == 1:
                last = i + 1
            i += 1
        delay = code[last : i - 1].strip() if depth == 0 else code[last:].strip()
        if last != found.end() and re.search(r"\b" + NUMBER, delay) and not re.fullmatch(r"0", delay):
            return True
    return False


def strip_shell_comment(line: str) -> str:
    return "" if line.lstrip().startswith("#") else re.sub(r"\s#.*$", "", line)


def test_sources(root: Path) -> list[tuple[Path, str]]:
    """Every file the check reads, with its kind ('js' or 'shell')."""
    found: list[tuple[Path, str]] = []
    for pattern in ("frontend/e2e/*.mjs", "frontend/src/**/*.test.ts", "frontend/src/testing/*.ts",
                    "frontend/vite.config.ts", "desktop/tests/e2e/*.mjs"):
        found += [(path, "js") for path in root.glob(pattern)]
    suites = root / "scripts/test.d"
    if suites.is_dir():
        found += [(path, "shell") for path in suites.iterdir() if path.is_file()]
    lib = root / "scripts/lib"
    if lib.is_dir():
        found += [(path, "shell") for path in lib.glob("*.sh")]
    return sorted(set(found))


def check(root: Path) -> list[str]:
    problems = []
    for path, kind in test_sources(root):
        relative = path.relative_to(root).as_posix()
        if relative in PATIENCE_SOURCES or "node_modules" in path.parts:
            continue
        rules, strip = (JS_RULES, strip_js_comment) if kind == "js" else (SHELL_RULES, strip_shell_comment)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            if ALLOWED.search(line):
                continue
            code = strip(line)
            for rule, pattern, message in rules:
                if sleeps_for_a_number(code) if pattern == "setTimeout" else pattern.search(code):
                    problems.append(f"{relative}:{number}: {rule}: {message}")
                    break
    return problems


def main(argv: list[str]) -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=here.parent.parent)
    args = parser.parse_args(argv)
    problems = check(args.root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"test waits: {len(problems)} problem(s)")
        return 1
    print("test waits: every wait takes the patience")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
