#include "platform/windows/taskbar/layout_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::taskbar {
namespace {

const std::string kRequest =
    R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"Right"})"
    "\n";

// Records what the helper did to the taskbar and in which order.
struct Journal {
  std::vector<std::string> events;
  std::string output;
};

class RecordingMethod final : public LayoutMethod {
 public:
  explicit RecordingMethod(Journal& journal) : journal_(journal) { journal_.events.push_back("prepared"); }
  ~RecordingMethod() override { journal_.events.push_back("restored"); }
  LayoutResult apply(const Request& request) override {
    journal_.events.push_back("apply " + std::to_string(request.width));
    return Bounds{2184, 1396, 2280, 1436};
  }

 private:
  Journal& journal_;
};

HelperHost host_for(Journal& journal, std::string input, bool lock_free = true) {
  HelperHost host;
  host.acquire_lock = [&journal, lock_free](const std::filesystem::path&) -> std::shared_ptr<void> {
    if (!lock_free) return nullptr;
    journal.events.push_back("locked");
    return std::shared_ptr<void>(new int(0), [&journal](void* held) {
      delete static_cast<int*>(held);
      journal.events.push_back("unlocked");
    });
  };
  host.layout_kind = [] { return TaskbarLayoutKind::windows10; };
  host.method = [&journal](TaskbarLayoutKind, const std::filesystem::path&) -> std::unique_ptr<LayoutMethod> {
    return std::make_unique<RecordingMethod>(journal);
  };
  host.input = [input = std::move(input)] {
    auto offset = std::make_shared<std::size_t>(0);
    return RecordLineReader([input, offset](std::span<char> out) -> std::expected<std::size_t, int> {
      const std::size_t count = std::min(out.size(), input.size() - *offset);
      std::memcpy(out.data(), input.data() + *offset, count);
      *offset += count;
      return count;
    });
  };
  host.write_reply = [&journal](std::string_view line) {
    journal.output += line;
    return true;
  };
  return host;
}

std::vector<std::string> helper_arguments(std::vector<std::string> after_switch) {
  std::vector<std::string> arguments{"quillmere", std::string(kTaskbarLayoutHelperSwitch)};
  arguments.insert(arguments.end(), after_switch.begin(), after_switch.end());
  return arguments;
}

TEST(LayoutHelper, ArgumentsDecideBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> after_switch;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {{}, kHelperBadArguments},
      {{"/data/logs/other.log"}, kHelperBadArguments},
      {{"/data/logs/quillmere.log"}, kHelperBadArguments},
      {{"/data/logs/Quillmere.log", "more"}, kHelperBadArguments},
      {{"/data/logs/"}, kHelperBadArguments},
      {{"/data/logs/Quillmere.log"}, kHelperFinished},
      {{"Quillmere.log"}, kHelperFinished},
  };
  for (const Case& c : cases) {
    Journal journal;
    EXPECT_EQ(run_taskbar_layout_helper(helper_arguments(c.after_switch), host_for(journal, "")), c.expected)
        << ::testing::PrintToString(c.after_switch);
    if (c.expected != kHelperFinished) {
      EXPECT_TRUE(journal.events.empty());
    }
  }
  Journal journal;
  EXPECT_EQ(
      run_taskbar_layout_helper(helper_arguments({"/data/logs/Quillmere.log"}), host_for(journal, kRequest, false)),
      kHelperLockFailed);
  EXPECT_TRUE(journal.events.empty());
  EXPECT_TRUE(journal.output.empty());
}

TEST(LayoutHelper, AnswersEachRequestAndRestoresBeforeUnlocking) {
  Journal journal;
  const auto arguments = helper_arguments({"/data/logs/Quillmere.log"});
  EXPECT_EQ(run_taskbar_layout_helper(arguments, host_for(journal, kRequest + kRequest)), kHelperFinished);
  const std::string reply =
      "{\"version\":1,\"result\":{\"Ok\":{\"left\":2184,\"top\":1396,\"right\":2280,\"bottom\":1436}}}\n";
  EXPECT_EQ(journal.output, reply + reply);
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"locked", "prepared", "apply 96", "apply 96", "restored", "unlocked"}));
}

TEST(LayoutHelper, InvalidLinesEndTheConversationWithoutAReply) {
  std::string version_two = kRequest;
  version_two.replace(version_two.find("\"version\":1"), 11, "\"version\":2");
  std::string extra_key = kRequest;
  extra_key.insert(extra_key.size() - 2, ",\"dpi\":96");
  const std::string at_bound =
      kRequest.substr(0, kRequest.size() - 2) + std::string(kMaxRecordBytes - kRequest.size(), ' ') + "}\n";
  ASSERT_EQ(at_bound.size(), kMaxRecordBytes);
  const std::string past_bound =
      kRequest.substr(0, kRequest.size() - 2) + std::string(kMaxRecordBytes - kRequest.size() + 1, ' ') + "}\n";
  struct Case {
    const char* what;
    std::string input;
    std::size_t replies;
  };
  const std::vector<Case> cases = {
      {"empty input", "", 0},
      {"version 2", version_two + kRequest, 0},
      {"extra key", kRequest + extra_key + kRequest, 1},
      {"4096 bytes", at_bound, 1},
      {"4097 bytes", past_bound + kRequest, 0},
      {"no line feed", kRequest.substr(0, kRequest.size() - 1), 0},
  };
  for (const Case& c : cases) {
    Journal journal;
    EXPECT_EQ(run_taskbar_layout_helper(helper_arguments({"/data/logs/Quillmere.log"}), host_for(journal, c.input)),
              kHelperFinished)
        << c.what;
    std::size_t lines = 0;
    for (const char ch : journal.output) lines += ch == '\n' ? 1u : 0u;
    EXPECT_EQ(lines, c.replies) << c.what;
    EXPECT_EQ(journal.events.back(), "unlocked") << c.what;
  }
}

TEST(LayoutHelper, AFailedReplyWriteEndsTheLoop) {
  Journal journal;
  HelperHost host = host_for(journal, kRequest + kRequest);
  host.write_reply = [](std::string_view) { return false; };
  EXPECT_EQ(run_taskbar_layout_helper(helper_arguments({"/data/logs/Quillmere.log"}), host), kHelperFinished);
  EXPECT_EQ(std::ranges::count(journal.events, std::string("apply 96")), 1);
}

TEST(LayoutHelper, UnpreparedMethodAnswersItsFailureToEveryRequest) {
  Journal journal;
  HelperHost host = host_for(journal, kRequest + kRequest);
  host.method = [](TaskbarLayoutKind, const std::filesystem::path&) -> std::unique_ptr<LayoutMethod> {
    return std::make_unique<FailedLayoutMethod>(failure(FailureStage::host));
  };
  EXPECT_EQ(run_taskbar_layout_helper(helper_arguments({"/data/logs/Quillmere.log"}), host), kHelperFinished);
  const std::string reply = "{\"version\":1,\"result\":{\"Err\":{\"stage\":\"Host\",\"code\":0}}}\n";
  EXPECT_EQ(journal.output, reply + reply);
}

TEST(LayoutHelper, LogLinesGoOnlyToAnExistingLog) {
  using namespace std::chrono;
  const auto when = sys_days{year{2025} / March / 7} + hours{9} + minutes{5} + seconds{2} + milliseconds{700};
  EXPECT_EQ(helper_log_line(when, "resident_taskbar_space_released reason=shell_replaced"),
            "[2025-03-07][09:05:02][taskbar_layout_helper][INFO] resident_taskbar_space_released "
            "reason=shell_replaced\n");

  const test_support::TempFolder folder;
  const auto missing = folder.path() / "Quillmere.log";
  // The line is stamped from the clock it is handed.
  const platform::host::testing::ClockForTests clock(when);
  append_helper_log_line(clock.clock(), missing, "lost");
  EXPECT_FALSE(std::filesystem::exists(missing));
  const auto existing = folder.write("logs/Quillmere.log", "first\n");
  append_helper_log_line(clock.clock(), existing, "second");
  std::ifstream in(existing);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\n[2025-03-07][09:05:02][taskbar_layout_helper][INFO] second\n");
}

TEST(LayoutHelper, OwnFilesLieBesideTheLogFolder) {
  EXPECT_EQ(helper_files_folder("/home/a/.local/share/quillmere/logs/Quillmere.log"),
            std::filesystem::path("/home/a/.local/share/quillmere/taskbar-layout"));
  EXPECT_EQ(helper_files_folder("/Quillmere.log"), std::nullopt);
  EXPECT_EQ(helper_files_folder("Quillmere.log"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
