#include "platform/windows/system_resources/working_set_trim.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "test_support/log_capture.h"

namespace quillmere::platform::windows::system_resources {
namespace {

const ProcessOwner kUser{{1, 5, 21, 7}, 2};

// A scripted machine: processes by id, each with an owner, a program and whether it trims.
class FakeMachine : public WorkingSetApi {
 public:
  struct Process {
    std::optional<ProcessOwner> owner = kUser;
    std::optional<std::string> path;
    bool opens = true;
    bool trims = true;
    std::chrono::seconds takes{0};
  };
  std::map<std::uint32_t, Process> processes;
  std::uint32_t foreground = 0;
  std::vector<std::uint32_t> trimmed;
  std::set<ProcessHandle> open_handles;
  std::chrono::steady_clock::time_point clock{};

  std::uint32_t foreground_process_id() override { return foreground; }
  std::optional<ProcessHandle> open_process(std::uint32_t pid, bool) override {
    const auto found = processes.find(pid);
    if (found == processes.end() || !found->second.opens) {
      error_ = 5;
      return std::nullopt;
    }
    open_handles.insert(pid);
    return pid;
  }
  ProcessHandle current_process() override { return 0; }
  std::optional<ProcessOwner> owner(ProcessHandle process) override {
    if (process == 0) return own;
    return processes.at(static_cast<std::uint32_t>(process)).owner;
  }
  std::optional<std::string> image_path(ProcessHandle process) override {
    return processes.at(static_cast<std::uint32_t>(process)).path;
  }
  bool empty_working_set(ProcessHandle process) override {
    const auto& entry = processes.at(static_cast<std::uint32_t>(process));
    clock += entry.takes;
    if (!entry.trims) {
      error_ = 299;
      return false;
    }
    trimmed.push_back(static_cast<std::uint32_t>(process));
    return true;
  }
  std::uint32_t last_error() override { return error_; }
  void close(ProcessHandle process) override { open_handles.erase(process); }
  std::vector<std::uint32_t> process_ids() override {
    std::vector<std::uint32_t> ids;
    for (const auto& [pid, process] : processes) ids.push_back(pid);
    return ids;
  }
  std::chrono::steady_clock::time_point now() override { return clock; }

  std::optional<ProcessOwner> own = kUser;

 private:
  std::uint32_t error_ = 0;
};

std::string summary_of(const test_support::LogCapture& log) {
  const auto lines = log.events("memory_native_reclaim");
  return lines.empty() ? std::string() : lines.back();
}

TEST(WorkingSetTrim, OnlyTheUsersOwnProcessesInItsSessionAreTrimmedAndExclusionsAreSpared) {
  test_support::LogCapture log;
  FakeMachine machine;
  machine.processes[10].path = R"(C:\Tools\Editor.exe)";
  machine.processes[11].path = R"(\\?\C:\TOOLS\EDITOR.EXE)";
  machine.processes[12].path = R"(C:\Games\Game.exe)";
  machine.processes[13] = {ProcessOwner{{9, 9}, 2}, R"(C:\Other\Service.exe)"};
  machine.processes[14] = {ProcessOwner{kUser.user_sid, 3}, R"(C:\Tools\Remote.exe)"};
  machine.processes[15] = {std::nullopt, R"(C:\Tools\Unknown.exe)"};
  machine.processes[16] = {kUser, std::nullopt};
  machine.processes[17].opens = false;
  machine.processes[18] = {kUser, R"(C:\Tools\Stuck.exe)", true, false};

  ASSERT_TRUE(reclaim_process_working_sets(machine, {{"c:/tools/editor.exe"}, false}));
  EXPECT_EQ(machine.trimmed, (std::vector<std::uint32_t>{12}));
  EXPECT_TRUE(machine.open_handles.empty());
  EXPECT_EQ(summary_of(log),
            "memory_native_reclaim method=working_sets total=9 completed=1 excluded=2 identity_unavailable=1 "
            "open_failed=1 owner_unavailable=1 owner_mismatch=2 trim_failed=1 timed_out=false last_error=299 "
            "elapsed_ms=0");
  // Each excluded program once, under the path Windows gave.
  EXPECT_EQ(log.events("memory_release_excluded"),
            (std::vector<std::string>{R"(memory_release_excluded path=C:\Tools\Editor.exe process_count=1)",
                                      R"(memory_release_excluded path=\\?\C:\TOOLS\EDITOR.EXE process_count=1)"}));

  // Without exclusions a process whose program is unknown is trimmed all the same.
  machine.trimmed.clear();
  ASSERT_TRUE(reclaim_process_working_sets(machine, {}));
  EXPECT_EQ(machine.trimmed, (std::vector<std::uint32_t>{10, 11, 12, 16}));
}

TEST(WorkingSetTrim, RefusalsComeBeforeAnyTrimAndTheBudgetStopsTheRun) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> arrange;
    ReleasePolicy policy;
    std::string diagnostic;
    bool summary;
  };
  const std::vector<Case> cases{
      {"no foreground window", [](FakeMachine&) {}, {{}, true},
       "foreground application identity unavailable; automatic release skipped", false},
      {"foreground program unknown", [](FakeMachine& m) { m.foreground = 16; }, {{}, true},
       "foreground application identity unavailable; automatic release skipped", false},
      {"foreground not openable", [](FakeMachine& m) { m.foreground = 17; }, {{}, true},
       "foreground application identity unavailable; automatic release skipped", false},
      {"own identity unknown", [](FakeMachine& m) { m.own.reset(); }, {}, "memory reclamation identity is unavailable",
       false},
      {"nothing could be trimmed", [](FakeMachine& m) { m.processes[10].trims = false; }, {},
       "no working sets could be reclaimed", true},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    FakeMachine machine;
    machine.processes[10].path = R"(C:\Tools\Editor.exe)";
    machine.processes[16].path = std::nullopt;
    machine.processes[16].trims = false;
    machine.processes[17].opens = false;
    c.arrange(machine);
    const auto result = reclaim_process_working_sets(machine, c.policy);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().diagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(result.error().code, error::PlatformErrorCode::OperationFailed) << c.name;
    EXPECT_EQ(result.error().mutation_state, error::MutationState::NotAttempted) << c.name;
    EXPECT_EQ(summary_of(log).empty(), !c.summary) << c.name;
    EXPECT_TRUE(machine.trimmed.empty()) << c.name;
  }

  // The foreground program is spared when asked; a run past its budget stops where it is.
  test_support::LogCapture log;
  FakeMachine machine;
  machine.foreground = 20;
  for (std::uint32_t pid = 20; pid < 25; ++pid) {
    machine.processes[pid].path = "C:\\App" + std::to_string(pid) + ".exe";
    machine.processes[pid].takes = std::chrono::seconds(4);
  }
  ASSERT_TRUE(reclaim_process_working_sets(machine, {{}, true}));
  EXPECT_EQ(log.events("memory_release_foreground_excluded"),
            (std::vector<std::string>{R"(memory_release_foreground_excluded path=c:\app20.exe)"}));
  EXPECT_EQ(machine.trimmed, (std::vector<std::uint32_t>{21, 22, 23}));
  EXPECT_NE(summary_of(log).find("completed=3 excluded=1 "), std::string::npos) << summary_of(log);
  EXPECT_NE(summary_of(log).find("timed_out=true"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::platform::windows::system_resources
