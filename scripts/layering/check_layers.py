#!/usr/bin/env python3
"""Checks the include structure of the C++ tree.

Rules:
  up-layer       a file includes a header of a layer it may not use
                 (base < catalog < platform < core < desktop < app; every layer may use base,
                 which uses no other; desktop may use platform and base only; test_support uses
                 base only, and only tests and test-support headers may use it);
  host-header    a file in core/ includes a POSIX or other host system header;
  platform-linux a file outside platform/linux/ includes a platform/linux/ header (everything else
                 reaches the host through platform/host/);
  detach         a source detaches a thread (every thread is owned and joined);
  fs-removal     a source in core/ removes or renames through std::filesystem (remove, remove_all,
                 rename) outside the deletion engine (core/filesystem/permanent_delete/): core
                 deletes through the engine, with its identity checks and journal, or through
                 the host seam (platform/host/);
  tree-removal   a product source (core/, app/, platform/, desktop/) removes a tree itself: a
                 remove_all, an nftw/ftw/fts walk, or the removal of a folder (rmdir, AT_REMOVEDIR,
                 the host's remove_at(..., true)) in a loop or in a file that reads folders' entries.
                 User data leaves through the deletion engine (core/filesystem/permanent_delete/),
                 which stages, checks and journals every removal on the program's one deleter; the
                 allow-list keeps the few others (the host's one-entry primitive the engine calls,
                 a stand-in machine's own facility), each with its reason;
  entry-removal  a source in core/ or app/ removes one entry itself (the host's remove_at, unlink,
                 unlinkat, rmdir, the C library's ::remove) outside the deletion engine: the
                 areas' code lives there, and an entry of the user's removed that way is neither
                 checked nor journalled. The allow-list keeps the program's own files (its logs,
                 records, drafts, scratch copies), each with its reason;
  tree-walk      a source in core/ walks a tree with std::filesystem's recursive iterator: every
                 walk of a tree goes through the walk the disk analysis uses
                 (core/filesystem/storage_traversal.h), which reads each entry once relative to
                 its folder and decides links, mounts and unreadable entries in one place;
  descriptor-walk a source in app/, core/ or desktop/ outside core/filesystem/ reads a folder's
                 entries itself (the host's DirectoryReader, DirectoryBatch or
                 list_directory_names, opendir/fdopendir/readdir/getdents, or std::filesystem's
                 directory_iterator): it would decide links, mounts and unreadable entries again.
                 A tree is walked with analyze_by_traversal (whole_tree_walk, collect_tree_entries),
                 a folder looked into with list_folder. Where a listing truly must differ, the
                 allow-list keeps it with its reason. Platform is exempt: it holds the host's
                 listings, and the layers allow it no way to the walk in core;
  text-reason    a source in core/ tells a failure's kind by comparing its text with a declared
                 text constant (`== kSomethingText`, `starts_with(kSomethingText)`): the kind
                 travels as a value (the error's code or reason, the area's enumeration) and the
                 text is for the user and the log. Not allowed by the allow-list;
  raw-thread     a source in core/ starts a thread of its own with std::thread or std::jthread
                 (asking std::thread for the number of cores passes): the program's own threads
                 start through platform::host::NamedThread, which names them and gives them
                 the program's stack, and short parallel work runs on the task scheduler;
  singleton      a source in app/, core/, platform/ or desktop/ keeps state in a function-local static
                 (a cache, a store,
                 a session, a service reached through an accessor): the program builds its services
                 once at start and hands them on, so a test builds its own. Constants pass
                 (constexpr, const values that own nothing), as do the few kinds SINGLETON_ALLOWED
                 names;
  global         a source in app/, core/ or platform/ keeps state in a variable at namespace
                 scope (a lock, a table, a flag the program changes); constants pass as for
                 singleton. Where the state guards what the whole process shares (a file every
                 program of the process writes), the allow-list keeps it with its reason;
  cycle          folders (the directory of each including file) include each other in a cycle;
  subsystem-cycle subsystems (the first two folders: core/storage, app/commands) include each
                 other in a cycle, which the folder check cannot see when the includes go
                 between different sub-folders;
  test-wait      a C++ test file (a *_test.cpp, a test-support header or test data, test_support/)
                 sleeps (sleep_for, sleep_until, usleep, nanosleep, sleep, a poll or select on no
                 descriptor) or gives a wait a literal deadline (a wait_until's time-out, a wait_for's
                 duration, a poll's, epoll_wait's or select's time-out, an HTTP client's read time-out
                 written as a number, or a constant of the file or of a header it includes that holds
                 one: `future.wait_for(kLimit)`): a test waits for the event it expects, up to the run's
                 patience, and the one place that sleeps or holds a fixed window is
                 test_support/waiting.h (patience(), must_not_happen_window(), play_slow_peer()).
                 Where a test truly must, the allow-list keeps it with its reason;
  machine-clock  product code (a source of base/, platform/, core/, desktop/, app/ that is no test,
                 and every header the product includes, whatever its name) reads the machine's
                 clock or sleeps (steady_clock::now and the other clocks' now, sleep_for, sleep_until,
                 usleep, nanosleep, ::sleep, time(), timespec_get, clock_gettime, gettimeofday, the
                 kernel's clocks called by number, a poll or select on no descriptor) outside the one
                 file that does (platform/linux/host/machine_clock.cpp); names a clock type outside the
                 clock's own files (platform/host/clock.h, monotonic_clock.h and that file: a typedef,
                 an alias, an alias template, `std::chrono::steady_clock{}`, a time point's `::clock`
                 or a kernel clock id all name one; the time points are MonotonicTime and WallTime);
                 waits with a literal time-out (a condition's or a future's wait_for or wait_until, a
                 poll, epoll_wait, a select or ppoll with a time-out) or sets a socket's time-out
                 (SO_RCVTIMEO, SO_SNDTIMEO): the kernel's time bounds such a wait, where a wait on the
                 program's Clock takes its slices (wait_in_slices, socket_wait.h); or builds
                 the machine's clock (machine_clock(), machine_monotonic_clock()) outside a process's
                 start (app/entry/, a helper's or broker's main): every owner of a time-out, a
                 throttle, a stamp or a pause is handed the program's Clock. A test builds no machine
                 clock either (the test-wait rule): it hands the code a clock it moves;
  process-table  product code (as for machine-clock) outside platform/linux/processes/ builds the
                 machine's process view (host_process_control_port(), which only a process's start in
                 app/entry/ builds, once); names "proc" as a part of a path in a string literal, adjacent
                 literals joined as the compiler joins them ("/proc", "proc", "/proc/" + pid,
                 "/proc/42/stat", "/proc/{}", "/proc/self/../"), unless the part after it is the
                 process's own entries (/proc/self/..., /proc/thread-self/...) or one of the machine's
                 files (/proc/mounts, /proc/meminfo, /proc/stat, /proc/sys/..., /proc/net/...); calls
                 the table's readers with a path into it (proc_root_under, read_proc_processes,
                 read_proc_process with a root, parse_proc_stat, read_executable_identity, the
                 readers of a process's files): outside their home a process is read by its id
                 (process_entries.h, read_proc_process(pid)); or reads the whole machine's processes
                 past the view (capture_process_control_snapshot(), platform_process_control_snapshot(),
                 platform_capture_process_snapshot*(), which only the view's home and tests call).
                 Whatever asks what runs takes the program's ProcessView;
  cmake-layers   the build's table of the include paths each library gets differs from the
                 layers above (the build then lets an up-layer include compile, or refuses a
                 legal one). Not allowed by the allow-list.
  string-errors  the headers declare more results whose error is a bare std::string
                 (std::expected<T, std::string>, directly or through an alias template) than
                 STRING_ERROR_CEILING: a caller can only show such an error, never tell its kinds
                 apart, so the figure may only fall. Not allowed by the allow-list.

Tests may build fixtures with host calls, so test sources and test-support headers are exempt from
the host-header rule. A test source is a leaf that nothing includes and sits beside what it tests, so
its includes do not count for cycles; a test-support header is included from other folders and does.

Known violations sit in an allow-list (one line per file, or one per cycle); the check also fails
when an allowed entry no longer violates, so the list can only shrink.
"""

from __future__ import annotations

import argparse
import functools
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".inc", ".ipp"}
SCANNED_FOLDERS = ("base", "catalog", "platform", "core", "desktop", "app", "tools", "bench", "test_support")
SKIPPED_DIRS = {"node_modules", "build", ".git", ".cache", "dist"}

# Which layers each layer may include; tools and bench may use anything.
ALLOWED_LAYERS = {
    "base": {"base"},
    "catalog": {"catalog", "base"},
    "platform": {"platform", "catalog", "base"},
    "core": {"core", "platform", "catalog", "base"},
    "desktop": {"desktop", "platform", "base"},
    "app": {"app", "desktop", "core", "platform", "catalog", "base"},
    # Shared by the tests of every layer, so it may use base only.
    "test_support": {"test_support", "base"},
}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A call of detach() on a thread object or a pointer to one; comments do not count.
DETACH_RE = re.compile(r'(\.|->)\s*detach\s*\(\s*\)')

# Headers that tie code to one host: POSIX, Linux and Windows system headers.
HOST_HEADER_NAMES = {
    "aio.h", "arpa/inet.h", "dirent.h", "dlfcn.h", "err.h", "execinfo.h", "fcntl.h", "fnmatch.h",
    "ftw.h", "glob.h", "grp.h", "ifaddrs.h", "langinfo.h", "libgen.h", "link.h", "mntent.h",
    "mqueue.h", "netdb.h", "nl_types.h", "poll.h", "pthread.h", "pwd.h", "regex.h", "sched.h",
    "semaphore.h", "signal.h", "spawn.h", "strings.h", "syscall.h", "syslog.h", "termios.h",
    "ucontext.h", "unistd.h", "utime.h", "utmp.h", "utmpx.h", "wordexp.h",
    "windows.h", "winbase.h", "winternl.h", "shlobj.h", "objbase.h", "io.h", "direct.h",
}
HOST_HEADER_PREFIXES = ("sys/", "linux/", "asm/", "netinet/", "net/", "bits/")

TEST_SOURCE_RE = re.compile(r"_(test|tests|fuzz|bench)\.(cpp|cc|cxx)$")
TEST_SUPPORT_STEM_RE = re.compile(r"(^|_)tests?(_|$)")
TEST_DIRS = {"tests", "testdata", "fuzz"}


def is_test_source(rel: str) -> bool:
    """A test, fuzz or benchmark program's source, or anything in a test-data folder."""
    parts = rel.split("/")
    return any(part in TEST_DIRS for part in parts[:-1]) or bool(TEST_SOURCE_RE.search(parts[-1]))


def is_test_support(rel: str) -> bool:
    """A test source, or a header that only tests use (temp_folder_for_tests.h, foo_test_bytes.h)."""
    return is_test_source(rel) or bool(TEST_SUPPORT_STEM_RE.search(Path(rel).stem))


def is_host_header(name: str) -> bool:
    return name in HOST_HEADER_NAMES or name.startswith(HOST_HEADER_PREFIXES)


@dataclass(frozen=True)
class Include:
    source: str  # path of the including file, relative to the root
    line: int
    target: str  # project path of the included header, or the header name as written
    project: bool


@dataclass
class Violation:
    rule: str
    source: str  # file for file rules, "a -> b -> a" for cycles
    message: str

    def __str__(self) -> str:
        return self.message


def source_files(root: Path) -> list[str]:
    found = []
    for top in SCANNED_FOLDERS:
        base = root / top
        if not base.is_dir():
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            for name in sorted(filenames):
                if Path(name).suffix not in SOURCE_SUFFIXES:
                    continue
                found.append((Path(dirpath) / name).relative_to(root).as_posix())
    return found


def scan_includes(root: Path) -> list[Include]:
    includes: list[Include] = []
    for rel in source_files(root):
        includes.extend(read_includes(root, rel, root / rel))
    return sorted(includes, key=lambda inc: (inc.source, inc.line))


def code_of(line: str) -> str:
    """The line without a trailing // comment (a // inside a string literal cuts it short too,
    which only hides code, never invents a call)."""
    return line.split("//", 1)[0]


def detach_violations(root: Path) -> list[Violation]:
    violations = []
    for rel in source_files(root):
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            if line.lstrip().startswith(("*", "/*")) or not DETACH_RE.search(code_of(line)):
                continue
            violations.append(Violation(
                "detach", rel,
                f"{rel}:{number}: detach: a thread is detached; own it and join it, or post its work "
                "to the runtime"))
    return violations


FS_REMOVAL_RE = re.compile(r'\b(?:std::filesystem|fs)\s*::\s*(?:remove_all|remove|rename)\s*\(')
DELETION_ENGINE = "core/filesystem/permanent_delete/"


def core_code_violations(root: Path, pattern: re.Pattern, rule: str, advice: str, exempt,
                         layers: tuple[str, ...] = ("core/",)) -> list[Violation]:
    """Each line of code (comments and literals aside) of a source in `layers` (core/ alone unless
    named) that matches `pattern`, outside the files `exempt` names."""
    violations = []
    for rel in source_files(root):
        if not rel.startswith(layers) or is_test_support(rel) or exempt(rel):
            continue
        text = without_comments_and_literals((root / rel).read_text(encoding="utf-8", errors="replace"))
        for number, line in enumerate(text.splitlines(), start=1):
            if pattern.search(line):
                violations.append(Violation(rule, rel, f"{rel}:{number}: {rule}: {advice}"))
    return violations


def fs_removal_violations(root: Path) -> list[Violation]:
    return core_code_violations(
        root, FS_REMOVAL_RE, "fs-removal",
        "core/ removes or renames through std::filesystem; delete through the deletion engine or the host seam",
        lambda rel: rel.startswith(DELETION_ENGINE))


TREE_WALK_RE = re.compile(r'\brecursive_directory_iterator\b')


def tree_walk_violations(root: Path) -> list[Violation]:
    return core_code_violations(
        root, TREE_WALK_RE, "tree-walk",
        "core/ walks a tree with std::filesystem; walk it with the analysis's walk (analyze_by_traversal)",
        is_test_source)


DESCRIPTOR_WALK_RE = re.compile(
    r'\b(?:DirectoryReader|DirectoryBatch|list_directory_names|opendir|fdopendir|readdir(?:64)?|getdents(?:64)?'
    r'|directory_iterator)\b')
WALK_HOME = "core/filesystem/"


def descriptor_walk_violations(root: Path) -> list[Violation]:
    violations = []
    for rel in source_files(root):
        if (not rel.startswith(("app/", "core/", "desktop/")) or rel.startswith(WALK_HOME) or is_test_support(rel)
                or is_test_source(rel)):
            continue
        text = without_comments_and_literals((root / rel).read_text(encoding="utf-8", errors="replace"))
        for number, line in enumerate(text.splitlines(), start=1):
            if DESCRIPTOR_WALK_RE.search(line):
                violations.append(Violation(
                    "descriptor-walk", rel,
                    f"{rel}:{number}: descriptor-walk: reads a folder's entries by hand; walk the tree with "
                    "analyze_by_traversal or list the folder with list_folder (core/filesystem/storage_traversal.h)"))
    return violations


# A declared text (kSomethingText), maybe wrapped in a string, compared with == or != or searched for.
TEXT_CONSTANT = r"(?:std::string(?:_view)?\s*[({]\s*)?k[A-Z]\w*Text\b"
TEXT_REASON_RE = re.compile(
    r"(?:==|!=)\s*" + TEXT_CONSTANT
    + r"|\bk[A-Z]\w*Text\s*[)}]?\s*(?:==|!=)"
    + r"|\.\s*(?:starts_with|ends_with|contains|find|rfind|compare)\s*\(\s*" + TEXT_CONSTANT)


def text_reason_violations(root: Path) -> list[Violation]:
    return core_code_violations(
        root, TEXT_REASON_RE, "text-reason",
        "core/ tells a failure's kind by its text; carry the kind as a value (the error's code or reason, "
        "the area's enumeration) and keep the text for the user and the log",
        is_test_source)


RAW_THREAD_RE = re.compile(r'\bstd::j?thread\b(?!\s*::\s*hardware_concurrency)')


def raw_thread_violations(root: Path) -> list[Violation]:
    return core_code_violations(
        root, RAW_THREAD_RE, "raw-thread",
        "core/ starts a thread of its own with the standard library; start it through NamedThread or run the "
        "work on the task scheduler",
        is_test_source)


WAITING_HOME = "test_support/waiting.h"
SLEEP_RE = re.compile(r"\b(?:sleep_for|sleep_until|usleep|nanosleep)\s*\(|(?<![\w.>])(?:::\s*)?sleep\s*\(")
WAIT_CALL_RE = re.compile(r"\b(wait_until|wait_for)\s*\(")
READ_TIMEOUT_RE = re.compile(r"\bset_read_timeout\s*\(\s*[1-9]")
DURATION_UNITS = r"(?:nanoseconds|microseconds|milliseconds|seconds|minutes|hours)"
# A duration written as a number: 5s, 200ms, std::chrono::seconds(5), milliseconds(1'500).
LITERAL_DURATION_RE = re.compile(
    r"^(?:(?:std\s*::\s*)?(?:chrono\s*::\s*)?" + DURATION_UNITS + r"\s*[({]\s*([\d']+)\s*[)}]"
    r"|([\d']+)\s*(?:ns|us|ms|s|min|h))$")
# The same anywhere in an expression (`clock.now() + 5s`, `std::min(slice, 50ms)`).
LITERAL_DURATION_IN_RE = re.compile(
    r"(?<![\w.])(?:(?:std\s*::\s*)?(?:chrono\s*::\s*)?" + DURATION_UNITS + r"\s*[({]\s*([\d']+)\s*[)}]"
    r"|([\d']+)\s*(?:ns|us|ms|s|min|h)\b)")
# A whole number in an expression, as poll() and epoll_wait() take their time-out in milliseconds.
NUMBER_IN_RE = re.compile(r"(?<![\w.'])(-\s*)?(\d[\d']*)\b")
# A constant that holds a literal duration: `constexpr auto kLimit = 5s;`,
# `const std::chrono::milliseconds kLimit{1500};`.
NAMED_DURATION_RES = (
    re.compile(r"\b(\w+)\s*=\s*([^;,{}]+?)\s*;"),
    re.compile(r"\b" + DURATION_UNITS + r"\s+(\w+)\s*[{(]\s*([\d']+)\s*[})]\s*;"),
)
# The waits whose time-out is an argument: which argument, and how the system counts it.
WAIT_FUNCTION_RE = re.compile(
    r"(?<![\w.>:])(?:::\s*)?(poll|ppoll|epoll_wait|epoll_pwait|select|pselect)\s*\(")
NULL_ARGUMENTS = {"nullptr", "NULL", "0", "{}"}


def is_wait_checked(rel: str) -> bool:
    """A C++ file of the unit tests: a test, a test-support header, test data or the shared test
    support, but not the one helper that waits, nor fuzz or benchmark programs."""
    if rel == WAITING_HOME or rel.startswith("bench/") or re.search(r"_(fuzz|bench)\.(cpp|cc|cxx)$", rel):
        return False
    return rel.startswith("test_support/") or is_test_support(rel)


def call_arguments(code: str, start: int) -> list[str] | None:
    """The top-level arguments of the call whose opening parenthesis is at `start`."""
    depth, current, arguments = 0, [], []
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                arguments.append("".join(current).strip())
                return arguments
        elif c == "," and depth == 1:
            arguments.append("".join(current).strip())
            current = []
            continue
        current.append(c)
    return None


def is_literal_deadline(argument: str) -> bool:
    match = LITERAL_DURATION_RE.match(argument)
    return bool(match) and int((match.group(1) or match.group(2)).replace("'", "")) > 0


def holds_literal_duration(argument: str) -> bool:
    """Whether an expression (not a lambda: a predicate is no time-out) writes a duration as a number other than 0."""
    return not argument.startswith("[") and any(
        int((found.group(1) or found.group(2)).replace("'", "")) > 0 for found in LITERAL_DURATION_IN_RE.finditer(argument))


def holds_literal_milliseconds(argument: str) -> bool:
    """Whether a time-out in milliseconds (poll's, epoll_wait's) is written as a number: any number in
    it but 0 (do not wait) and -1 (wait for the descriptor alone)."""
    return any(not (int(found.group(2).replace("'", "")) == 0 or (found.group(1) and found.group(2) == "1"))
               for found in NUMBER_IN_RE.finditer(argument))


def named_durations(code: str) -> set[str]:
    """The constants of the code that hold a literal duration."""
    names = set()
    for pattern in NAMED_DURATION_RES:
        for found in pattern.finditer(code):
            value = found.group(2).strip()
            if is_literal_deadline(value) or (value.replace("'", "").isdigit() and int(value.replace("'", "")) > 0
                                              and pattern is NAMED_DURATION_RES[1]):
                names.add(found.group(1))
    return names


def timed_waits(code: str, literal, in_milliseconds) -> dict[int, str]:
    """The line of each wait in the code that sleeps or is bounded in the kernel's time rather than the
    program's clock: "sleep" for a poll or select on no descriptor (a sleep by another name), "deadline"
    for a condition's, a future's or a descriptor's wait whose time-out `literal` (a duration) or
    `in_milliseconds` (poll's number) judges written out, and for select and ppoll with a time-out
    (a time in the kernel's clock whichever way it is written)."""
    found: dict[int, str] = {}

    def line_of(position: int) -> int:
        return code.count("\n", 0, position) + 1

    for call in WAIT_CALL_RE.finditer(code):
        arguments = call_arguments(code, call.end() - 1) or []
        # wait_until(condition, timeout, interval) of the test support: the interval is no deadline.
        checked = arguments[1:2] if call.group(1) == "wait_until" else arguments
        if any(literal(argument) for argument in checked):
            found.setdefault(line_of(call.start()), "deadline")
    for call in WAIT_FUNCTION_RE.finditer(code):
        name = call.group(1)
        arguments = call_arguments(code, call.end() - 1) or []
        if name in ("poll", "ppoll") and len(arguments) >= 3:
            if arguments[0] in NULL_ARGUMENTS and arguments[1] == "0":
                found.setdefault(line_of(call.start()), "sleep")
            elif name == "ppoll" and arguments[2] not in NULL_ARGUMENTS:
                found.setdefault(line_of(call.start()), "deadline")
            elif name == "poll" and in_milliseconds(arguments[2]):
                found.setdefault(line_of(call.start()), "deadline")
        elif name.startswith("epoll") and len(arguments) >= 4 and in_milliseconds(arguments[3]):
            found.setdefault(line_of(call.start()), "deadline")
        elif name in ("select", "pselect") and len(arguments) >= 5 and arguments[4] not in NULL_ARGUMENTS:
            watched = [argument for argument in arguments[1:4] if argument not in NULL_ARGUMENTS]
            found.setdefault(line_of(call.start()), "deadline" if watched else "sleep")
    return found


def included_code(root: Path, rel: str, includes_of: dict[str, list[str]]) -> str:
    """The code of the project headers a file includes itself, for the constants it uses from them."""
    parts = []
    for target in includes_of.get(rel, []):
        path = root / target
        if path.is_file():
            parts.append(without_comments_and_literals(path.read_text(encoding="utf-8", errors="replace")))
    return "\n".join(parts)


def test_wait_violations(root: Path, includes: list[Include]) -> list[Violation]:
    violations = []
    includes_of: dict[str, list[str]] = {}
    for inc in includes:
        if inc.project:
            includes_of.setdefault(inc.source, []).append(inc.target)
    for rel in source_files(root):
        if not is_wait_checked(rel):
            continue
        code = without_comments_and_literals((root / rel).read_text(encoding="utf-8", errors="replace"))
        found: dict[int, str] = {}
        for number, line in enumerate(code.splitlines(), start=1):
            if SLEEP_RE.search(line):
                found.setdefault(number, "sleeps; wait for the event (test_support/waiting.h), or play_slow_peer() "
                                         "for a peer that must be slow")
            if MACHINE_CLOCK_BUILD_RE.search(line) or MACHINE_TIME_RE.search(line):
                found.setdefault(number, "reads or builds the machine's clock; hand the code a clock the test moves "
                                         "(platform/host/clock_for_tests.h) and wait for the event")
            if READ_TIMEOUT_RE.search(line):
                found.setdefault(number, "gives a read a literal time-out; give it test_support::patience()")
        # A literal deadline under a name of the file's or of a header it includes is a literal deadline.
        names = named_durations(code) | named_durations(included_code(root, rel, includes_of))
        waits = timed_waits(code, lambda argument: is_literal_deadline(argument) or argument in names,
                            holds_literal_milliseconds)
        for number, kind in waits.items():
            found.setdefault(number, "sleeps; wait for the event (test_support/waiting.h), or play_slow_peer() "
                                     "for a peer that must be slow" if kind == "sleep" else
                             "gives a wait a literal deadline; wait test_support::patience(), or "
                             "must_not_happen_window() for what must not happen")
        for number, advice in sorted(found.items()):
            violations.append(Violation("test-wait", rel, f"{rel}:{number}: test-wait: {advice}"))
    return violations


PRODUCT_LAYERS = ("base/", "platform/", "core/", "desktop/", "app/")


def product_sources(root: Path, includes: list[Include]) -> set[str]:
    """The product's code: every source of the product layers but the tests and their support, and
    whatever header the product includes, directly or through another, whatever its name says: a
    header named for tests that a product file includes is built into the program."""
    files = [rel for rel in source_files(root) if rel.startswith(PRODUCT_LAYERS)]
    product = {rel for rel in files if not is_test_support(rel)}
    includes_of: dict[str, set[str]] = {}
    for inc in includes:
        if inc.project:
            includes_of.setdefault(inc.source, set()).add(inc.target)
    work = list(product)
    while work:
        for target in includes_of.get(work.pop(), ()):
            if target not in product and target.startswith(PRODUCT_LAYERS) and (root / target).is_file():
                product.add(target)
                work.append(target)
    return product


# The one file that reads the machine's clocks and sleeps.
MACHINE_CLOCK_HOME = "platform/linux/host/machine_clock.cpp"
# The clock's own files, which alone name the machine's clock types: the time points are named
# there (MonotonicTime, WallTime) and the wall time converted to a file's stamp.
CLOCK_TYPE_HOMES = (MACHINE_CLOCK_HOME, "platform/host/clock.h", "platform/host/monotonic_clock.h")
# Where a process starts, and so builds the clock it hands on.
PROCESS_STARTS = ("app/entry/",)
MACHINE_TIME_RE = re.compile(
    r"\b(?:steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock)\s*::\s*now\b"
    r"|\b(?:sleep_for|sleep_until|usleep|nanosleep|clock_gettime|gettimeofday|clock_nanosleep|timespec_get"
    r"|timerfd_create|timer_create|setitimer)\s*\("
    r"|(?<![\w.>])(?:::\s*)?sleep\s*\(|\b(?:std\s*::\s*)?time\s*\(\s*(?:nullptr|NULL|0)\s*\)"
    # time(&t) and ::time(&t), but not a function of the code named time() that takes nothing.
    r"|(?<![\w.>:])(?:::\s*|std\s*::\s*)time\s*\(\s*(?!\))|(?<![\w.>:])time\s*\(\s*&"
    r"|(?:::\s*|std\s*::\s*)(?:clock|ftime|times)\s*\("
    # The kernel's clocks called by number.
    r"|\b(?:SYS|__NR)_(?:clock_\w+|gettimeofday|time|times|nanosleep)\b"
    # The machine's clock under another name: an alias of it, or `now()` of a type named a clock.
    r"|\busing\s+\w+\s*=\s*(?:std\s*::\s*)?(?:chrono\s*::\s*)?(?:steady|system|high_resolution)_clock\s*;"
    r"|\b\w*[cC]lock\s*::\s*now\b")
MACHINE_CLOCK_BUILD_RE = re.compile(r"\b(?:machine_clock|machine_monotonic_clock)\s*\(\s*\)")
# A socket's sends or receives bounded by the kernel's time.
SOCKET_TIMEOUT_RE = re.compile(r"\bSO_(?:RCV|SND)TIMEO\b")
CLOCK_NAMES = r"(?:steady_clock|system_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock)"
# A clock type named: qualified (std::chrono::steady_clock, sc::steady_clock, even followed by `()`
# or `{}`), bare after a using-directive (but not a member or a function of the code that shares the
# name, `area.steady_clock()`), the clock a time point names (`MonotonicTime::clock`,
# `decltype(t)::clock`), or one of the kernel's clock ids.
CLOCK_TYPE_RE = re.compile(
    r"::\s*" + CLOCK_NAMES + r"\b|(?<![\w.>:])" + CLOCK_NAMES + r"\b(?!\s*\()"
    r"|::\s*clock\b(?!\s*\()|\bCLOCK_(?:REALTIME|MONOTONIC|BOOTTIME|TAI|PROCESS_CPUTIME_ID|THREAD_CPUTIME_ID)\w*")


def machine_clock_violations(root: Path, product: set[str]) -> list[Violation]:
    violations = []
    for rel in sorted(product):
        if rel == MACHINE_CLOCK_HOME:
            continue
        code = without_comments_and_literals((root / rel).read_text(encoding="utf-8", errors="replace"))
        starts_a_process = rel.startswith(PROCESS_STARTS)
        waits = timed_waits(code, holds_literal_duration, holds_literal_milliseconds)
        for number, line in enumerate(code.splitlines(), start=1):
            if MACHINE_TIME_RE.search(line) or waits.get(number) == "sleep":
                advice = "reads the machine's clock or sleeps; take the program's Clock (platform/host/clock.h)"
            elif CLOCK_TYPE_RE.search(line) and rel not in CLOCK_TYPE_HOMES:
                advice = ("names a clock type; name the time points MonotonicTime and WallTime and read the "
                          "program's Clock (platform/host/clock.h)")
            elif number in waits:
                advice = ("waits with a literal time-out on the kernel's time; wait on the program's Clock, in the "
                          "slices of wait_in_slices (platform/host/clock.h)")
            elif SOCKET_TIMEOUT_RE.search(line):
                advice = ("bounds a socket's waits in the kernel's time; wait for it on the program's Clock "
                          "(receive_before, send_before: platform/elevation/socket_wait.h)")
            elif MACHINE_CLOCK_BUILD_RE.search(line) and not starts_a_process and rel not in CLOCK_TYPE_HOMES:
                advice = ("builds the machine's clock outside a process's start; take the Clock the start "
                          "built as an argument with no default")
            else:
                continue
            violations.append(Violation("machine-clock", rel, f"{rel}:{number}: machine-clock: {advice}"))
    return violations


# The machine's process list is read in one place, and its view built once by a process's start.
PROCESS_TABLE_HOME = "platform/linux/processes/"
PROCESS_TABLE_DECLARED = ("platform/system_resources/process_control.h",)
PROCESS_VIEW_BUILD_RE = re.compile(r"\bhost_process_control_port\s*\(")
# The whole machine's processes read past the view: only the view's home and tests call these.
MACHINE_PROCESS_READ_RE = re.compile(
    r"\b(?:capture_process_control_snapshot|platform_process_control_snapshot|platform_capture_process_snapshot\w*)\s*\(")
# The readers of the process table handed a path into it (its root, a process's folder, a text
# read out of it). Outside their home a process is read by its id alone (process_entries.h,
# read_proc_process(pid)), or through the program's ProcessView.
PROCESS_READER_RE = re.compile(
    r"\b(?:proc_root_under|read_proc_processes|parse_proc_stat|proc_stat_command|read_executable_identity"
    r"|file_seen_by_process|file_read_by_process|files_held_by_process)\s*\(")
ONE_PROCESS_READER_RE = re.compile(r"\bread_proc_process\s*\(")
# What follows "proc" in a path that is not the process table: the process's own entries and the
# machine's files.
NOT_THE_TABLE = {"self", "thread-self", "mounts", "meminfo", "stat", "cpuinfo", "loadavg", "uptime", "version",
                 "swaps", "filesystems", "partitions", "diskstats", "vmstat", "zoneinfo", "pressure", "sys", "net",
                 "modules", "devices", "interrupts", "softirqs", "buddyinfo", "crypto", "cgroups"}
LITERAL_RE = re.compile(r'(?:u8|u|U|L)?R"([^(\s]{0,16})\((.*?)\)\1"|(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"', re.DOTALL)


def without_comments(text: str) -> str:
    """The code with its comments blanked (lines kept) and its string and character literals as written."""
    return code_text(text, keep_literals=True)


def joined_literals(code: str) -> list[tuple[int, str]]:
    """(line, text) of each string literal of the code, adjacent literals joined as the compiler joins
    them ("/pr" "oc" is "/proc")."""
    found: list[tuple[int, str]] = []
    last_end = -1
    for match in LITERAL_RE.finditer(code):
        text = match.group(2) if match.group(2) is not None else match.group(3)
        if found and last_end >= 0 and not code[last_end:match.start()].strip():
            found[-1] = (found[-1][0], found[-1][1] + text)
        else:
            found.append((code.count("\n", 0, match.start()) + 1, text))
        last_end = match.end()
    return found


def names_the_process_table(text: str) -> bool:
    """Whether a path text names "proc" as a part other than as the start of the process's own entries
    or one of the machine's files: "/proc", "proc", "/proc/" + pid, "/proc/42/stat", "/proc/{}/...",
    "/proc/self/../" (which is "/proc/")."""
    parts = text.split("/")
    for index, part in enumerate(parts):
        if part != "proc":
            continue
        rest = [piece for piece in parts[index + 1:] if piece]
        if not rest or rest[0] not in NOT_THE_TABLE or any(piece in ("..", ".") for piece in rest):
            return True
    return False


def process_table_violations(root: Path, product: set[str]) -> list[Violation]:
    violations = []
    for rel in sorted(product):
        if rel.startswith(PROCESS_TABLE_HOME) or rel in PROCESS_TABLE_DECLARED:
            continue
        starts_a_process = rel.startswith(PROCESS_STARTS)
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        found: dict[int, str] = {}
        for number, literal in joined_literals(without_comments(text)):
            if names_the_process_table(literal):
                found.setdefault(number, "reads the machine's process table itself; ask the program's ProcessView, "
                                         f"or put the reading in {PROCESS_TABLE_HOME}")
        code = without_comments_and_literals(text)
        for call in ONE_PROCESS_READER_RE.finditer(code):
            # One process by its id passes; handed a root, the reader reads a table the caller chose.
            if len(call_arguments(code, call.end() - 1) or []) > 1:
                found.setdefault(code.count("\n", 0, call.start()) + 1,
                                 f"reads the process table past its readers' home; put the reading in {PROCESS_TABLE_HOME}")
        for number, line in enumerate(code.splitlines(), start=1):
            if PROCESS_VIEW_BUILD_RE.search(line) and not starts_a_process:
                advice = ("builds the machine's process view outside a process's start; take the program's "
                          "ProcessView (platform/system_resources/process_control.h) from its owner")
            elif MACHINE_PROCESS_READ_RE.search(line) and not starts_a_process:
                advice = ("reads the whole machine's processes past the program's view; ask the program's "
                          "ProcessView (its capture_snapshot) instead")
            elif PROCESS_READER_RE.search(line):
                advice = f"reads the process table past its readers' home; put the reading in {PROCESS_TABLE_HOME}"
            else:
                continue
            found[number] = advice
        for number, advice in sorted(found.items()):
            violations.append(Violation("process-table", rel, f"{rel}:{number}: process-table: {advice}"))
    return violations


SINGLETON_LAYERS = ("app/", "core/", "platform/", "desktop/")
# What a function-local static may hold besides a constant: a once flag (one initialisation of a
# library) and a sequence of numbers for ids, neither of which is a service.
SINGLETON_ALLOWED = (
    re.compile(r"^std::once_flag\b"),
    re.compile(r"^std::atomic<std::u?int64_t>\s+\w+$"),
)
# A const static that owns or points at something mutable is a service all the same.
OWNING_RE = re.compile(r"\b(shared_ptr|unique_ptr|make_shared|make_unique|new)\b|\*")
# The text before a "{" that opens a class-like scope, whose statics are members, not locals.
TYPE_SCOPE_RE = re.compile(r'\b(class|struct|union|enum)\b[^()]*$')
# The text before a "{" that opens a namespace, whose declarations are the program's globals.
NAMESPACE_SCOPE_RE = re.compile(r'^(inline\s+)?namespace\b[^()]*$|extern\s+"C"\s*$')
# The text before a "{" that opens an initialiser, which stays in the scope around it.
INITIALISER_RE = re.compile(r"(=|[\w>])\s*$")
# The text before a "{" that opens a body: a function's, a lambda's or a statement's.
CODE_HEADER_RE = re.compile(
    r"(\)|\]|\belse|\bdo|\btry|\bmutable|\bconst|\bnoexcept|\boverride|\bfinal|->\s*[\w:<>,\s*&]+)\s*$")
STATIC_LOCAL_RE = re.compile(r"^static\s+(?!_assert|_cast)(?:inline\s+|thread_local\s+)*(.*)$", re.DOTALL)


def without_comments_and_literals(text: str) -> str:
    """The code with comments removed and string and character literals emptied; lines are kept."""
    return code_text(text, keep_literals=False)


# Several rules read each file's code: it is worked out once per text.
@functools.lru_cache(maxsize=None)
def code_text(text: str, keep_literals: bool) -> str:
    """The code with comments removed (lines kept), its literals as written or emptied."""
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if text[i] == "R" and (
            i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append(text[i:end] if keep_literals else '""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1] if keep_literals else quote * 2)
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def statements(text: str) -> list[tuple[int, str, str]]:
    """(line, statement, scope) of each statement or brace header of the code, where the scope is
    where it stands: "code" (a body), "type" (a class), "namespace" or "file"."""
    code = without_comments_and_literals(text)
    scopes: list[str] = []  # "namespace", "type", "code" or "init" for each open brace
    found: list[tuple[int, str, str]] = []
    statement, statement_line, line = "", 1, 1

    def innermost() -> str:
        return next((kind for kind in reversed(scopes) if kind != "init"), "file")

    def declared(text_of_statement: str) -> None:
        lines = [part for part in text_of_statement.split("\n") if not part.strip().startswith("#")]
        joined = " ".join(part.strip() for part in lines).strip()
        if joined:
            found.append((statement_line, joined, innermost()))

    for ch in code:
        if ch == "\n":
            line += 1
        if ch == "{":
            header = "\n".join(part for part in statement.split("\n") if not part.strip().startswith("#")).strip()
            if NAMESPACE_SCOPE_RE.search(header):
                kind = "namespace"
            elif TYPE_SCOPE_RE.search(header):
                kind = "type"
            else:
                # A static whose initialiser opens a brace (a braced list, a lambda) is declared here.
                declared(statement)
                if CODE_HEADER_RE.search(header) or not header:
                    kind = "code"
                else:
                    kind = "init" if INITIALISER_RE.search(header) else "code"
            scopes.append(kind)
            statement = ""
            continue
        if ch == "}":
            if scopes:
                scopes.pop()
            statement = ""
            continue
        if ch == ";":
            declared(statement)
            statement = ""
            continue
        if not statement.strip():
            statement_line = line
        statement += ch
    return found


def function_local_statics(text: str) -> list[tuple[int, str]]:
    """(line, declaration) of each static declared inside a function body."""
    return [(number, declaration) for number, declaration, scope in statements(text)
            if scope == "code" and STATIC_LOCAL_RE.match(declaration)]


# What a namespace-scope statement is when it declares no variable.
NOT_A_VARIABLE_RE = re.compile(
    r"^(using|typedef|template|friend|extern|static_assert|namespace|class|struct|union|enum|concept|"
    r"return|export|module|import)\b")
ATTRIBUTE_RE = re.compile(r"\[\[.*?\]\]")


def without_template_arguments(text: str) -> str:
    """The text with every <...> removed, so a parenthesis inside one (std::function<void()>) is
    not taken for a parameter list."""
    out, depth = [], 0
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif not depth:
            out.append(ch)
    return "".join(out)


def namespace_scope_variables(text: str) -> list[tuple[int, str]]:
    """(line, declaration) of each variable declared at file or namespace scope that the program
    can change: constants (constexpr, const values that own nothing) pass."""
    found = []
    for number, declaration, scope in statements(text):
        if scope not in ("namespace", "file"):
            continue
        plain = ATTRIBUTE_RE.sub("", declaration).strip()
        plain = re.sub(r"^(?:(?:static|inline|thread_local)\s+)+", "", plain)
        if not plain or NOT_A_VARIABLE_RE.match(plain) or re.search(r"\boperator\b", plain):
            continue
        declarator = without_template_arguments(re.split(r"=|\{", plain, maxsplit=1)[0]).strip()
        # A function's declaration or definition header, an operator, a macro call.
        if "(" in declarator or not re.search(r"\w[\s&*]+\w+(\[\w*\])*$", declarator):
            continue
        if re.search(r"\b(constexpr|consteval)\b", declarator):
            continue
        if re.search(r"\bconst\b", declarator) and not re.search(r"\*(?!\s*const\b)[^*]*$", declarator):
            continue
        if any(allowed.search(plain) for allowed in SINGLETON_ALLOWED):
            continue
        found.append((number, declaration))
    return found


def is_service_static(declaration: str) -> bool:
    held = STATIC_LOCAL_RE.match(declaration).group(1).strip()
    if held.startswith("constexpr"):
        return False
    if held.startswith("const ") and not OWNING_RE.search(held):
        return False
    return not any(allowed.search(held) for allowed in SINGLETON_ALLOWED)


def state_violations(root: Path, rule: str, layers: tuple[str, ...], found_in, where: str) -> list[Violation]:
    """The state each source of the layers keeps for the whole process, as `found_in` finds it."""
    violations = []
    for rel in source_files(root):
        if not rel.startswith(layers) or is_test_support(rel):
            continue
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for number, declaration in found_in(text):
            shown = declaration if len(declaration) <= 80 else declaration[:77] + "..."
            violations.append(Violation(
                rule, rel,
                f"{rel}:{number}: {rule}: state kept for the whole process{where} ({shown}); build it once "
                "in the program's services and hand it on"))
    return violations


def singleton_violations(root: Path) -> list[Violation]:
    def service_statics(text: str) -> list[tuple[int, str]]:
        return [(number, declaration) for number, declaration in function_local_statics(text)
                if is_service_static(declaration)]
    return state_violations(root, "singleton", SINGLETON_LAYERS, service_statics, "")


GLOBAL_LAYERS = ("app/", "core/", "platform/")


def global_violations(root: Path) -> list[Violation]:
    return state_violations(root, "global", GLOBAL_LAYERS, namespace_scope_variables, " at namespace scope")


def read_includes(root: Path, rel: str, path: Path) -> list[Include]:
    found = []
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), start=1):
        match = INCLUDE_RE.match(line)
        if not match:
            continue
        delimiter, name = match.groups()
        project_path = resolve_project_include(root, rel, delimiter, name)
        if project_path is None:
            found.append(Include(rel, number, name, False))
        else:
            found.append(Include(rel, number, project_path, True))
    return found


def resolve_project_include(root: Path, rel: str, delimiter: str, name: str) -> str | None:
    if delimiter != '"':
        return None
    if name.split("/", 1)[0] in SCANNED_FOLDERS:
        return os.path.normpath(name).replace(os.sep, "/")
    # A path relative to the including file's folder, if such a file exists.
    local = (root / rel).parent / name
    if local.is_file():
        return os.path.normpath(local.relative_to(root).as_posix())
    return None


def layer_of(rel: str) -> str:
    return rel.split("/", 1)[0]


def folder_of(rel: str) -> str:
    return rel.rsplit("/", 1)[0] if "/" in rel else "."


def file_violations(includes: list[Include]) -> list[Violation]:
    violations = []
    for inc in includes:
        layer = layer_of(inc.source)
        where = f"{inc.source}:{inc.line}"
        if inc.project:
            target_layer = layer_of(inc.target)
            allowed = ALLOWED_LAYERS.get(layer)
            if target_layer == "test_support" and (layer == "test_support" or is_test_support(inc.source)):
                pass  # tests of any layer may use the shared test support
            elif allowed is not None and target_layer not in allowed:
                violations.append(Violation(
                    "up-layer", inc.source,
                    f"{where}: up-layer: {layer}/ may not include {target_layer}/ (\"{inc.target}\")"))
        if (inc.project and inc.target.startswith("platform/linux/")
                and not inc.source.startswith("platform/linux/")):
            violations.append(Violation(
                "platform-linux", inc.source,
                f"{where}: platform-linux: {layer}/ includes \"{inc.target}\"; "
                "reach the host through platform/host/"))
        if layer != "core" or is_test_support(inc.source):
            continue
        if not inc.project and is_host_header(inc.target):
            violations.append(Violation(
                "host-header", inc.source,
                f"{where}: host-header: core/ includes the host system header <{inc.target}>; "
                "reach the host through platform/"))
    return violations


def subsystem_of(rel: str) -> str:
    """The layer and its first folder (core/storage), or the layer for a file directly in it."""
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def folder_graph(includes: list[Include], unit=folder_of) -> dict[str, dict[str, list[Include]]]:
    graph: dict[str, dict[str, list[Include]]] = {}
    for inc in includes:
        if not inc.project or is_test_source(inc.source):
            continue
        source, target = unit(inc.source), unit(inc.target)
        graph.setdefault(source, {})
        graph.setdefault(target, {})
        if source != target:
            graph[source].setdefault(target, []).append(inc)
    return graph


def strongly_connected(graph: dict[str, dict[str, list[Include]]]) -> list[list[str]]:
    """Tarjan's algorithm, iterative; returns components with more than one folder, sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    components: list[list[str]] = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter
                    counter += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph[succ]))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    return sorted(components)


def cycle_violations(includes: list[Include], rule: str = "cycle", unit=folder_of,
                     what: str = "folders") -> list[Violation]:
    graph = folder_graph(includes, unit)
    violations = []
    for component in strongly_connected(graph):
        members = set(component)
        lines = [f"{rule}: {what} include each other: {' '.join(component)}"]
        for source in component:
            for target in sorted(graph[source]):
                if target in members:
                    first = graph[source][target][0]
                    more = len(graph[source][target]) - 1
                    suffix = f" (and {more} more)" if more else ""
                    lines.append(f"  {first.source}:{first.line}: {source} -> {target}{suffix}")
        violations.append(Violation(rule, " ".join(component), "\n".join(lines)))
    return violations


# The most results with a bare string error the headers may declare; lower it whenever the figure
# falls (scripts/count-string-errors prints it), never raise it.
STRING_ERROR_CEILING = 109
STRING_ERROR_FOLDERS = ("app", "base", "catalog", "core", "desktop", "platform", "tools")
EXPECTED_RE = re.compile(r"\bstd\s*::\s*expected\s*<")
ALIAS_TEMPLATE_RE = re.compile(r"\btemplate\s*<[^;{}]*>\s*using\s+(\w+)\s*=\s*$")


def template_arguments(code: str, start: int) -> list[str] | None:
    """The top-level arguments of the template argument list whose "<" ends just before start, or
    None when the list does not close (a comparison, a cut-off file)."""
    arguments, current, angles, brackets = [], [], 1, 0
    for ch in code[start:]:
        if ch in "([{":
            brackets += 1
        elif ch in ")]}":
            brackets -= 1
            if brackets < 0:
                return None
        elif ch == "<" and not brackets:
            angles += 1
        elif ch == ">" and not brackets:
            angles -= 1
            if not angles:
                arguments.append("".join(current).strip())
                return arguments
        elif ch == "," and angles == 1 and not brackets:
            arguments.append("".join(current).strip())
            current = []
            continue
        current.append(ch)
    return None


def is_bare_string(argument: str) -> bool:
    return re.sub(r"\s+", "", argument) in ("std::string", "::std::string")


def string_errors(root: Path) -> dict[str, int]:
    """Per header (*.h), how many results with a bare std::string error it declares: each
    std::expected<T, std::string>, and each use of an alias template of one (one alias then counts
    as many results as it is written, so hiding the type behind an alias does not lower the figure)."""
    headers: dict[str, str] = {}
    for rel in source_files(root):
        if rel.split("/", 1)[0] in STRING_ERROR_FOLDERS and rel.endswith(".h"):
            headers[rel] = without_comments_and_literals(
                (root / rel).read_text(encoding="utf-8", errors="replace"))
    counts: dict[str, int] = {}
    aliases: set[str] = set()
    for rel, code in headers.items():
        for match in EXPECTED_RE.finditer(code):
            arguments = template_arguments(code, match.end())
            if arguments is None or len(arguments) != 2 or not is_bare_string(arguments[1]):
                continue
            alias = ALIAS_TEMPLATE_RE.search(code[max(0, match.start() - 300):match.start()])
            if alias:
                aliases.add(alias.group(1))
            else:
                counts[rel] = counts.get(rel, 0) + 1
    if aliases:
        use_re = re.compile(r"\b(" + "|".join(sorted(aliases)) + r")\s*<")
        for rel, code in headers.items():
            uses = sum(1 for match in use_re.finditer(code)
                       if not ALIAS_TEMPLATE_RE.search(code[max(0, match.start() - 300):match.start()]))
            if uses:
                counts[rel] = counts.get(rel, 0) + uses
    return dict(sorted(counts.items()))


def string_error_problems(root: Path, ceiling: int) -> list[str]:
    figure = sum(string_errors(root).values())
    if figure <= ceiling:
        return []
    return [f"string-errors: the headers declare {figure} results with a bare std::string error, more "
            f"than the ceiling of {ceiling}; return the area's typed error (scripts/count-string-errors "
            "shows where they are)"]


# A call that removes a whole tree in one go: the standard library's, or the C library's walks.
TREE_REMOVAL_CALL_RE = re.compile(r'\b(?:remove_all|nftw(?:64)?|ftw(?:64)?|fts_open)\s*\(')
# The removal of one folder, which removes a tree when it sits in a walk or a loop.
FOLDER_REMOVAL_RE = re.compile(r'\brmdir\s*\(|\bAT_REMOVEDIR\b|\bremove_at\s*\([^;]*,\s*true\s*\)')
FOLDER_WALK_RE = re.compile(
    r'\b(?:DirectoryReader|DirectoryBatch|list_directory_names|opendir|fdopendir|readdir(?:64)?|getdents(?:64)?'
    r'|(?:recursive_)?directory_iterator)\b')
LOOP_HEAD_RE = re.compile(r'\b(?:for|while|do)\b')
TREE_REMOVAL_LAYERS = ("core/", "app/", "platform/", "desktop/")


def loop_lines(code: str) -> set[int]:
    """The numbers of the lines inside the body of a for, while or do loop, and of a loop's own head
    (a body without braces)."""
    inside: set[int] = set()
    loops: list[bool] = []  # per open brace: whether it, or one around it, is a loop's body
    head_start, line = 0, 1
    for index, char in enumerate(code):
        if char == "\n":
            line += 1
        elif char == "{":
            loops.append((bool(loops) and loops[-1]) or bool(LOOP_HEAD_RE.search(code[head_start:index])))
            head_start = index + 1
        elif char in "};":
            if char == "}" and loops:
                loops.pop()
            head_start = index + 1
        if loops and loops[-1]:
            inside.add(line)
    inside.update(number for number, text in enumerate(code.splitlines(), start=1) if LOOP_HEAD_RE.search(text))
    return inside


# The removal of one entry through the host's primitive or the C library; std::remove (the
# algorithm) is not a removal, and std::filesystem's is the fs-removal rule's.
# A member of the same name (a list's unlink) and a function's own definition are neither.
ENTRY_REMOVAL_RE = re.compile(
    r'(?<![\w.>])(?<!\bvoid )(?<!\bbool )(?:remove_at|unlinkat|unlink|rmdir)\s*\(|(?<![\w:])::remove\s*\(')
ENTRY_REMOVAL_LAYERS = ("core/", "app/")


def entry_removal_violations(root: Path) -> list[Violation]:
    return core_code_violations(
        root, ENTRY_REMOVAL_RE, "entry-removal",
        "removes an entry outside the deletion engine; delete user data through the area's deleter "
        "(core/filesystem/permanent_delete/deleter.h), or list the program's own file with its reason",
        lambda rel: rel.startswith(DELETION_ENGINE), ENTRY_REMOVAL_LAYERS)


def tree_removal_violations(root: Path) -> list[Violation]:
    violations = []
    for rel in source_files(root):
        if not rel.startswith(TREE_REMOVAL_LAYERS) or rel.startswith(DELETION_ENGINE) or is_test_support(rel):
            continue
        code = without_comments_and_literals((root / rel).read_text(encoding="utf-8", errors="replace"))
        walks = bool(FOLDER_WALK_RE.search(code))
        looped = loop_lines(code)
        for number, line in enumerate(code.splitlines(), start=1):
            if TREE_REMOVAL_CALL_RE.search(line) or (FOLDER_REMOVAL_RE.search(line) and (walks or number in looped)):
                violations.append(Violation(
                    "tree-removal", rel,
                    f"{rel}:{number}: tree-removal: removes a tree outside the deletion engine; delete user data "
                    "through the area's deleter (core/filesystem/permanent_delete/deleter.h)"))
    return violations


CYCLE_RULES = {"cycle", "subsystem-cycle"}


@dataclass
class AllowList:
    files: dict[str, set[str]] = field(default_factory=dict)  # path -> rules
    cycles: set[str] = field(default_factory=set)  # the rule, then sorted folders, joined by spaces
    errors: list[str] = field(default_factory=list)


FILE_RULES = {"up-layer", "host-header", "platform-linux", "detach", "fs-removal", "raw-thread", "singleton",
              "global", "descriptor-walk", "test-wait", "machine-clock", "process-table"}
FILE_RULES |= {"tree-removal", "entry-removal"}


def read_allow_list(path: Path) -> AllowList:
    allowed = AllowList()
    if not path.is_file():
        return allowed
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] in CYCLE_RULES:
            if len(words) < 3:
                allowed.errors.append(f"{path.name}:{number}: a cycle needs two folders or more")
                continue
            allowed.cycles.add(" ".join([words[0], *sorted(words[1:])]))
            continue
        rules = set(words[1:])
        unknown = rules - FILE_RULES
        if not rules or unknown:
            allowed.errors.append(
                f"{path.name}:{number}: expected '<file> <rule>...' with rules from "
                f"{', '.join(sorted(FILE_RULES))}")
            continue
        # A file may be listed once per rule, each line with the reason above it.
        if rules & allowed.files.get(words[0], set()):
            allowed.errors.append(f"{path.name}:{number}: {words[0]} is listed twice")
        allowed.files.setdefault(words[0], set()).update(rules)
    return allowed


CMAKE_LAYERS_FILE = "cmake/QuillmereLibrary.cmake"
CMAKE_LAYERS_RE = re.compile(r"^\s*set\(QUILLMERE_LAYERS_(\w+)\s+([^)]*)\)", re.MULTILINE)


def cmake_layer_problems(root: Path) -> list[str]:
    """The build gives each library the include paths of the layers it may use; those must be the
    layers this check allows, or an up-layer include would compile after all."""
    path = root / CMAKE_LAYERS_FILE
    if not path.is_file():
        return []
    declared = {layer: set(layers.split())
                for layer, layers in CMAKE_LAYERS_RE.findall(path.read_text(encoding="utf-8"))}
    problems = []
    for layer, allowed in sorted(ALLOWED_LAYERS.items()):
        if layer == "test_support":
            continue  # a test library of its own, not built by quillmere_library
        if declared.get(layer) != allowed:
            shown = " ".join(sorted(declared[layer])) if layer in declared else "nothing"
            problems.append(
                f"{CMAKE_LAYERS_FILE}: cmake-layers: {layer} is given the include paths of {shown}; "
                f"it may use {' '.join(sorted(allowed))}")
    for layer in sorted(set(declared) - set(ALLOWED_LAYERS)):
        problems.append(f"{CMAKE_LAYERS_FILE}: cmake-layers: {layer} is not a layer")
    return problems


def check(root: Path, allow_list: Path, string_error_ceiling: int = STRING_ERROR_CEILING) -> list[str]:
    """Returns the problems to report; empty when the tree passes."""
    includes = scan_includes(root)
    folder_cycles = cycle_violations(includes)
    # Where the folders of a cycle are subsystems themselves, the folder cycle already says it.
    subsystem_cycles = [
        cycle for cycle in cycle_violations(includes, "subsystem-cycle", subsystem_of, "subsystems")
        if cycle.source not in {folder_cycle.source for folder_cycle in folder_cycles}]
    product = product_sources(root, includes)
    violations = (file_violations(includes) + detach_violations(root) + fs_removal_violations(root)
                  + tree_walk_violations(root) + descriptor_walk_violations(root) + text_reason_violations(root) + raw_thread_violations(root) + singleton_violations(root)
                  + global_violations(root) + test_wait_violations(root, includes) + machine_clock_violations(root, product)
                  + process_table_violations(root, product)
                  + folder_cycles
                  + subsystem_cycles)
    violations += tree_removal_violations(root)
    violations += entry_removal_violations(root)
    allowed = read_allow_list(allow_list)
    problems = list(allowed.errors) + cmake_layer_problems(root) + string_error_problems(
        root, string_error_ceiling)

    seen_files: dict[str, set[str]] = {}
    seen_cycles: set[str] = set()
    for violation in violations:
        if violation.rule in CYCLE_RULES:
            key = f"{violation.rule} {violation.source}"
            seen_cycles.add(key)
            if key in allowed.cycles:
                continue
        else:
            seen_files.setdefault(violation.source, set()).add(violation.rule)
            if violation.rule in allowed.files.get(violation.source, set()):
                continue
        problems.append(str(violation))

    for path, rules in sorted(allowed.files.items()):
        for rule in sorted(rules - seen_files.get(path, set())):
            problems.append(
                f"{allow_list.name}: {path} no longer violates {rule}; remove it from the allow-list")
    for cycle in sorted(allowed.cycles - seen_cycles):
        rule, folders = cycle.split(" ", 1)
        problems.append(
            f"{allow_list.name}: the {rule} {folders} is gone; remove it from the allow-list")
    return problems


def main(argv: list[str]) -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=here.parent.parent)
    parser.add_argument("--allow-list", type=Path, default=here / "allow-list")
    args = parser.parse_args(argv)
    problems = check(args.root, args.allow_list)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print("layering: the include structure holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
