#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "desktop/host/app.h"
#include "desktop/plugins/system.h"
#include "desktop/testdata/browser_tab.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/fixture_context.h"
#include "desktop/testdata/test_app.h"

extern char** environ;

namespace quillmere::desktop::host {
namespace {

// The restart as the program asks for it: the process plugin's command from the main page.
TEST(AppRestart, StartsThisProgramAgainOnceThePluginsSawExit) {
  ASSERT_EQ(::setenv("QUILLMERE_RESTART_MARK", "kept", 1), 0);
  std::vector<std::string> log;
  std::vector<ProcessStart> started;
  std::optional<testing::Answer> answer;
  auto built = AppBuilder(testing::fixture_clock())
                   .plugin(std::make_shared<plugins::ProcessPlugin>())
                   .relauncher([&](const ProcessStart& start) -> std::expected<void, platform::error::PlatformError> {
                     log.push_back("started");
                     started.push_back(start);
                     return {};
                   })
                   .build(testing::fixture_context(assets::fixture_asset_table()));
  ASSERT_TRUE(built);
  int code = built->run([&](AppHandle& handle, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) log.push_back("exit");
    if (event.kind != RunEvent::Kind::Ready) return;
    auto window = handle.create_window(testing::window_definition("main"));
    handle.route(bridge::InvokeCall("plugin:process|restart", nlohmann::json::object(), {}, (*window)->webview(),
                                    bridge::Origin::Local, [&](bridge::InvokeResponse r) {
                                      answer = testing::Answer{r.ok, nlohmann::json::parse(r.json)};
                                    }));
  });
  ::unsetenv("QUILLMERE_RESTART_MARK");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(log, (std::vector<std::string>{"exit", "started"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(started[0].argv, ::testing::internal::GetArgvs());
  EXPECT_NE(std::find(started[0].env.begin(), started[0].env.end(), "QUILLMERE_RESTART_MARK=kept"),
            started[0].env.end());
}

// The real thing: the browser test's program restarts itself and the new instance answers.
class RestartedProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (input_ >= 0) ::close(input_);  // the instances end when their input closes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (output_ != nullptr) std::fclose(output_);
  }

  bool start(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    env_text.emplace_back("QUILLMERE_BROWSER_MODE=1");
    env_text.emplace_back("QUILLMERE_FIXTURE_MARK=kept");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    return failed == 0;
  }

  // The next main page an instance announces: its port and token.
  std::optional<std::pair<int, std::string>> next_page() {
    static const std::regex ready(R"(browser_mode_ready url=http://127\.0\.0\.1:(\d+)/\S*#token=([0-9a-f]+))");
    char line[4096];
    while (std::fgets(line, sizeof line, output_) != nullptr) {
      std::cmatch match;
      if (std::regex_search(line, match, ready)) return std::make_pair(std::stoi(match[1].str()), match[2].str());
    }
    return std::nullopt;
  }

  // One command from the page, sent from a tab whose stream is up, as the page sends it.
  static httplib::Result call(const std::pair<int, std::string>& page, const std::string& command) {
    testing::BrowserTab tab(page.first, page.second, std::string(32, 'a'));
    if (!tab.connected()) return httplib::Result(nullptr, httplib::Error::Connection);
    httplib::Client client("127.0.0.1", page.first);
    return client.Post(("/ipc/" + command).c_str(),
                       {{"Authorization", "Bearer " + page.second}, {"X-Quillmere-Page", tab.page()}}, "{}",
                       "application/json");
  }

  pid_t pid_ = 0;
  int input_ = -1;
  FILE* output_ = nullptr;
};

TEST_F(RestartedProgram, TheNewInstanceHasTheSameProgramArgumentsAndMode) {
  const std::vector<std::string> args{QUILLMERE_DESKTOP_FIXTURE, "--flag", "two words"};
  ASSERT_TRUE(start(args));
  auto first = next_page();
  ASSERT_TRUE(first);
  auto before = call(*first, "process_start");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  auto old = nlohmann::json::parse(before->body);
  EXPECT_EQ(old["pid"], pid_);

  auto restart = call(*first, "plugin%3Aprocess%7Crestart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 200);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The new instance announces itself on the same output, in browser mode again.
  auto second = next_page();
  ASSERT_TRUE(second);
  auto after = call(*second, "process_start");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->status, 200) << after->body;
  auto now = nlohmann::json::parse(after->body);
  EXPECT_NE(now["pid"], old["pid"]);
  EXPECT_EQ(now["program"], std::filesystem::canonical(QUILLMERE_DESKTOP_FIXTURE).string());
  EXPECT_EQ(now["argv"], nlohmann::json(args));
  EXPECT_EQ(now["mark"], "kept");
  // Closing the input ends it; its end closes the output.
  ::close(input_);
  input_ = -1;
  EXPECT_FALSE(next_page());
}

}  // namespace
}  // namespace quillmere::desktop::host
