#include "platform/windows/taskbar/layout_helper_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "platform/windows/taskbar/layout_request_fixture.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace std::chrono_literals;

// A scripted helper: replies are handed over by the test; a helper that never
// answers or never ends is played by handing over nothing.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> replies;
  std::vector<std::string> written;
  bool input_closed = false;
  bool ends_when_input_closes = true;
  bool terminated = false;
  bool unkillable = false;  // even ending it does not let the wait see its end
  std::optional<std::int32_t> write_error;

  void reply(std::string line) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(line));
    changed.notify_all();
  }
  // The helper is gone: reads and waits end at once.
  void end() {
    std::lock_guard lock(mutex);
    terminated = true;
    changed.notify_all();
  }
  // Waits (bounded) until the helper's input was closed and the record of its end is set.
  template <class Predicate>
  bool eventually(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::patience(), [&] { return done(*this); });
  }
};

class ScriptedProcess final : public HelperProcess {
 public:
  explicit ScriptedProcess(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::uint32_t pid() const override { return 4242; }
  std::expected<void, std::int32_t> write_line(std::string_view line) override {
    std::lock_guard lock(script_->mutex);
    if (script_->write_error) return std::unexpected(*script_->write_error);
    script_->written.emplace_back(line);
    script_->changed.notify_all();
    return {};
  }
  std::expected<std::string, LineError> read_line(std::chrono::milliseconds limit) override {
    std::unique_lock lock(script_->mutex);
    if (!script_->changed.wait_for(lock, limit, [&] { return !script_->replies.empty() || script_->terminated; })) {
      return std::unexpected(LineError::timed_out);
    }
    if (script_->replies.empty()) return std::unexpected(LineError::end_of_stream);
    std::string line = std::move(script_->replies.front());
    script_->replies.pop_front();
    return line;
  }
  void close_input() override {
    std::lock_guard lock(script_->mutex);
    script_->input_closed = true;
    script_->changed.notify_all();
  }
  std::optional<std::string> wait_for_exit(std::chrono::milliseconds limit) override {
    std::unique_lock lock(script_->mutex);
    if (script_->changed.wait_for(lock, limit, [&] {
          if (script_->unkillable) return false;
          return script_->terminated || (script_->input_closed && script_->ends_when_input_closes);
        })) {
      return script_->terminated ? "signal: 9" : "exit status: 0";
    }
    return std::nullopt;
  }
  void terminate() override {
    std::lock_guard lock(script_->mutex);
    script_->terminated = true;
    script_->changed.notify_all();
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedLauncher final : public HelperLauncher {
 public:
  explicit ScriptedLauncher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<HelperProcess>, Failure> start(const std::filesystem::path& log_path) override {
    started_with = log_path;
    if (refuse) return std::unexpected(*refuse);
    return std::make_unique<ScriptedProcess>(script_);
  }
  std::filesystem::path started_with;
  std::optional<Failure> refuse;

 private:
  std::shared_ptr<Script> script_;
};

struct ClientFixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedLauncher launcher{script};
  std::shared_ptr<std::atomic<HelperTime>> clock =
      std::make_shared<std::atomic<HelperTime>>(HelperTime{} + 1h);
  LayoutHelperSession::Now now = [clock = clock] { return clock->load(); };
  void advance(HelperTime::duration by) { clock->store(clock->load() + by); }
  std::unique_ptr<LayoutHelperSession> start(HelperWaits waits = {}) {
    auto session = LayoutHelperSession::start(launcher, std::filesystem::path("/data/logs"), now, waits);
    if (!session) throw std::runtime_error("not started");
    return std::move(*session);
  }
};

using fixtures::bottom_taskbar_request;

const std::string kOk =
    "{\"version\":1,\"result\":{\"Ok\":{\"left\":2184,\"top\":1396,\"right\":2280,\"bottom\":1436}}}\n";

// Repeats the request until the stored answer shows, as the window's timer does.
std::optional<LayoutResult> answer_of(LayoutHelperSession& session, const Request& request) {
  std::optional<LayoutResult> answer;
  EXPECT_TRUE(test_support::wait_until([&] { return (answer = session.request(request)).has_value(); })) << "the helper never answered";
  return answer;
}

TEST(LayoutHelperClient, AnswersOnlyTheRequestAskedAndOnlyWhileFresh) {
  ClientFixture f;
  auto session = f.start();
  EXPECT_EQ(f.launcher.started_with, std::filesystem::path("/data/logs/Quillmere.log"));
  const Request asked = bottom_taskbar_request(4);
  EXPECT_EQ(session->request(asked), std::nullopt);
  f.script->reply(kOk);
  EXPECT_EQ(answer_of(*session, asked), LayoutResult(Bounds{2184, 1396, 2280, 1436}));
  EXPECT_TRUE(session->has_fresh_reservation(656, 656));
  EXPECT_FALSE(session->has_fresh_reservation(656, 700));
  // Differing only in the gap: not this request's answer.
  EXPECT_EQ(session->request(bottom_taskbar_request(5)), std::nullopt);
  f.advance(2999ms);
  EXPECT_TRUE(session->has_fresh_reservation(656, 656));
  f.advance(1ms);
  EXPECT_FALSE(session->has_fresh_reservation(656, 656));
  EXPECT_EQ(session->request(asked), std::nullopt);
  const auto stopped = session->stop();
  f.script->end();
  EXPECT_TRUE(f.script->eventually([](Script& s) { return s.input_closed; }));
}

TEST(LayoutHelperClient, BrokenConversationsEndTheThreadAndRecordTheExit) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> write_error;
    std::string reply;
    Failure stored;
  };
  const std::vector<Case> cases = {
      {"helper gone before the write", 32, "", failure(FailureStage::channel, 32)},
      {"unreadable reply", std::nullopt, std::string(4095, ' ') + "\n", failure(FailureStage::channel)},
      {"other version", std::nullopt, "{\"version\":2,\"result\":{\"Ok\":[0,0,1,1]}}\n",
       failure(FailureStage::protocol)},
      {"helper reports a protocol failure", std::nullopt,
       "{\"version\":1,\"result\":{\"Err\":{\"stage\":\"Protocol\",\"code\":0}}}\n", failure(FailureStage::protocol)},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    f.script->write_error = c.write_error;
    if (!c.reply.empty()) f.script->reply(c.reply);
    auto session = f.start();
    const Request asked = bottom_taskbar_request(4);
    (void)session->request(asked);
    EXPECT_TRUE(f.script->eventually([](Script& s) { return s.input_closed; })) << c.what;
    // The conversation is over: every request now says so, and the stored outcome tells why.
    EXPECT_EQ(session->request(asked), LayoutResult(failure(FailureStage::channel))) << c.what;
    EXPECT_EQ(session->last_outcome(), LayoutResult(c.stored)) << c.what;
    const auto stopped = session->stop();
    EXPECT_TRUE(test_support::wait_until([&] { return stopped.exit->at().has_value(); })) << c.what;
  }
  // Once the thread has ended the next request says so.
  ClientFixture f;
  f.script->write_error = 109;
  auto session = f.start();
  (void)answer_of(*session, bottom_taskbar_request(4));
  EXPECT_TRUE(test_support::wait_until([&] { return session->request(bottom_taskbar_request(7)).has_value(); })) << "the session never answered the second request";
  EXPECT_EQ(session->request(bottom_taskbar_request(7)), LayoutResult(failure(FailureStage::channel)));
}

TEST(LayoutHelperClient, AHungHelperIsEndedAndItsExitStillRecorded) {
  ClientFixture f;
  f.script->ends_when_input_closes = false;
  // Even a failed wait records an end, or the window would wait for the room for good.
  f.script->unkillable = true;
  auto session = f.start({.reply = 50ms, .exit = 50ms});
  EXPECT_EQ(answer_of(*session, bottom_taskbar_request(4)), LayoutResult(failure(FailureStage::channel)));
  const auto stopped = session->stop();
  EXPECT_TRUE(test_support::wait_until([&] { return stopped.exit->at().has_value(); }));
  std::lock_guard lock(f.script->mutex);
  EXPECT_TRUE(f.script->terminated);
}

TEST(LayoutHelperClient, StopReturnsAtOnceWhileAReplyIsAwaited) {
  ClientFixture f;
  // A stop that waited for the reply would wait out these limits and end the helper itself, so
  // its exit would be recorded before the helper answered.
  auto session = f.start({.reply = test_support::patience(), .exit = test_support::patience()});
  (void)session->request(bottom_taskbar_request(4));
  ASSERT_TRUE(f.script->eventually([](Script& s) { return !s.written.empty(); }));
  auto stopped = session->stop();
  session.reset();
  EXPECT_FALSE(stopped.exit->at());
  // The helper answers and then ends with its input: the exit is recorded.
  f.script->reply(kOk);
  EXPECT_TRUE(test_support::wait_until([&] { return stopped.exit->at().has_value(); }));
}

TEST(LayoutHelperClient, StartFailuresAreSpawnFailures) {
  ClientFixture f;
  EXPECT_EQ(LayoutHelperSession::start(f.launcher, std::nullopt, f.now).error(), failure(FailureStage::spawn));
  f.launcher.refuse = failure(FailureStage::spawn, 2);
  EXPECT_EQ(LayoutHelperSession::start(f.launcher, std::filesystem::path("/data/logs"), f.now).error(),
            failure(FailureStage::spawn, 2));
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
