#!/usr/bin/env python3
"""Self-test of the layering check on small fixture trees."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

CHECKER = Path(__file__).resolve().parent / "check_layers.py"
# The C library's seconds-and-nanoseconds time point, which its wall-time read fills.
C_TIME_POINT = "time" "spec"

# A tree that follows every rule: each layer uses only what lies below it.
CLEAN_TREE = {
    "base/json/record.h": '#include <string>\n#include "base/text/utf8.h"\n',
    "base/text/utf8.h": "#pragma once\n",
    "catalog/rules/rules.h": '#include "base/json/record.h"\n',
    "platform/linux/fs/walk.h": '#include <dirent.h>\n#include "catalog/rules/rules.h"\n',
    "platform/linux/fs/walk_test_support.h": '#include "platform/linux/fs/walk.h"\n',
    "platform/linux/fs/walk_test.cpp": '#include "platform/linux/fs/walk_test_support.h"\n',
    "platform/host/walk.h": "#pragma once\n",
    "platform/command/run.h": '#include <unistd.h>\n#include "platform/host/walk.h"\n',
    "core/shared/paths.h": '#include <string>\n#include "platform/command/run.h"\n',
    "core/shared/paths_test.cpp": '#include <unistd.h>\n#include "platform/host/walk.h"\n',
    # Owned threads, and a mention of detaching in a comment, pass.
    "core/shared/worker.cpp": "// never worker.detach(): the owner joins it\nvoid stop() { worker.join(); }\n",
    "core/shared/temp_folder_for_tests.h": "#include <sys/stat.h>\n",
    "desktop/bridge/bridge.h": '#include "platform/command/run.h"\n#include "base/json/record.h"\n',
    "app/run/run.cpp": '#include "desktop/bridge/bridge.h"\n#include "core/shared/paths.h"\n',
    "bench/walk_bench.cpp": '#include "app/run/run.cpp"\n',
    # A test beside its subject may reach back into a folder that includes it.
    "core/storage/index/index.h": '#include "core/shared/paths.h"\n#include "core/filesystem/walk/walk.h"\n',
    "core/filesystem/walk/walk.h": '#include "core/shared/paths.h"\n',
    "core/filesystem/walk/walk_test.cpp": '#include "core/storage/index/index.h"\n',
    "core/shared/index_user_test.cpp": '#include "core/storage/index/index.h"\n',
}

# One violation of each kind.
BROKEN_TREE = {
    "base/json/record.h": '#include "catalog/rules/rules.h"\n',
    "platform/command/run.h": '#include "core/shared/paths.h"\n',
    "desktop/bridge/bridge.h": '#include <string>\n\n#include "core/shared/paths.h"\n',
    "core/shared/paths.h": "#pragma once\n#include <sys/stat.h>\n",
    "core/shared/host.cpp": '#include "platform/linux/fs/walk.h"\n#include "bench/timer.h"\n',
    "platform/linux/fs/walk.h": "#pragma once\n",
    "core/storage/analysis/analysis.h": '#include "core/storage/index/index.h"\n',
    "core/storage/index/index.h": '\n#include "core/storage/analysis/analysis.h"\n',
    "desktop/plugins/file.cpp": '#include "platform/linux/fs/walk.h"\n',
    "platform/elevation/broker.cpp": "void start() {\n  std::thread(run).detach();\n}\n",
    # Between sub-folders of two subsystems: no folder cycle, but a subsystem cycle.
    "core/filesystem/delete/delete.h": '#include "core/storage/index/cache.h"\n',
    "core/storage/index/cache.h": '#include "core/filesystem/walk/walk.h"\n',
    "core/filesystem/walk/walk.h": "#pragma once\n",
}

BROKEN_MESSAGES = [
    'base/json/record.h:1: up-layer: base/ may not include catalog/ ("catalog/rules/rules.h")',
    'core/shared/host.cpp:1: platform-linux: core/ includes "platform/linux/fs/walk.h"; '
    "reach the host through platform/host/",
    'core/shared/host.cpp:2: up-layer: core/ may not include bench/ ("bench/timer.h")',
    "core/shared/paths.h:2: host-header: core/ includes the host system header <sys/stat.h>; "
    "reach the host through platform/",
    'desktop/bridge/bridge.h:3: up-layer: desktop/ may not include core/ ("core/shared/paths.h")',
    'desktop/plugins/file.cpp:1: platform-linux: desktop/ includes "platform/linux/fs/walk.h"; '
    "reach the host through platform/host/",
    'platform/command/run.h:1: up-layer: platform/ may not include core/ ("core/shared/paths.h")',
    "platform/elevation/broker.cpp:2: detach: a thread is detached; own it and join it, "
    "or post its work to the runtime",
    "cycle: folders include each other: core/storage/analysis core/storage/index\n"
    "  core/storage/analysis/analysis.h:1: core/storage/analysis -> core/storage/index\n"
    "  core/storage/index/index.h:2: core/storage/index -> core/storage/analysis",
    "subsystem-cycle: subsystems include each other: core/filesystem core/storage\n"
    "  core/filesystem/delete/delete.h:1: core/filesystem -> core/storage\n"
    "  core/storage/index/cache.h:1: core/storage -> core/filesystem",
]


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        self.root = Path(self._temp.name)
        self.allow_list = self.root / "allow-list"

    def tearDown(self):
        self._temp.cleanup()

    def write(self, files, allow=None):
        for rel, text in files.items():
            path = self.root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        if allow is not None:
            self.allow_list.write_text(textwrap.dedent(allow))

    def check(self):
        return check_layers.check(self.root, self.allow_list)

    def test_a_tree_that_follows_the_rules_passes(self):
        self.write(CLEAN_TREE)
        self.assertEqual(self.check(), [])

    def test_each_kind_of_violation_is_reported_with_its_place(self):
        self.write(BROKEN_TREE)
        self.assertEqual(self.check(), BROKEN_MESSAGES)

    def test_the_command_fails_and_prints_every_violation(self):
        self.write(BROKEN_TREE)
        run = subprocess.run(
            [sys.executable, str(CHECKER), "--root", str(self.root), "--allow-list", str(self.allow_list)],
            capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "\n".join(BROKEN_MESSAGES) + "\nlayering: 10 problem(s)\n")

        self.write({}, allow="""\
            base/json/record.h up-layer
            core/shared/host.cpp platform-linux up-layer
            core/shared/paths.h host-header
            desktop/bridge/bridge.h up-layer
            desktop/plugins/file.cpp platform-linux
            platform/command/run.h up-layer
            platform/elevation/broker.cpp detach
            cycle core/storage/index core/storage/analysis
            subsystem-cycle core/storage core/filesystem
            """)
        run = subprocess.run(
            [sys.executable, str(CHECKER), "--root", str(self.root), "--allow-list", str(self.allow_list)],
            capture_output=True, text=True, check=False)
        self.assertEqual((run.returncode, run.stdout), (0, "layering: the include structure holds\n"))

    def test_an_allowed_file_may_not_gain_another_kind_of_violation(self):
        self.write({"core/shared/host.cpp": '#include <unistd.h>\n#include "platform/linux/fs/walk.h"\n',
                    "platform/linux/fs/walk.h": ""},
                   allow="core/shared/host.cpp host-header\n")
        self.assertEqual(self.check(), [
            'core/shared/host.cpp:2: platform-linux: core/ includes "platform/linux/fs/walk.h"; '
            "reach the host through platform/host/"])

    def test_a_cycle_that_grows_by_a_folder_is_a_new_cycle(self):
        self.write({"app/a/a.h": '#include "app/b/b.h"\n', "app/b/b.h": '#include "app/c/c.h"\n',
                    "app/c/c.h": '#include "app/a/a.h"\n'},
                   allow="cycle app/a app/b\n")
        self.assertEqual(self.check(), [
            "cycle: folders include each other: app/a app/b app/c\n"
            "  app/a/a.h:1: app/a -> app/b\n  app/b/b.h:1: app/b -> app/c\n  app/c/c.h:1: app/c -> app/a",
            "allow-list: the cycle app/a app/b is gone; remove it from the allow-list"])

    def test_entries_that_no_longer_violate_must_leave_the_allow_list(self):
        self.write(CLEAN_TREE, allow="""\
            # fixed since
            core/shared/paths.h host-header
            core/shared/paths_test.cpp platform-linux
            cycle core/shared core/storage/index
            subsystem-cycle core/shared core/storage
            """)
        self.assertEqual(self.check(), [
            "allow-list: core/shared/paths.h no longer violates host-header; remove it from the allow-list",
            "allow-list: core/shared/paths_test.cpp no longer violates platform-linux; "
            "remove it from the allow-list",
            "allow-list: the cycle core/shared core/storage/index is gone; remove it from the allow-list",
            "allow-list: the subsystem-cycle core/shared core/storage is gone; remove it from the allow-list"])

    def test_malformed_allow_list_lines_are_reported(self):
        self.write(CLEAN_TREE, allow="""\
            core/shared/paths.h
            core/shared/paths.h posix
            cycle app/run
            """)
        self.assertEqual(self.check(), [
            "allow-list:1: expected '<file> <rule>...' with rules from descriptor-walk, detach, entry-removal, fs-removal, global, host-header, machine-clock, "
            "platform-linux, process-table, raw-thread, singleton, test-wait, tree-removal, up-layer",
            "allow-list:2: expected '<file> <rule>...' with rules from descriptor-walk, detach, entry-removal, fs-removal, global, host-header, machine-clock, "
            "platform-linux, process-table, raw-thread, singleton, test-wait, tree-removal, up-layer",
            "allow-list:3: a cycle needs two folders or more"])

    def test_only_tests_may_use_the_shared_test_support_which_uses_base_only(self):
        self.write({
            "base/text/utf8.h": "#pragma once\n",
            "core/shared/paths.h": "#pragma once\n",
            "core/storage/index.h": "#pragma once\n",
            "test_support/temp_folder.h": '#include "base/text/utf8.h"\n',
            "test_support/log_capture.h": '#include "test_support/temp_folder.h"\n#include "core/storage/index.h"\n',
            "core/shared/paths_test.cpp": '#include "test_support/temp_folder.h"\n',
            "platform/a/fs_test_support.h": '#include "test_support/temp_folder.h"\n',
            "core/shared/paths.cpp": '#include "core/shared/paths.h"\n#include "test_support/temp_folder.h"\n',
        })
        self.assertEqual(self.check(), [
            'core/shared/paths.cpp:2: up-layer: core/ may not include test_support/ ("test_support/temp_folder.h")',
            'test_support/log_capture.h:2: up-layer: test_support/ may not include core/ ("core/storage/index.h")',
        ])

    def test_the_builds_include_paths_follow_the_layers(self):
        rows = {layer: " ".join(sorted(allowed)) for layer, allowed in check_layers.ALLOWED_LAYERS.items()
                if layer != "test_support"}
        cmake = "".join(f"set(QUILLMERE_LAYERS_{layer} {layers})\n" for layer, layers in rows.items())
        self.write({**CLEAN_TREE, "cmake/QuillmereLibrary.cmake": cmake})
        self.assertEqual(self.check(), [])

        rows["desktop"] += " core"
        del rows["catalog"]
        cmake = "".join(f"set(QUILLMERE_LAYERS_{layer} {layers})\n" for layer, layers in rows.items())
        self.write({"cmake/QuillmereLibrary.cmake": cmake + "set(QUILLMERE_LAYERS_tools tools base)\n"})
        self.assertEqual(self.check(), [
            "cmake/QuillmereLibrary.cmake: cmake-layers: catalog is given the include paths of nothing; "
            "it may use base catalog",
            "cmake/QuillmereLibrary.cmake: cmake-layers: desktop is given the include paths of "
            "base core desktop platform; it may use base desktop platform",
            "cmake/QuillmereLibrary.cmake: cmake-layers: tools is not a layer"])

    def test_state_kept_for_the_whole_process_is_refused_in_app_core_platform_and_desktop(self):
        # (source, the line of each static the rule refuses)
        cases = [
            # The accessor that hands every caller one store, in its several spellings.
            ("Store& store() {\n  static Store s([] { return options(); }());\n  return s;\n}\n", [2]),
            ("auto cache() {\n  static const auto c = std::make_shared<Cache>();\n  return c;\n}\n", [2]),
            ("Api& api() noexcept {\n  static Api* given = nullptr;\n  return *given;\n}\n", [2]),
            ("void f() {\n  if (x) {\n    static std::mutex m;\n  }\n}\n", [3]),
            ("auto g = [] {\n  static Registry r;\n  return &r;\n};\n", [2]),
            # Constants, a once flag and an id sequence are no services.
            ("int f() {\n  static constexpr int kLimit = 3;\n  static const Step step{\"a\", 1};\n"
             "  static std::once_flag once;\n  static std::atomic<std::uint64_t> next{1};\n  return 0;\n}\n", []),
            # Static members and functions, statics at namespace scope, and text that only looks like one.
            ("class A {\n  static A make(int n) { return A{}; }\n  static int count;\n};\n"
             "struct B {\n  static void f();\n};\nstatic int g() { return 1; }\n", []),
            ("void f() {\n  // static Store s;\n  const char* t = \"static Store s;\";\n"
             "  auto r = R\"(\n  static Store s;\n)\";\n  static_assert(true);\n}\n", []),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                refused = [number for number, declaration in check_layers.function_local_statics(text)
                           if check_layers.is_service_static(declaration)]
                self.assertEqual(refused, lines)

        store = "Store& store() {\n  static Store s;\n  return s;\n}\n"
        stored_in = ("core/history/store.cpp", "app/run/store.cpp", "platform/linux/icons/theme.cpp",
                     "desktop/host/store.cpp")
        self.write({**CLEAN_TREE, **{rel: store for rel in stored_in}, "core/history/store_test.cpp": store,
                    "base/text/store.cpp": store})
        self.assertEqual(sorted(self.check()), sorted(
            f"{rel}:2: singleton: state kept for the whole process (static Store s); build it once in the "
            "program's services and hand it on" for rel in stored_in))
        self.write({}, allow="".join(f"{rel} singleton\n" for rel in stored_in))
        self.assertEqual(self.check(), [])

    def test_core_removes_and_renames_only_through_the_deletion_engine_or_the_host_seam(self):
        removal = ("#include <filesystem>\nnamespace fs = std::filesystem;\nvoid f(const fs::path& p) {\n"
                   "  std::error_code e;\n  std::filesystem::remove(p, e);\n  fs::remove_all(p, e);\n"
                   "  fs :: rename(p, p, e);\n  // fs::remove(p);\n  const char* t = \"fs::remove(p)\";\n"
                   "  fs::remove_filename(p);\n}\n")
        self.write({**CLEAN_TREE, "core/feedback/drafts.cpp": removal,
                    "core/filesystem/permanent_delete/engine.cpp": removal, "core/feedback/drafts_test.cpp": removal,
                    "platform/linux/host/files.cpp": removal})
        self.assertEqual(self.check(), [
            f"core/feedback/drafts.cpp:{line}: fs-removal: core/ removes or renames through std::filesystem; "
            "delete through the deletion engine or the host seam" for line in (5, 6, 7)] + [
            f"{rel}:6: tree-removal: removes a tree outside the deletion engine; delete user data through the "
            "area's deleter (core/filesystem/permanent_delete/deleter.h)"
            for rel in ("platform/linux/host/files.cpp", "core/feedback/drafts.cpp")])
        self.write({}, allow="core/feedback/drafts.cpp fs-removal tree-removal\nplatform/linux/host/files.cpp tree-removal\n")
        self.assertEqual(self.check(), [])

    def test_core_walks_trees_only_with_the_analysiss_walk_and_no_allow_list_excuses_it(self):
        walk = ("#include <filesystem>\nnamespace fs = std::filesystem;\nvoid f(const fs::path& p) {\n"
                "  for (const auto& e : fs::recursive_directory_iterator(p)) (void)e;\n"
                "  // fs::recursive_directory_iterator in a comment\n"
                "  for (const auto& e : fs::directory_iterator(p)) (void)e;\n}\n")
        self.write({**CLEAN_TREE, "core/applications/sizes.cpp": walk, "core/applications/sizes_test.cpp": walk,
                    "platform/linux/host/walk.cpp": walk})
        expected = ["core/applications/sizes.cpp:4: tree-walk: core/ walks a tree with std::filesystem; walk it "
                    "with the analysis's walk (analyze_by_traversal)"]
        # The plain listing is the descriptor-walk rule's, which the allow-list may excuse.
        self.write({}, allow="core/applications/sizes.cpp descriptor-walk\n")
        self.assertEqual(self.check(), expected)
        self.write({}, allow="core/applications/sizes.cpp tree-walk\n")
        self.assertIn(expected[0], self.check())

    def test_a_folder_is_read_by_hand_only_in_the_walk_or_with_a_reason_on_the_allow_list(self):
        walk = ("void f(int fd) {\n"
                "  auto reader = host::DirectoryReader::open_at(fd, \"x\");\n"
                "  // readdir(dir) in a comment\n"
                "  host::DirectoryBatch batch;\n"
                "  for (const auto& e : std::filesystem::directory_iterator(p)) (void)e;\n"
                "  while (auto* entry = readdir(dir)) (void)entry;\n}\n")
        self.write({**CLEAN_TREE, "core/cleanup/walk.cpp": walk, "core/cleanup/walk_test.cpp": walk,
                    "core/filesystem/walk.cpp": walk, "app/commands/walk.cpp": walk,
                    "platform/linux/host/walk.cpp": walk})
        advice = ("descriptor-walk: reads a folder's entries by hand; walk the tree with analyze_by_traversal or "
                  "list the folder with list_folder (core/filesystem/storage_traversal.h)")
        self.assertEqual(self.check(), [f"{source}:{line}: {advice}" for source in
                                        ("core/cleanup/walk.cpp", "app/commands/walk.cpp") for line in (2, 4, 5, 6)])
        self.write({}, allow="core/cleanup/walk.cpp descriptor-walk\napp/commands/walk.cpp descriptor-walk\n")
        self.assertEqual(self.check(), [])

    def test_core_tells_no_failure_by_its_text_and_no_allow_list_excuses_it(self):
        source = ("bool f(const CoreError& e, std::string_view t) {\n"
                  "  if (t == kOperationCancelledText) return true;\n"
                  "  if (e.diagnostic.starts_with(kScanOutOfDescriptorsText)) return true;\n"
                  "  if (std::string(kFileChangedText) != t) return true;\n"
                  "  // text == kOperationCancelledText in a comment\n"
                  "  auto shown = std::string(kOperationCancelledText) + \": \" + \"x == kAText\";\n"
                  "  return e.reason == CoreErrorReason::ItemChanged;\n}\n")
        self.write({**CLEAN_TREE, "core/storage/walk.cpp": source, "core/storage/walk_test.cpp": source,
                    "app/commands/walk.cpp": source})
        expected = [f"core/storage/walk.cpp:{line}: text-reason: core/ tells a failure's kind by its text; carry "
                    "the kind as a value (the error's code or reason, the area's enumeration) and keep the text "
                    "for the user and the log" for line in (2, 3, 4)]
        self.assertEqual(self.check(), expected)
        self.write({}, allow="core/storage/walk.cpp text-reason\n")
        self.assertEqual(self.check()[-3:], expected)

    def test_core_starts_its_own_threads_only_as_named_threads(self):
        threads = ("#include <thread>\nvoid f() {\n  std::thread t([] {});\n  std::vector<std::jthread> w;\n"
                   "  const auto n = std::thread::hardware_concurrency();\n  std::this_thread::yield();\n"
                   "  // std::thread in a comment\n}\n")
        self.write({**CLEAN_TREE, "core/storage/pool.cpp": threads, "core/storage/pool_test.cpp": threads,
                    "platform/linux/host/pool.cpp": threads})
        self.assertEqual(self.check(), [
            f"core/storage/pool.cpp:{line}: raw-thread: core/ starts a thread of its own with the standard "
            "library; start it through NamedThread or run the work on the task scheduler" for line in (3, 4)])
        self.write({}, allow="core/storage/pool.cpp raw-thread\n")
        self.assertEqual(self.check(), [])

    def test_tests_wait_for_events_up_to_the_patience_and_only_the_waiting_helper_sleeps(self):
        waits = ("void f() {\n"
                 "  std::this_thread::sleep_for(5ms);\n"
                 "  ::usleep(10);\n"
                 "  ASSERT_TRUE(test_support::wait_until([&] { return done; },\n"
                 "                                      std::chrono::seconds(20), 5ms));\n"
                 "  cv.wait_for(lock, 10s, [&] { return done; });\n"
                 "  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(1'500)), ready);\n"
                 "  client.set_read_timeout(120, 0);\n"
                 "  // sleep_for(1s) in a comment, and \"sleep 30\" for a child\n"
                 "  run(\"sleep 100000\");\n"
                 "  (void)wait_until([&] { return done; }, patience(), 5ms);\n"
                 "  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), ready);\n"
                 "  log.wait_for([](const auto& line) { return line.message == \"sleep(1)\"; });\n"
                 "  test_support::play_slow_peer(5ms);\n"
                 "  answer.wait_for(test_support::must_not_happen_window());\n}\n")
        self.write({**CLEAN_TREE, "core/shared/wait_test.cpp": waits, "app/commands/harness_test_support.h": waits,
                    "test_support/log_capture.cpp": waits, "test_support/waiting.h": waits,
                    "core/shared/wait.cpp": waits, "bench/wait_bench.cpp": waits})
        sleeps = ("sleeps; wait for the event (test_support/waiting.h), or play_slow_peer() for a peer that must "
                  "be slow")
        deadline = ("gives a wait a literal deadline; wait test_support::patience(), or must_not_happen_window() "
                    "for what must not happen")
        expected = [f"{source}:{line}: test-wait: {advice}"
                    for source in ("app/commands/harness_test_support.h", "core/shared/wait_test.cpp",
                                   "test_support/log_capture.cpp")
                    for line, advice in ((2, sleeps), (3, sleeps), (4, deadline), (6, deadline), (7, deadline),
                                         (8, "gives a read a literal time-out; give it test_support::patience()"))]
        # The product file among them sleeps on the machine's clock, which the machine-clock rule refuses.
        clock = "reads the machine's clock or sleeps; take the program's Clock (platform/host/clock.h)"
        expected += [f"core/shared/wait.cpp:{line}: machine-clock: {clock}" for line in (2, 3)]
        # And its waits with a literal time-out, which the kernel's time bounds.
        kernel = ("waits with a literal time-out on the kernel's time; wait on the program's Clock, in the slices of "
                  "wait_in_slices (platform/host/clock.h)")
        expected += [f"core/shared/wait.cpp:{line}: machine-clock: {kernel}" for line in (4, 6, 7)]
        self.assertEqual(sorted(self.check()), sorted(expected))
        self.write({}, allow="core/shared/wait_test.cpp test-wait\n")
        self.assertEqual(sorted(self.check()),
                         sorted(line for line in expected if not line.startswith("core/shared/wait_test")))

    def check_forms(self, forms, extra, refused_extra):
        """Writes each (form, refused) as a function of its own in core/shared/form_<index>.cpp beside
        `extra`, and checks that exactly the refused forms' files and `refused_extra` are reported."""
        tree = {**CLEAN_TREE, **extra}
        for index, (form, _) in enumerate(forms):
            # A template is declared at namespace scope, everything else in a function's body.
            tree[f"core/shared/form_{index}.cpp"] = (f"{form}\n" if form.startswith("template")
                                                     else f"void f() {{\n  {form}\n}}\n")
        self.write(tree)
        refused = sorted({problem.split(":")[0] for problem in self.check()})
        self.assertEqual(refused, sorted(refused_extra + [
            f"core/shared/form_{index}.cpp" for index, (_, bad) in enumerate(forms) if bad]))

    def test_only_the_machine_clock_file_reads_the_machines_time_and_only_a_start_builds_it(self):
        # (form, whether a product source outside the one file is refused for it)
        forms = [
            ("const auto deadline = std::chrono::steady_clock::now() + limit;", True),
            ("auto stamp = std::chrono::system_clock::now();", True),
            ("using namespace std::chrono; auto t = high_resolution_clock::now();", True),
            ("std::this_thread::sleep_for(std::chrono::milliseconds(5));", True),
            ("std::this_thread::sleep_until(deadline);", True),
            ("::usleep(1000);", True),
            ("nanosleep(&request, nullptr);", True),
            ("sleep(1);", True),
            ("clock_gettime(CLOCK_MONOTONIC, &now);", True),
            ("const auto seconds = std::time(nullptr);", True),
            ("Options options{.now = platform::host::machine_monotonic_clock()};", True),
            ("const auto clock = machine_clock();", True),
            ("using Clock = std::chrono::steady_clock;", True),
            ("const auto started = Clock::now();", True),
            ("void wait(Now now = std::chrono::steady_clock::now);", True),
            # The clock under another name, or reached through its type: the type is named.
            ("typedef std::chrono::steady_clock Ticks;", True),
            ("namespace sc = std::chrono;\n  using Tick = sc::steady_clock;", True),
            ("template <class D>\nusing At = std::chrono::time_point<std::chrono::system_clock, D>;", True),
            ("const auto t = std::chrono::steady_clock{}.now();", True),
            ("auto x = platform::host::MonotonicTime::clock{};\n  decltype(x) c;\n  (void)c.now();", True),
            ("std::chrono::system_clock::time_point stamp{};", True),
            ("const auto at = std::chrono::file_clock::from_sys(wall);", True),
            # The C library's and the kernel's clocks.
            (f"std::{C_TIME_POINT} now;\n  {C_TIME_POINT}_get(&now, TIME_UTC);", True),
            ("std::time_t t;\n  ::time(&t);", True),
            ("long now[2];\n  syscall(SYS_clock_gettime, 1, now);", True),
            # Waits bounded by a literal time-out in the kernel's time, and sleeps by another name.
            ("cv.wait_for(lock, 5s);", True),
            ("arrived.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });", True),
            ("::poll(nullptr, 0, 2000);", True),
            ("pollfd entry{fd, POLLIN, 0};\n  ::poll(&entry, 1, 100);", True),
            ("const int polled = ::poll(watched, 2, ended >= 0 ? -1 : 20);", True),
            ("epoll_wait(fd, events, 8, 1000);", True),
            ("timeval timeout{2, 0};\n  select(fd + 1, &readable, nullptr, nullptr, &timeout);", True),
            ("timeval timeout{5, 0};\n  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);", True),
            # The time points by their names, a member that shares a clock's name, a wait on a slice of
            # the program's clock or on descriptors alone, and calls that share a wait's name pass.
            ("const platform::host::MonotonicTime started = clock.now();\n  const auto& steady = area_.steady_clock();", False),
            ("::poll(&entry, 1, host::poll_ms(slice));\n  cv.wait_for(lock, slice, [&] { return done; });", False),
            ("::poll(watched, 2, -1);\n  ::poll(&entry, 1, 0);\n  answered.wait_for(std::chrono::seconds::zero());", False),
            ("select(fd + 1, &readable, nullptr, nullptr, nullptr);", False),
            ("const auto index = listed.select(wanted);\n  const auto next = tracker.poll(snapshot, true, false);", False),
            # The program's clock, a member called sleep, text and comments pass.
            ("clock.pause(interval, stop);", False),
            ("const auto deadline = clock.now() + limit;", False),
            ("port.sleep(timings.poll_interval);", False),
            ("log(\"steady_clock::now() sleep_for(1s)\"); // machine_clock() in a comment", False),
        ]
        self.check_forms(forms, {
            # The one file, and a process's start building the clock it hands on, pass.
            "platform/linux/host/machine_clock.cpp":
                "Clock machine_clock() { return Clock(std::chrono::steady_clock::now); }\n",
            "app/entry/run.cpp": "void start() { ProgramOptions options{.clock = platform::host::machine_clock()}; }\n",
            # A start that reads the machine's time itself is refused all the same.
            "app/entry/helper.cpp": "void start() { const auto t = std::chrono::steady_clock::now(); }\n",
            # The clock's own files name the clock types to name the time points.
            "platform/host/monotonic_clock.h": ("using MonotonicTime = std::chrono::steady_clock::time_point;\n"
                                                "MonotonicClock machine_monotonic_clock();\n"),
            "platform/host/clock.h": "using WallTime = std::chrono::system_clock::time_point;\nClock machine_clock();\n",
            # A sleep hidden in a helper of the host's seam, called from the application, is a sleep.
            "platform/host/nap.h": "inline void nap() { ::poll(nullptr, 0, 10); }\n",
            "app/run/idle.cpp": ('#include "platform/host/nap.h"\n#include "platform/host/settle_test_support.h"\n'
                                 "void idle() { nap(); (void)settled(); }\n"),
            # A header named for tests is product code once the product includes it; only a test's stays a test's.
            "platform/host/settle_test_support.h": "inline std::chrono::steady_clock::time_point settled() { return {}; }\n",
            "platform/host/stamp_test_support.h": "inline std::chrono::steady_clock::time_point stamped() { return {}; }\n",
            "core/shared/stamp_test.cpp": '#include "platform/host/stamp_test_support.h"\n',
        }, ["app/entry/helper.cpp", "platform/host/nap.h", "platform/host/settle_test_support.h"])
        self.write({}, allow="core/shared/form_0.cpp machine-clock\n")
        self.assertNotIn("core/shared/form_0.cpp", {problem.split(":")[0] for problem in self.check()})

    def test_the_machines_process_list_is_read_in_one_place_and_its_view_built_once(self):
        # (form, whether a product source outside platform/linux/processes/ is refused for it)
        forms = [
            ("const auto view = platform::system_resources::host_process_control_port(clock);", True),
            ("DIR* table = ::opendir(\"/proc\");", True),
            ("const auto stat = fs::path(\"/proc\") / std::to_string(pid) / \"stat\";", True),
            ("const auto stat = \"/proc/\" + std::to_string(pid) + \"/stat\";", True),
            ("const auto line = std::format(\"/proc/{}/cmdline\", pid);", True),
            ("std::snprintf(path, sizeof path, \"/proc/%d/status\", pid);", True),
            ("std::ifstream init(\"/proc/1/comm\");", True),
            # The whole machine's processes read past the view.
            ("const auto all = platform::system_resources::capture_process_control_snapshot();", True),
            ("auto mine = platform_process_control_snapshot();", True),
            ("auto names = platform_capture_process_snapshot_cancellable(cancelled);", True),
            # "proc" as a part of a path, however the path is put together.
            ("const auto stat = fs::path(\"/\") / \"proc\" / std::to_string(pid);", True),
            ("const auto stat = \"/proc/self/../\" + std::to_string(pid);", True),
            ("const auto table = root / \"proc\";", True),
            ("const auto table = fs::path(\"/pr\" \"oc\") / name;", True),
            ("const auto table = fs::path(\"/pr\"\n                               \"oc/\") / name;", True),
            ("const auto text = R\"(/proc/)\" + std::to_string(pid);", True),
            # The table's readers handed a path into it, or a text read out of it.
            ("const auto proc = linux::processes::proc_root_under(root);\n"
             "  const auto stat = proc / std::to_string(pid) / \"stat\";", True),
            ("auto all = linux::processes::read_proc_processes();", True),
            ("auto one = linux::processes::read_proc_process(pid, proc);", True),
            ("const auto stat = linux::processes::parse_proc_stat(text);", True),
            # One process read by its id through the readers' home, the machine's own files, and words
            # that only start like the folder pass.
            ("auto one = linux::processes::read_proc_process(pid);\n"
             "  const auto stat = linux::processes::read_process_stat(pid);", False),
            ("std::ifstream route(\"/proc/net/route\");\n  std::ifstream cpu(\"/proc/stat\");", False),
            ("log(\"processes\", \"/procedures\", \"proc_name\", \"/proc/self/exe\");", False),
            # The process's own entries, the machine's other files, the view, and comments pass.
            ("std::ifstream own(\"/proc/self/status\");", False),
            ("std::ifstream mounts(\"/proc/mounts\");", False),
            ("std::ifstream memory(\"/proc/meminfo\");", False),
            ("const auto snapshot = visible_process_snapshot(area.processes());", False),
            ("run(view); // host_process_control_port(clock) and \"/proc/\" in a comment", False),
        ]
        self.check_forms(forms, {
            # The one place that reads the table, the header that declares the view, and a process's
            # start building the machine's view once, pass.
            "platform/linux/processes/proc_processes.cpp": "auto f() { return ::opendir(\"/proc\"); }\n",
            "platform/system_resources/process_control.h": "ProcessView host_process_control_port(const Clock& clock);\n",
            "app/entry/run.cpp": "void start() { options.processes = host_process_control_port(clock); }\n",
            "platform/linux/processes/process_control.cpp": (
                "ProcessView host_process_control_port(const Clock& clock) {\n"
                "  view.capture_snapshot = [] { return capture_process_control_snapshot(); };\n}\n"),
            # A test may read the whole machine's processes to see what the view should show.
            "core/shared/form_test.cpp": "TEST(A, B) { auto all = capture_process_control_snapshot(); }\n",
            # A start that reads the table itself is refused all the same.
            "app/entry/helper.cpp": "void start() { ::opendir(\"/proc\"); }\n",
            # A header named for tests that a product file includes reads for the product.
            "platform/linux/host/process_test_support.h": (
                "inline std::ifstream stat_of(int pid) { return std::ifstream(\"/proc/\" + std::to_string(pid)); }\n"),
            "platform/linux/host/process.cpp": '#include "platform/linux/host/process_test_support.h"\n',
            # The same read in a header only a test includes is the test's.
            "platform/linux/host/child_test_support.h": (
                "inline std::ifstream stat_of(int pid) { return std::ifstream(\"/proc/\" + std::to_string(pid)); }\n"),
            "platform/linux/host/child_test.cpp": '#include "platform/linux/host/child_test_support.h"\n',
        }, ["app/entry/helper.cpp", "platform/linux/host/process_test_support.h"])
        # The allow-list keeps a listed offender, and only while it still offends.
        passing = next(index for index, (_, bad) in enumerate(forms) if not bad)
        self.write({}, allow=f"core/shared/form_0.cpp process-table\ncore/shared/form_{passing}.cpp process-table\n")
        problems = self.check()
        self.assertNotIn("core/shared/form_0.cpp", {problem.split(":")[0] for problem in problems})
        self.assertTrue(any(f"form_{passing}.cpp no longer violates process-table" in problem for problem in problems))

    def test_a_test_builds_no_machine_clock(self):
        forms = [
            ("const auto services = build_program_services({.clock = platform::host::machine_clock()});", True),
            ("run({.now = platform::host::machine_monotonic_clock()});", True),
            ("const auto deadline = std::chrono::steady_clock::now() + 5s;", True),
            ("platform::host::testing::ClockForTests clock; run({.clock = clock.clock()});", False),
            ("clock.advance(std::chrono::hours(1));", False),
        ]
        tree = {**CLEAN_TREE}
        for index, (form, _) in enumerate(forms):
            tree[f"core/shared/form_{index}_test.cpp"] = f"TEST(A, B) {{\n  {form}\n}}\n"
        self.write(tree)
        self.assertEqual(sorted({problem.split(":")[0] for problem in self.check()}),
                         sorted(f"core/shared/form_{index}_test.cpp" for index, (_, bad) in enumerate(forms) if bad))

    def test_a_test_gives_no_wait_a_literal_deadline_under_a_name_nor_sleeps_in_a_poll(self):
        # (form, whether a test is refused for it)
        forms = [
            ("std::this_thread::sleep_for(5ms);", True),
            ("::poll(nullptr, 0, 100);", True),
            ("timeval nap{0, 5000};\n  select(0, nullptr, nullptr, nullptr, &nap);", True),
            ("pollfd entry{fd, POLLIN, 0};\n  ::poll(&entry, 1, 20);", True),
            ("constexpr auto kLimit = std::chrono::seconds(5);\n"
             "  EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready);", True),
            ("const std::chrono::milliseconds kLimit{1500};\n  cv.wait_for(lock, kLimit);", True),
            # A literal deadline named in a header the test includes.
            ("EXPECT_EQ(future.wait_for(kHeaderLimit), std::future_status::ready);", True),
            # The patience under a name, the window for what must not happen, and a descriptor's wait pass.
            ("const auto kPatience = test_support::patience();\n  future.wait_for(kPatience);", False),
            ("future.wait_for(test_support::must_not_happen_window());\n  ::poll(&entry, 1, -1);", False),
        ]
        tree = {**CLEAN_TREE,
                "core/shared/limits_test_support.h": "inline constexpr auto kHeaderLimit = std::chrono::milliseconds(1'500);\n"}
        for index, (form, _) in enumerate(forms):
            tree[f"core/shared/form_{index}_test.cpp"] = (
                f'#include "core/shared/limits_test_support.h"\nTEST(A, B) {{\n  {form}\n}}\n')
        self.write(tree)
        self.assertEqual(sorted({problem.split(":")[0] for problem in self.check()}),
                         sorted(f"core/shared/form_{index}_test.cpp" for index, (_, bad) in enumerate(forms) if bad))

    def test_state_kept_at_namespace_scope_is_refused_in_app_core_and_platform(self):
        # (source, the line of each variable the rule refuses)
        cases = [
            ("namespace {\nstd::mutex g_journal_mutex;\nstd::shared_ptr<Journal> g_journal;\n}\n", [2, 3]),
            ("namespace a::b {\nstatic std::map<int, int> cache{};\ninline Registry registry = {};\n}\n", [2, 3]),
            ("std::function<void()> on_exit;\nconst char* name = \"x\";\nconstinit int calls = 0;\n", [1, 2, 3]),
            # Constants, an id sequence, functions, types, aliases and members pass.
            ("namespace {\nconstexpr int kLimit = 3;\nconst std::string kName = \"a\";\n"
             "const char* const kNames[] = {\"a\"};\nstd::atomic<std::uint64_t> next_id{1};\n"
             "int f(int x);\nstd::vector<int> g() { return {}; }\nbool operator==(const A& a, const A& b);\n"
             "struct B {\n  int count;\n  static std::mutex m;\n};\nusing C = std::vector<int>;\n"
             "namespace fs = std::filesystem;\ntemplate <class T> struct D;\nextern int shared;\n"
             "auto h() -> std::vector<int> {\n  static_assert(true);\n  int local = 0;\n  return {local};\n}\n}\n",
             []),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                self.assertEqual([number for number, _ in check_layers.namespace_scope_variables(text)], lines)

        lock = "namespace {\nstd::mutex g_lock;\n}\n"
        self.write({**CLEAN_TREE, "core/history/store.cpp": lock, "platform/command/run.cpp": lock,
                    "app/run/run_test.cpp": lock, "desktop/bridge/bridge.cpp": lock})
        self.assertEqual(self.check(), [
            f"{rel}:2: global: state kept for the whole process at namespace scope (std::mutex g_lock); build it "
            "once in the program's services and hand it on" for rel in ("platform/command/run.cpp",
                                                                         "core/history/store.cpp")])
        self.write({}, allow="core/history/store.cpp global  # one file for the process\n"
                             "platform/command/run.cpp global\n")
        self.assertEqual(self.check(), [])

    def test_results_with_a_bare_string_error_are_held_under_the_ceiling(self):
        self.write({
            # Counted: nested template arguments, a line break, an alias template and each use of it.
            "core/a/a.h": "std::expected<std::map<int, std::pair<int, int>>, std::string> f();\n"
                          "std::expected<std::function<int(int, int)>,\n    ::std::string> g();\n"
                          "template <class T>\nusing Result = std::expected<T, std::string>;\n"
                          "Result<int> h();\nResult<std::vector<int>> i();\n",
            "desktop/b/b.h": "using Outcome = std::expected<void, std::string>;\n",
            # Not counted: other errors, comments, texts, sources, and folders outside the product.
            "app/c/c.h": "std::expected<std::string, CoreError> f();\n"
                         "std::expected<int, std::string_view> g();\n"
                         "std::expected<int, std::vector<std::string>> h();\n"
                         "// std::expected<int, std::string>\nconst char* const t = \"std::expected<int, std::string>\";\n",
            "app/c/c.cpp": "std::expected<int, std::string> f();\n",
            "bench/d.h": "std::expected<int, std::string> f();\n",
        })
        self.assertEqual(check_layers.string_errors(self.root), {"core/a/a.h": 4, "desktop/b/b.h": 1})
        self.assertEqual(check_layers.check(self.root, self.allow_list, string_error_ceiling=5), [])
        self.assertEqual(check_layers.check(self.root, self.allow_list, string_error_ceiling=4), [
            "string-errors: the headers declare 5 results with a bare std::string error, more than the "
            "ceiling of 4; return the area's typed error (scripts/count-string-errors shows where they are)"])

    def test_test_files_and_host_headers_are_told_apart(self):
        cases = [
            ("core/a/thing_test.cpp", True, True),
            ("core/a/walk_fuzz.cpp", True, True),
            ("desktop/testdata/fixture_main.cpp", True, True),
            ("core/a/deletion_test_support.h", False, True),
            ("platform/a/temp_folder_for_tests.h", False, True),
            ("core/a/latest_results.cpp", False, False),
            ("core/a/contest.h", False, False),
        ]
        for rel, source, support in cases:
            with self.subTest(rel=rel):
                self.assertEqual((check_layers.is_test_source(rel), check_layers.is_test_support(rel)),
                                 (source, support))
        for name, host in [("unistd.h", True), ("sys/stat.h", True), ("linux/fs.h", True),
                           ("pthread.h", True), ("windows.h", True), ("string.h", False),
                           ("csignal", False), ("filesystem", False), ("nlohmann/json.hpp", False)]:
            with self.subTest(header=name):
                self.assertEqual(check_layers.is_host_header(name), host)


def problems_with(files, allow=""):
    """The problems of the clean tree with `files` added, in a folder of this call's own."""
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        for rel, text in {**CLEAN_TREE, **files}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        (root / "allow-list").write_text(allow)
        return check_layers.check(root, root / "allow-list")


class TreeRemovalCheck(unittest.TestCase):
    """Only the deletion engine removes a tree; everything else is refused unless listed with a reason."""

    REFUSED = {
        "core/cleanup/sweep.cpp": "void f(const fs::path& p) {\n  std::error_code e;\n  fs::remove_all(p, e);\n}\n",
        "app/run/reset.cpp": "void f(const char* p) {\n  std::filesystem::remove_all(p);\n}\n",
        "desktop/cache/drop.cpp": "int f(const char* p) {\n  return nftw(p, unlink_cb, 16, FTW_DEPTH | FTW_PHYS);\n}\n",
        "platform/linux/host/prune.cpp": "void f(char* const* p) {\n  FTS* t = fts_open(p, FTS_PHYSICAL, nullptr);\n}\n",
        # A hand-written walk: the entries read, each folder removed after its contents.
        "core/privacy/history_tree.cpp": ("void f(DIR* d, const char* p) {\n  while (dirent* e = readdir(d)) {\n"
                                          "    f(opendir(e->d_name), e->d_name);\n  }\n  rmdir(p);\n}\n"),
        # Names from a list, each removed as a folder in a loop.
        "core/cleanup/names.cpp": ("void f(int fd, const std::vector<std::string>& names) {\n"
                                   "  for (const auto& name : names) {\n    if (ok(name)) {\n"
                                   "      unlinkat(fd, name.c_str(), AT_REMOVEDIR);\n    }\n  }\n}\n"),
        "app/commands/clear.cpp": ("void f(int fd, std::span<const std::string> names) {\n  for (auto& n : names)"
                                   " (void)host::remove_at(fd, n.c_str(), true);\n}\n"),
    }
    REFUSED_LINES = {"core/cleanup/sweep.cpp": 3, "app/run/reset.cpp": 2, "desktop/cache/drop.cpp": 2,
                     "platform/linux/host/prune.cpp": 2, "core/privacy/history_tree.cpp": 5,
                     "core/cleanup/names.cpp": 4, "app/commands/clear.cpp": 2}
    PASSING = {
        # The engine's own folder, a test, mentions in comments and texts, a single folder removal
        # outside any walk or loop (the program's own empty lock folder), a file removed in a loop.
        "core/filesystem/permanent_delete/walks.cpp": REFUSED["core/privacy/history_tree.cpp"],
        "core/filesystem/permanent_delete/tree.cpp": REFUSED["core/cleanup/sweep.cpp"],
        "core/cleanup/sweep_test.cpp": REFUSED["core/cleanup/sweep.cpp"],
        "core/shared/notes.cpp": ("// never fs::remove_all(p): the engine does\nconstexpr std::string_view t = \"rmdir(p) in a loop\";\n"
                                  "void f(const char* lock) {\n  rmdir(lock);\n}\n"),
        "core/history/prune.cpp": ("void f(int fd, const std::vector<std::string>& names) {\n"
                                   "  for (const auto& n : names) (void)host::remove_at(fd, n.c_str(), false);\n}\n"),
    }

    def check(self, files, allow=""):
        return problems_with(files, allow)

    def test_every_form_of_tree_removal_outside_the_engine_is_refused_in_every_product_layer(self):
        # Other rules may refuse the same lines (fs-removal, descriptor-walk); this one must refuse each.
        refused = [problem for problem in self.check(self.REFUSED) if ": tree-removal: " in problem]
        self.assertEqual(sorted(refused), sorted(
            f"{rel}:{line}: tree-removal: removes a tree outside the deletion engine; delete user data through "
            "the area's deleter (core/filesystem/permanent_delete/deleter.h)" for rel, line in self.REFUSED_LINES.items()))

    def test_the_engine_tests_mentions_and_single_removals_pass(self):
        # The single removals are the entry-removal rule's; as the program's own files they are listed.
        own = "".join(f"# the program's own file\n{rel} entry-removal\n"
                      for rel in ("core/shared/notes.cpp", "core/history/prune.cpp"))
        self.assertEqual(self.check(self.PASSING, own), [])

    def test_a_listed_file_passes_and_a_listing_that_no_longer_removes_a_tree_is_refused(self):
        listed = "platform/windows/api/standin/recycle_bin.cpp"
        allow = f"# the stand-in machine's own facility\n{listed} tree-removal\n"
        self.assertEqual(self.check({listed: self.REFUSED["core/cleanup/sweep.cpp"]}, allow), [])
        self.assertEqual(self.check({listed: "void f() {}\n"}, allow), [
            f"allow-list: {listed} no longer violates tree-removal; remove it from the allow-list"])


class EntryRemovalCheck(unittest.TestCase):
    """In the areas' layers one entry is removed only by the deletion engine, or listed as the program's own."""

    REFUSED = {
        "core/cleanup/link.cpp": "void f(int fd, const std::string& n) {\n  (void)host::remove_at(fd, n.c_str(), false);\n}\n",
        "core/privacy/trace.cpp": "void f(const char* p) {\n  ::unlink(p);\n}\n",
        "app/commands/drop.cpp": "void f(int fd, const char* n) {\n  unlinkat(fd, n, 0);\n}\n",
        "core/duplicates/copy.cpp": "void f(const char* p) {\n  if (::remove(p) != 0) return;\n}\n",
        "core/startup/lock.cpp": "void f(const char* p) {\n  rmdir(p);\n}\n",
    }
    PASSING = {
        # The engine's folder, a test, the algorithm std::remove, a list's own unlink, a mention,
        # and the layers below the areas (the host's primitive lives in platform/).
        "core/filesystem/permanent_delete/staged.cpp": REFUSED["core/cleanup/link.cpp"],
        "core/cleanup/link_test.cpp": REFUSED["core/cleanup/link.cpp"],
        "core/shared/lists.cpp": ("void f(std::vector<int>& v, Walker& w, Node& n) {\n"
                                  "  v.erase(std::remove(v.begin(), v.end(), 0), v.end());\n  w.unlink(n);\n"
                                  "  walker_->unlink(n);\n}\nvoid unlink(Node& node) {}\n"
                                  "// never host::remove_at(p) here\nconstexpr std::string_view t = \"unlink(p)\";\n"),
        "platform/linux/host/entry.cpp": REFUSED["core/privacy/trace.cpp"],
    }

    def check(self, files, allow=""):
        return problems_with(files, allow)

    def test_each_form_of_one_removal_in_the_areas_layers_is_refused(self):
        refused = sorted(problem.split(": entry-removal: ")[0]
                         for problem in self.check(self.REFUSED) if ": entry-removal: " in problem)
        self.assertEqual(refused, sorted(f"{rel}:2" for rel in self.REFUSED))

    def test_the_engine_tests_the_algorithm_a_lists_unlink_and_the_host_pass(self):
        self.assertEqual(self.check(self.PASSING), [])

    def test_the_programs_own_file_listed_passes_and_a_stale_listing_is_refused(self):
        listed = "core/history/own_record.cpp"
        allow = f"# the history's own record\n{listed} entry-removal\n"
        self.assertEqual(self.check({listed: self.REFUSED["core/privacy/trace.cpp"]}, allow), [])
        self.assertEqual(self.check({listed: "void f() {}\n"}, allow), [
            f"allow-list: {listed} no longer violates entry-removal; remove it from the allow-list"])


if __name__ == "__main__":
    unittest.main()
