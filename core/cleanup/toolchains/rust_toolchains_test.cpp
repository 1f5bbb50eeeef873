#include "core/cleanup/toolchains/rust_toolchains.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/cleanup/execution_request.h"
#include "core/cleanup/rules/applicability.h"
#include "core/cleanup/scripted_tool_test_support.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::toolchains {
namespace {

// The tools' runs stand on this clock: no time-out comes of itself.
const platform::host::Clock kClock = platform::host::testing::ClockForTests{}.clock();

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::ScopedEnvironmentVariable;
using test_support::TempFolder;
using Failure = RustToolchainDiscoveryFailure;

TEST(RustToolchainList, ReadsNamesFlagsAndPathsAndRefusesBrokenLines) {
  using Entries = std::vector<RustToolchainEntry>;
  const std::vector<std::pair<std::string, std::expected<Entries, Failure>>> rows = {
      {"", Entries{}},
      {"stable-x86_64-unknown-linux-gnu (active, default) /home/u/.rustup/toolchains/stable\r\n\n"
       "  nightly-2024-05-01 /r/nightly  \n"
       "beta (custom) /r/beta dir\n",
       Entries{{"stable-x86_64-unknown-linux-gnu", "/home/u/.rustup/toolchains/stable", true, true},
               {"nightly-2024-05-01", "/r/nightly", false, false},
               {"beta", "/r/beta dir", false, false}}},
      {"a\u00a0(default)\t/p\n", Entries{{"a", "/p", true, false}}},
      {"no installed toolchains\n", Entries{}},
      {"onlyname\n", std::unexpected(Failure::invalidOutput)},
      {"x (default /p\n", std::unexpected(Failure::invalidOutput)},
      {"x (default)\n", std::unexpected(Failure::invalidOutput)},
      // Sentences are no toolchains, wherever they stand.
      {"x (default) relative/p\n", std::unexpected(Failure::invalidOutput)},
      {"stable /p\nno installed toolchains\n", std::unexpected(Failure::invalidOutput)},
      {"error: rustup could not choose a version of rustc to run\n", std::unexpected(Failure::invalidOutput)},
      {"error: /p\n", std::unexpected(Failure::invalidOutput)},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(parse_rust_toolchain_list(text), expected) << text;
  }
  EXPECT_EQ(parse_rust_override_list("no overrides\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_rust_override_list("/home/u/project \t nightly\n/b  1.75\n"),
            (std::vector<std::string>{"nightly", "1.75"}));
  EXPECT_EQ(parse_rust_override_list("/gone (not a directory)\tstable-x86_64-unknown-linux-gnu\n"),
            std::vector<std::string>{"stable-x86_64-unknown-linux-gnu"});
  EXPECT_EQ(parse_rust_override_list("error\n"), std::unexpected(Failure::invalidOutput));
  EXPECT_EQ(parse_rust_override_list("error: could not read 'settings.toml'\n"),
            std::unexpected(Failure::invalidOutput));
}

TEST(RustToolchainList, ProtectsAChannelAndItsTargetsOnly) {
  const std::set<std::string> names{"nightly", "1.75"};
  const std::vector<std::pair<std::string_view, bool>> rows = {
      {"nightly", true},     {"nightly-x86_64-unknown-linux-gnu", true}, {"nightly2", false},
      {"my-nightly", false}, {"1.75-x86_64-unknown-linux-gnu", true},    {"1.75.0-x86_64-unknown-linux-gnu", false},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(rust_toolchain_is_protected(name, names), expected) << name;
}

// A stand-in for rustup written as a script, found as the program finds rustup.
class ScriptedRustup : public testing::ScriptedTool {
 public:
  ScriptedRustup(std::string_view body, std::string_view folder_prefix) : ScriptedTool("rustup", body, folder_prefix) {}
  [[nodiscard]] RustupLocator locator() const {
    return [this] { return std::optional(platform::command::identify_controlled_executable(script()).value()); };
  }
};

// A stand-in for rustup: answers its n-th "toolchain list" with "list<n>.txt"
// (or "list.txt"), "override list" with "override.txt", and records every
// uninstall; exit codes come from "*.exit" files.
class FakeRustup : public ScriptedRustup {
 public:
  FakeRustup()
      : ScriptedRustup(
            // Numbers are read with the shell's own `read`: each `$(cat ...)` would start two more processes.
            "value() { v=$2; [ -f \"$1\" ] && read -r v < \"$1\"; }\n"
            "case \"$*\" in\n"
            "  'toolchain list -v')\n"
            "    value \"$d/n\" 0; n=$v; echo $((n+1)) > \"$d/n\"\n"
            "    f=\"$d/list$n.txt\"; [ -f \"$f\" ] || f=\"$d/list.txt\"; cat \"$f\"\n"
            "    value \"$d/list$n.exit\" 0; exit $v;;\n"
            "  'override list') cat \"$d/override.txt\" 2>/dev/null; value \"$d/override.exit\" 0; exit $v;;\n"
            "  'toolchain uninstall '*) value \"$d/uninstall.exit\" 0; exit $v;;\n"
            "esac\n"
            "exit 9\n",
            "quillmere-fake-rustup") {}
};

// Installed toolchains: stable (default), nightly (overridden), 1.75 (pinned
// by a project), old (6 bytes) and linked (holds a link: never complete).
struct ToolchainHome {
  TempFolder folder{"quillmere-rustup-home"};
  FakeRustup rustup;
  std::vector<std::string> project_roots;

  ToolchainHome() {
    for (const auto* name : {"stable-x", "nightly-x", "1.75-x", "old-x", "linked-x"}) {
      folder.write(std::string("toolchains/") + name + "/lib/a", "abc");
    }
    folder.write("toolchains/old-x/bin/b", "123");
    fs::create_directory_symlink(folder.path() / "toolchains/stable-x", folder.path() / "toolchains/linked-x/link");
    folder.write("project/rust-toolchain", "1.75\n");
    project_roots.push_back((folder.path() / "project/src").native());
    fs::create_directories(folder.path() / "project/src");
    rustup.write("list.txt", listing({"stable-x", "nightly-x", "1.75-x", "old-x", "linked-x"}));
    rustup.write("override.txt", "/some/dir nightly\n");
  }
  [[nodiscard]] std::string listing(std::vector<std::string> names) const {
    std::string text;
    for (const auto& name : names) {
      text += name + (name == "stable-x" ? " (active, default) " : " ") + path_of(name) + "\n";
    }
    return text;
  }
  [[nodiscard]] std::string path_of(std::string_view name) const {
    return (folder.path() / "toolchains" / name).native();
  }
  [[nodiscard]] CleanerPreviewContext preview_context() const {
    CleanerPreviewContext context{.clock = platform::host::testing::ClockForTests{}.clock()};
    context.project_roots = project_roots;
    return context;
  }
  [[nodiscard]] CleanerExecutionContext execution_context(const ValidatedSourceSelection* selection = nullptr,
                                                          bool dry_run = false) const {
    CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                    .clock = kClock};
    context.project_roots = project_roots;
    context.selection = selection;
    context.dry_run = dry_run;
    return context;
  }
};

TEST(RustToolchainsPreview, OffersOnlyUnprotectedToolchainsAndMarksIncompleteOnes) {
  ToolchainHome home;
  const auto entry = preview_rust_toolchains(home.rustup.locator(), {}, home.preview_context(), kClock);
  EXPECT_EQ(home.rustup.calls(), (std::vector<std::string>{"toolchain list -v", "override list"}));
  EXPECT_EQ(entry.rule_id, kRustToolchainsCleanerId);
  EXPECT_EQ(entry.group, CleanupRuleGroup::development);
  EXPECT_EQ(entry.status, ScanItemStatus::found);
  EXPECT_TRUE(entry.selectable);
  EXPECT_EQ(entry.bytes, 9U);
  EXPECT_EQ(entry.source_count, 2U);
  ASSERT_EQ(entry.sources.size(), 2U);
  EXPECT_EQ(entry.sources[0].path, home.path_of("old-x"));
  EXPECT_EQ(entry.sources[0].bytes, 6U);
  EXPECT_EQ(entry.sources[0].block_reason, std::nullopt);
  EXPECT_EQ(entry.sources[1].path, home.path_of("linked-x"));
  EXPECT_EQ(entry.sources[1].block_reason, CleanupSourceBlockReason::incomplete_measurement);

  // Only the incompletely measured one left: shown for review, not selectable.
  home.rustup.write("list.txt", home.listing({"stable-x", "linked-x"}));
  const auto review = preview_rust_toolchains(home.rustup.locator(), {}, home.preview_context(), kClock);
  EXPECT_EQ(review.status, ScanItemStatus::review_only);
  EXPECT_FALSE(review.selectable);

  home.rustup.write("list.txt", home.listing({"stable-x", "nightly-x"}));
  const auto clean = preview_rust_toolchains(home.rustup.locator(), {}, home.preview_context(), kClock);
  EXPECT_EQ(clean.status, ScanItemStatus::clean);
  EXPECT_FALSE(clean.selectable);
}

TEST(RustToolchainsPreview, EveryDiscoveryFailureGivesALimitedEntry) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool relative_root = false;
    bool index_fails = false;
    bool cancel = false;
    std::string_view reason;
  };
  const std::vector<Row> rows = {
      {"listing exit", {{"list0.exit", "1"}}, false, false, false, "commandFailed"},
      {"listing line without path", {{"list.txt", "stable\n"}}, false, false, false, "invalidOutput"},
      {"listing not utf-8", {{"list.txt", "st\xff (default) /p\n"}}, false, false, false, "invalidOutput"},
      {"error text on stdout",
       {{"list.txt", "error: rustup could not choose a version of rustc to run\n"}},
       false,
       false,
       false,
       "invalidOutput"},
      {"override exit", {{"override.exit", "2"}}, false, false, false, "commandFailed"},
      {"relative project root", {}, true, false, false, "projectContextUnavailable"},
      {"unreadable index", {}, false, true, false, "projectContextUnavailable"},
      {"cancelled", {}, false, false, true, "cancelled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ToolchainHome home;
    for (const auto& [name, content] : row.files) home.rustup.write(name, content);
    auto context = home.preview_context();
    if (row.relative_root) context.project_roots.push_back("relative/project");
    if (row.cancel) context.cancelled = [] { return true; };
    ProjectRootsLoader index;
    if (row.index_fails) {
      index = [] { return std::expected<std::vector<fs::path>, std::string>(std::unexpected(std::string("denied"))); };
    }
    LogCapture log;
    const auto entry = preview_rust_toolchains(home.rustup.locator(), index, context, kClock);
    EXPECT_EQ(entry.status, ScanItemStatus::limited);
    EXPECT_TRUE(entry.available);
    EXPECT_FALSE(entry.selectable);
    EXPECT_TRUE(entry.sources.empty());
    EXPECT_EQ(log.events("rust_toolchains_preview_limited"),
              (std::vector<std::string>{"rust_toolchains_preview_limited reason=" + std::string(row.reason)}));
    if (row.index_fails) {
      EXPECT_EQ(log.events("rust_toolchain_project_index_load_failed"),
                (std::vector<std::string>{"rust_toolchain_project_index_load_failed error=denied"}));
    }
  }
}

TEST(RustToolchainsPreview, WithoutRustupTheInventoryDecides) {
  const RustupLocator missing = [] { return std::optional<ControlledExecutable>(); };
  for (const bool complete : {true, false}) {
    rules::InventoryFacts inventory;
    inventory.is_captured = true;
    inventory.tools_are_complete = complete;
    CleanerPreviewContext context{.clock = platform::host::testing::ClockForTests{}.clock()};
    context.inventory = &inventory;
    const auto entry = preview_rust_toolchains(missing, {}, context, kClock);
    EXPECT_EQ(entry.status, complete ? ScanItemStatus::not_applicable : ScanItemStatus::limited);
    EXPECT_EQ(entry.available, !complete);
  }
  const auto result = uninstall_rust_toolchains(
      missing, {},
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::requiredToolUnavailable);
  EXPECT_EQ(result.failed_item_count, 1U);
}

// Behaves as rustup does: the toolchains are the folders under $RUSTUP_HOME/toolchains, and
// without RUSTUP_HOME (its home of ~/.rustup holds nothing here) it has none to list; it removes
// the folder of an uninstalled one. It keeps what it saw of its environment in "env".
class HomeBoundRustup : public ScriptedRustup {
 public:
  HomeBoundRustup()
      : ScriptedRustup(
            "echo \"RUSTUP_HOME=${RUSTUP_HOME-unset} CARGO_HOME=${CARGO_HOME-unset}\"\\\n"
            "\" RUSTUP_TOOLCHAIN=${RUSTUP_TOOLCHAIN-unset} UNRELATED=${QUILLMERE_TEST_UNRELATED-unset}\"\\\n"
            "\" PATH=$PATH\" >> \"$d/env\"\n"
            "case \"$*\" in\n"
            "  'toolchain list -v')\n"
            "    if [ -z \"$RUSTUP_HOME\" ] || [ ! -d \"$RUSTUP_HOME/toolchains\" ]; then\n"
            "      echo 'no installed toolchains'; exit 0\n"
            "    fi\n"
            "    for t in \"$RUSTUP_HOME\"/toolchains/*; do\n"
            "      n=${t##*/}; [ \"$n\" = \"$RUSTUP_TOOLCHAIN\" ] && f=' (active)' || f=''\n"
            "      echo \"$n$f $t\"\n"
            "    done;;\n"
            "  'override list') echo 'no overrides';;\n"
            "  'toolchain uninstall -- '?*) rm -r \"$RUSTUP_HOME/toolchains/$4\";;\n"
            "  *) echo \"error: unknown command\" >&2; exit 1;;\n"
            "esac\n",
            "quillmere-home-rustup") {}

  [[nodiscard]] std::string environment() const {
    std::ifstream in(script().parent_path() / "env");
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST(RustToolchainsPreview, RustupSeesTheUsersRustupHomeAndNothingElseOfOurs) {
  TempFolder home{"quillmere-user-rustup"};
  home.write("toolchains/stable-x/lib/a", "abc");
  home.write("toolchains/old-x/lib/a", "123456");
  const auto rustup_home = home.path().native();
  const ScopedEnvironmentVariable rustup_variable("RUSTUP_HOME", rustup_home.c_str());
  const ScopedEnvironmentVariable cargo_variable("CARGO_HOME", "/opt/cargo");
  const ScopedEnvironmentVariable toolchain_variable("RUSTUP_TOOLCHAIN", "stable-x");
  const ScopedEnvironmentVariable unrelated_variable("QUILLMERE_TEST_UNRELATED", "leak");
  HomeBoundRustup rustup;

  const auto entry = preview_rust_toolchains(rustup.locator(), {}, CleanerPreviewContext{.clock = kClock}, kClock);
  EXPECT_EQ(rustup.calls(), (std::vector<std::string>{"toolchain list -v", "override list"}));
  EXPECT_EQ(rustup.environment(), "RUSTUP_HOME=" + rustup_home +
                                      " CARGO_HOME=/opt/cargo RUSTUP_TOOLCHAIN=stable-x UNRELATED=unset PATH=" +
                                      std::string(platform::command::kIsolatedSystemPath));
  EXPECT_EQ(entry.status, ScanItemStatus::found);
  ASSERT_EQ(entry.sources.size(), 1U);  // the toolchain the user's environment selects stays
  EXPECT_EQ(entry.sources[0].path, (home.path() / "toolchains/old-x").native());

  const auto result = uninstall_rust_toolchains(
      rustup.locator(), {},
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(rustup.calls(),
            (std::vector<std::string>{"toolchain list -v", "override list", "toolchain list -v", "override list",
                                      "toolchain uninstall -- old-x", "toolchain list -v"}));
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.released_bytes, 6U);
  EXPECT_FALSE(fs::exists(home.path() / "toolchains/old-x"));
  EXPECT_TRUE(fs::exists(home.path() / "toolchains/stable-x"));
}

TEST(RustToolchainsPreview, RustupsAnswerThatItHasNoToolchainsOffersNothingToRemove) {
  const ScopedEnvironmentVariable rustup_variable("RUSTUP_HOME", nullptr);
  HomeBoundRustup rustup;

  LogCapture log;
  const auto entry = preview_rust_toolchains(rustup.locator(), {}, CleanerPreviewContext{.clock = kClock}, kClock);
  EXPECT_EQ(entry.status, ScanItemStatus::clean);
  EXPECT_EQ(entry.source_count, 0U);
  EXPECT_TRUE(entry.sources.empty());

  const auto result = uninstall_rust_toolchains(
      rustup.locator(), {},
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.affected_item_count, 0U);
  EXPECT_EQ(result.failed_item_count, 0U);
  // No uninstall was started.
  EXPECT_EQ(rustup.calls(), (std::vector<std::string>{"toolchain list -v", "override list", "toolchain list -v",
                                                      "override list", "toolchain list -v"}));
  EXPECT_TRUE(log.events("rust_toolchains_preview_limited").empty());
}

TEST(RustToolchainsUninstall, CountsOnlyToolchainsTheNewListingNoLongerHolds) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    CleanupActionStatus status;
    std::optional<CleanupReasonCode> reason;
    std::uint64_t released, affected, failed;
  };
  ToolchainHome layout;
  const auto after = layout.listing({"stable-x", "nightly-x", "1.75-x", "linked-x"});
  const auto unchanged = layout.listing({"stable-x", "nightly-x", "1.75-x", "old-x", "linked-x"});
  const std::vector<Row> rows = {
      {"removed", {{"list1.txt", after}}, CleanupActionStatus::completed, std::nullopt, 6, 1, 0},
      {"still listed",
       {{"list1.txt", unchanged}},
       CleanupActionStatus::failed,
       CleanupReasonCode::itemsSkipped,
       0,
       0,
       1},
      {"uninstall exit",
       {{"list1.txt", after}, {"uninstall.exit", "1"}},
       CleanupActionStatus::failed,
       CleanupReasonCode::itemsSkipped,
       0,
       0,
       1},
      {"verification fails",
       {{"list1.txt", after}, {"list1.exit", "3"}},
       CleanupActionStatus::failed,
       CleanupReasonCode::itemsSkipped,
       0,
       0,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ToolchainHome home;
    for (const auto& [name, content] : row.files) {
      // The listings name the toolchains of this home, not of `layout`.
      std::string text = content;
      for (auto at = text.find(layout.folder.path().native()); at != std::string::npos;
           at = text.find(layout.folder.path().native(), at + 1)) {
        text.replace(at, layout.folder.path().native().size(), home.folder.path().native());
      }
      home.rustup.write(name, text);
    }
    LogCapture log;
    const auto result = uninstall_rust_toolchains(home.rustup.locator(), {}, home.execution_context(), kClock);
    EXPECT_EQ(home.rustup.calls(), (std::vector<std::string>{"toolchain list -v", "override list",
                                                             "toolchain uninstall -- old-x", "toolchain list -v"}));
    EXPECT_EQ(result.action_kind, CleanupActionKind::command);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.reason_code, row.reason);
    EXPECT_EQ(result.bytes_expected, 6U);
    EXPECT_EQ(result.released_bytes, row.released);
    EXPECT_EQ(result.affected_item_count, row.affected);
    EXPECT_EQ(result.failed_item_count, row.failed);
    EXPECT_EQ(log.events("rust_toolchains_uninstall_finished").size(), 1U);
  }
}

TEST(RustToolchainsUninstall, DryRunSelectionAndCancellation) {
  ToolchainHome home;
  const auto dry = uninstall_rust_toolchains(home.rustup.locator(), {}, home.execution_context(nullptr, true), kClock);
  EXPECT_EQ(dry.status, CleanupActionStatus::previewed);
  EXPECT_EQ(dry.affected_item_count, 1U);
  EXPECT_EQ(dry.bytes_expected, 6U);
  EXPECT_EQ(home.rustup.calls().size(), 2U);

  // A pinned toolchain is no source, so a selection naming it fails before anything runs.
  ValidatedSourceSelection pinned;
  pinned.keys = {cleanup_source_key(home.path_of("1.75-x"))};
  const auto refused = uninstall_rust_toolchains(home.rustup.locator(), {}, home.execution_context(&pinned), kClock);
  EXPECT_EQ(refused.status, CleanupActionStatus::failed);
  EXPECT_EQ(refused.reason_code, CleanupReasonCode::preflightFailed);

  ValidatedSourceSelection linked;
  linked.keys = {cleanup_source_key(home.path_of("linked-x"))};
  const auto incomplete = uninstall_rust_toolchains(home.rustup.locator(), {}, home.execution_context(&linked), kClock);
  EXPECT_EQ(incomplete.status, CleanupActionStatus::completed);
  EXPECT_EQ(incomplete.affected_item_count, 0U);

  auto cancelled_context = home.execution_context();
  cancelled_context.cancelled = [] { return true; };
  const auto cancelled = uninstall_rust_toolchains(home.rustup.locator(), {}, cancelled_context, kClock);
  EXPECT_EQ(cancelled.status, CleanupActionStatus::blocked);
  EXPECT_EQ(cancelled.reason_code, CleanupReasonCode::cancelled);
}

}  // namespace
}  // namespace quillmere::core::cleanup::toolchains
