// The storage and history commands as the page reaches them: the real program
// in browser mode, commands over its loopback bridge and events on its stream.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/commands/command_test_support.h"
#include "core/operations/operation_notes_test_support.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/api/standin/world.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"
#include "platform/windows/api/standin/standin_test_machine.h"

extern char** environ;

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::allocated_bytes_of_files;
using namespace std::chrono_literals;

// The program started in browser mode with its folders below `home`; stopped
// (SIGTERM, then SIGKILL) when the test ends.
class BrowserModeProgram {
 public:
  // `more_environment`: further NAME=value entries for the program, in place of this one's.
  explicit BrowserModeProgram(const fs::path& home, const std::vector<std::string>& more_environment = {}) {
    std::vector<std::string> env_text;
    const auto replaced = [&](std::string_view item) {
      return std::any_of(more_environment.begin(), more_environment.end(), [&](const std::string& given) {
        return item.starts_with(given.substr(0, given.find('=') + 1));
      });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      if (item.starts_with("HOME=") || item.starts_with("XDG_") || item.starts_with("DISPLAY=") ||
          item.starts_with("WAYLAND_DISPLAY=") || item.starts_with("TMPDIR=") || replaced(item)) {
        continue;
      }
      env_text.emplace_back(item);
    }
    env_text.push_back("HOME=" + home.string());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      env_text.push_back(std::string(name) + "=" + (home / name).string());
    }
    // Its own temporary folder too: the cleanup scan measures the temporary folder, which on a
    // developer's machine can hold far more than any test should walk.
    std::error_code ignored;
    fs::create_directories(home / "tmp", ignored);
    env_text.push_back("TMPDIR=" + (home / "tmp").string());
    env_text.emplace_back("QUILLMERE_BROWSER_MODE=1");
    env_text.insert(env_text.end(), more_environment.begin(), more_environment.end());
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = QUILLMERE_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home / "stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      pid_ = 0;
      ::close(pipe_fds[0]);
      return;
    }
    // Drains standard output for the program's whole life, so its log lines never block it.
    reader_ = std::thread([this, fd = pipe_fds[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  // Ends the program at once, as a crash or a power cut would: nothing of it runs after.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
  }

  ~BrowserModeProgram() {
    if (pid_ > 0) {
      // Its process descriptor turns readable when it ends.
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      ::kill(pid_, SIGTERM);
      pollfd ended{process, POLLIN, 0};
      if (process < 0 || ::poll(&ended, 1, static_cast<int>(test_support::patience().count())) != 1) {
        ::kill(pid_, SIGKILL);
      }
      if (process >= 0) ::close(process);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Asks the program to end (SIGTERM) and answers its exit code; none when it had not ended
  // within the run's patience (it is then killed) or ended otherwise than by exiting.
  std::optional<int> end() {
    if (pid_ <= 0) return std::nullopt;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    pollfd ended{process, POLLIN, 0};
    const bool in_time = process >= 0 && ::poll(&ended, 1, static_cast<int>(test_support::patience().count())) == 1;
    if (!in_time) ::kill(pid_, SIGKILL);
    if (process >= 0) ::close(process);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
    if (!in_time || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  // The address of the main page once the program announced it. The output
  // arrives in pieces, so only a line that has ended holds the whole address.
  // A sanitized build on a busy machine can take long to start; the run's
  // patience only catches a program that never announces.
  std::optional<std::string> main_page_url() {
    static const std::regex ready(R"(browser_mode_ready url=(\S+)\r?\n)");
    std::unique_lock lock(mutex_);
    std::smatch match;
    cv_.wait_for(lock, test_support::patience(), [&] { return std::regex_search(output_, match, ready); });
    if (match.empty()) return std::nullopt;
    return match[1].str();
  }

 private:
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
};

// The main page's side of the bridge: commands with its token, and its event stream.
class Page {
 public:
  explicit Page(const std::string& url) {
    static const std::regex parts(R"(http://127\.0\.0\.1:(\d+)/.*#token=([0-9a-f]+))");
    std::smatch match;
    if (!std::regex_match(url, match, parts)) return;
    port_ = std::stoi(match[1].str());
    token_ = match[2].str();
  }
  ~Page() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      if (stream_client_ != nullptr) stream_client_->stop();
    }
    if (stream_.joinable()) stream_.join();
  }
  bool valid() const { return port_ > 0; }

  // The command's answer: its status and JSON body. Sent once the page's stream is up, as the
  // page does: the stream is what makes the tab's page.
  std::pair<int, json> invoke(const std::string& command, const json& args = json::object()) {
    if (!open_events()) return {0, nullptr};
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(test_support::patience_in<std::chrono::seconds>());
    const httplib::Headers headers{{"Authorization", "Bearer " + token_}, {"X-Quillmere-Page", kTab}};
    auto result = client.Post(("/ipc/" + command).c_str(), headers, args.dump(), "application/json");
    // On a loaded machine a connection can be refused before the program
    // accepts it; nothing was sent then, so asking again is safe.
    if (!result && result.error() == httplib::Error::Connection) {
      EXPECT_TRUE(test_support::wait_until(
          [&] {
            result = client.Post(("/ipc/" + command).c_str(), headers, args.dump(), "application/json");
            return result || result.error() != httplib::Error::Connection;
          },
          test_support::patience(), std::chrono::milliseconds(200))) << "the program never took the connection";
    }
    if (!result) return {0, nullptr};
    // A refusal's body may be empty or plain text: kept as text, so a failed check shows it
    // beside its status instead of ending the test in a parse error.
    auto body = json::parse(result->body, nullptr, false);
    if (body.is_discarded()) body = result->body;
    return {result->status, std::move(body)};
  }

  // Opens the page's event stream (once) and returns once the program has taken it.
  bool open_events() {
    if (stream_.joinable()) return opened_;
    std::promise<void> connected;
    auto ready = connected.get_future();
    stream_ = std::thread([this, connected = std::move(connected)]() mutable {
      httplib::Client client("127.0.0.1", port_);
      // A page's stream may stay quiet until the program's keep-alive; the client's default read
      // limit would end it on a busy machine, and the program then drops the page.
      client.set_read_timeout(test_support::patience_in<std::chrono::seconds>());
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        stream_client_ = &client;
      }
      std::string buffer;
      bool announced = false;
      client.Get(("/events?token=" + token_ + "&page=" + kTab).c_str(), [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        if (!announced && buffer.find(": connected") != std::string::npos) {
          announced = true;
          connected.set_value();
        }
        for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
          const std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (frame.starts_with("data: ")) {
            std::lock_guard lock(mutex_);
            messages_.push_back(json::parse(frame.substr(6)));
            arrived_.notify_all();
          }
        }
        return !stop_.load();
      });
      if (!announced) connected.set_value();
      std::lock_guard lock(mutex_);
      stream_client_ = nullptr;
    });
    opened_ = ready.wait_for(test_support::patience()) == std::future_status::ready;
    return opened_;
  }

  std::vector<json> events_named(const std::string& name) {
    std::lock_guard lock(mutex_);
    return events_named_locked(name);
  }

  // The payloads of `name` once `enough` holds for them, or those that came within `timeout`.
  template <typename Enough>
  std::vector<json> wait_for_events(const std::string& name, Enough enough, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::vector<json> payloads;
    arrived_.wait_for(lock, timeout, [&] {
      payloads = events_named_locked(name);
      return enough(payloads);
    });
    return payloads;
  }

 private:
  // The id the page chose for itself.
  static constexpr const char* kTab = "0123456789abcdef0123456789abcdef";
  int port_ = 0;
  std::string token_;
  bool opened_ = false;
  std::thread stream_;
  httplib::Client* stream_client_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> messages_;

  std::vector<json> events_named_locked(const std::string& name) const {
    std::vector<json> payloads;
    for (const auto& message : messages_) {
      if (message.value("kind", "") == "event" && message.value("event", "") == name) {
        payloads.push_back(message.at("payload"));
      }
    }
    return payloads;
  }
};

// The program's main page once the program announced browser mode and the page's address reads;
// none, with the failure recorded, otherwise.
std::unique_ptr<Page> open_main_page(BrowserModeProgram& program) {
  const auto url = program.main_page_url();
  if (!url) {
    ADD_FAILURE() << "the program did not announce browser mode";
    return nullptr;
  }
  auto page = std::make_unique<Page>(*url);
  if (!page->valid()) {
    ADD_FAILURE() << *url;
    return nullptr;
  }
  return page;
}

// The history's one record, as the page reads it; null (and a failure) when it holds another count.
json only_history_record(Page& page) {
  const auto [status, history] = page.invoke("list_history");
  if (status != 200 || !history.is_array() || history.size() != 1) {
    ADD_FAILURE() << "not one record (" << status << "): " << history;
    return nullptr;
  }
  return history.at(0);
}

// Whether one of the run notes in `notes` holds `text` in a whole line yet: what a start after a
// kill would read. A replacement being written beside its note (".next") is not read at the next
// start until it is renamed over the note, nor is a line whose end is not written yet.
bool a_note_holds(const fs::path& notes, std::string_view text) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(notes, error)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream note(entry.path());
    std::string read{std::istreambuf_iterator<char>(note), std::istreambuf_iterator<char>()};
    const auto whole = read.rfind('\n');
    read.resize(whole == std::string::npos ? 0 : whole + 1);
    if (read.find(text) != std::string::npos) return true;
  }
  return false;
}

// The web engine, the toolkit and what they link live in the window module, which only a window
// needs: a program serving its pages to a browser answers its commands without mapping any of it,
// even with a display it could have opened.
TEST(BrowserModeCommands, BrowserModeAnswersWithoutMappingTheWindowToolkit) {
  test_support::TempFolder home;
  fs::create_directories(home.path() / "tree" / "folder");
  std::ofstream(home.path() / "tree" / "folder" / "file", std::ios::binary) << "quillmere";

  BrowserModeProgram program(home.path(), {"DISPLAY=:987"});
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  const auto [status, result] =
      opened->invoke("analyze_path",
                     {{"path", (home.path() / "tree").string()}, {"refresh", false}, {"excludedPaths", json::array()}});
  ASSERT_EQ(status, 200) << result;

  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  ASSERT_TRUE(maps) << "the program's mappings cannot be read";
  std::vector<std::string> toolkit;
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line); ++lines) {
    for (const char* name : {"libquillmere_window", "libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3",
                             "libsoup-3", "libflite"}) {
      if (line.find(name) != std::string::npos) toolkit.push_back(line);
    }
  }
  EXPECT_GT(lines, 0u);
  EXPECT_TRUE(toolkit.empty()) << toolkit.size() << " toolkit mappings, the first: " << toolkit.front();
}

// A program started for the page (here the opener of a link) holds nothing of the app's but its
// standard input, output and error: with one of the page's bridge connections it could answer the
// page's commands in the app's stead, and it would keep the page's requests open after the app ends.
TEST(BrowserModeCommands, AnOpenedProgramHoldsNoneOfTheBridgeConnections) {
  test_support::TempFolder home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // The opener tells its process id, then goes on as a program that stays open.
  const std::string told = (home.path() / "opener-pid").string();
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ > '" << told << ".part'\nmv '" << told << ".part' '" << told
                                  << "'\nexec sleep 60\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* search = std::getenv("PATH");
  BrowserModeProgram program(home.path(),
                             {"PATH=" + bin.string() + ":" + (search != nullptr ? search : "/usr/bin:/bin")});
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto [status, answer] = page->invoke("plugin:opener|open_url", {{"url", "https://example.invalid/"}});
  ASSERT_EQ(status, 200) << answer;

  pid_t opener = 0;
  const auto opened = test_support::wait_until(
      [&] {
        std::ifstream pid_file(told);
        if (!(pid_file >> opener)) return false;
        std::ifstream comm("/proc/" + std::to_string(opener) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      },
      test_support::patience(), 20ms);
  // What the opener holds above standard error, once its own start (which opens its locale for a
  // moment) is over; what it held last when that never comes.
  std::vector<std::string> held;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        held.clear();
        std::error_code error;
        const fs::path descriptors = "/proc/" + std::to_string(opener) + "/fd";
        for (const auto& entry : fs::directory_iterator(descriptors, error)) {
          if (std::stoi(entry.path().filename().string()) <= 2) continue;
          held.push_back(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string());
        }
        return !opened || held.empty();
      },
      test_support::patience(), 20ms)) << "the opener never let go of what it held above standard error";
  if (opener > 0) ::kill(opener, SIGKILL);
  ASSERT_TRUE(opened) << "the opener did not start";
  EXPECT_TRUE(held.empty()) << "the opened program holds " << held.size() << ", the first: " << held.front();
}

TEST(BrowserModeCommands, AnalysisOfAGeneratedTreeWithItsProgressEventsThroughTheBridge) {
  test_support::TempFolder home;
  const fs::path tree = home.path() / "tree";
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 25; ++file) {
      const fs::path path = tree / ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(file));
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(folder * 997 + file * 31), 'q');
    }
  }

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;
  ASSERT_TRUE(page.open_events());
  ASSERT_EQ(page.invoke("plugin:event|listen", {{"event", "analysis-progress"}}).first, 200);

  const auto [status, result] =
      page.invoke("analyze_path", {{"path", tree.string()}, {"refresh", false}, {"excludedPaths", json::array()}});
  ASSERT_EQ(status, 200) << result;
  EXPECT_EQ(result.at("root"), tree.string());
  EXPECT_EQ(result.at("totalBytes").get<std::uint64_t>(), allocated_bytes_of_files(tree));
  EXPECT_EQ(result.at("entries").size(), 40u);

  // The closing report is sent before the answer; the stream carries it soon after.
  const std::vector<json> events = page.wait_for_events(
      "analysis-progress",
      [](const std::vector<json>& sent) { return !sent.empty() && sent.back().at("itemsScanned") == 1000; },
      test_support::patience());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().at("itemsScanned"), 1000);
  EXPECT_EQ(events.back().at("bytesScanned"), result.at("totalBytes"));
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i].at("elapsedMs").get<std::uint64_t>(), events[i - 1].at("elapsedMs").get<std::uint64_t>() + 100);
  }

  // A fresh installation has an empty history, and the commands refuse what they cannot read.
  EXPECT_EQ(page.invoke("list_history"), std::make_pair(200, json::array()));
  const auto refused = page.invoke("reveal_in_file_manager", {{"path", 5}});
  EXPECT_NE(refused.first, 200);
  EXPECT_TRUE(refused.second.is_string()) << refused.second;
}

// A file of `bytes` whose blocks are all allocated: the finder counts size on disk.
void allocate_file(const fs::path& path, off_t bytes) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
  ::close(fd);
}

// A command the page sends, with its arguments.
struct Invocation {
  std::string command;
  json args;
};

// Every one names what the result does not hold as sent: refused as invalid, not to be retried.
void expect_each_refused(Page& page, const std::vector<Invocation>& invocations) {
  for (const auto& [command, args] : invocations) {
    const auto [status, refusal] = page.invoke(command, args);
    EXPECT_NE(status, 200) << args;
    EXPECT_EQ(refusal.value("code", ""), "invalidInput") << args << refusal;
    EXPECT_EQ(refusal.value("retryable", true), false) << args << refusal;
  }
}

// Keys must pair with the items they name one by one: the refusal names "entryKeys".
void expect_unpaired_keys_refused(Page& page, const std::string& command, const json& args) {
  const auto [status, refusal] = page.invoke(command, args);
  EXPECT_NE(status, 200);
  EXPECT_TRUE(refusal.is_string() && refusal.get<std::string>().find("entryKeys") != std::string::npos) << refusal;
}

std::vector<std::string> paths_of(const json& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.at("path").get<std::string>());
  std::ranges::sort(paths);
  return paths;
}

TEST(BrowserModeCommands, LargeFilesAreFoundFilteredDeletedAndRecordedThroughTheBridge) {
  constexpr off_t kMiB = 1024 * 1024;
  test_support::TempFolder home;
  const fs::path tree = home.path() / "tree";
  allocate_file(tree / "videos" / "big.mkv", 60 * kMiB);
  allocate_file(tree / "disk images" / "exactly-fifty.img", 50 * kMiB);
  allocate_file(tree / "just-below.bin", 50 * kMiB - 4096);
  // Large by length only: nothing of it is on disk.
  { std::ofstream sparse(tree / "sparse.raw", std::ios::binary); }
  fs::resize_file(tree / "sparse.raw", 200 * kMiB);
  for (int i = 0; i < 20; ++i) allocate_file(tree / "small" / ("file-" + std::to_string(i)), 4096);

  // What the file system itself holds as at least 50 MiB on disk.
  std::vector<std::string> expected;
  for (const auto& item : fs::recursive_directory_iterator(tree)) {
    struct stat info {};
    if (item.is_regular_file() && ::stat(item.path().c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_blocks) * 512 >= 50u * kMiB) {
      expected.push_back(item.path().string());
    }
  }
  std::ranges::sort(expected);
  ASSERT_EQ(expected, (std::vector<std::string>{(tree / "disk images" / "exactly-fifty.img").string(),
                                                (tree / "videos" / "big.mkv").string()}));

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;

  const auto [status, found] = page.invoke("find_large_files", {{"roots", {tree.string()}},
                                                                {"minimumBytes", 50 * kMiB},
                                                                {"scanMode", "complete"},
                                                                {"excludedPaths", json::array()}});
  ASSERT_EQ(status, 200) << found;
  EXPECT_EQ(paths_of(found.at("entries")), expected);
  EXPECT_EQ(found.at("totalCount"), 2);
  EXPECT_EQ(found.at("scanMode"), "complete");
  EXPECT_EQ(found.at("entries").at(0).at("path"), (tree / "videos" / "big.mkv").string());
  EXPECT_EQ(found.at("entries").at(0).at("entryKey"), (tree / "videos" / "big.mkv").string());
  const auto scan_id = found.at("scanId").get<std::uint64_t>();

  // A narrower view is a result of its own; the source stays usable.
  const auto [filter_status, filtered] =
      page.invoke("filter_large_files", {{"scanId", scan_id}, {"minimumBytes", 55 * kMiB}});
  ASSERT_EQ(filter_status, 200) << filtered;
  EXPECT_NE(filtered.at("scanId").get<std::uint64_t>(), scan_id);
  EXPECT_EQ(paths_of(filtered.at("entries")), std::vector<std::string>{(tree / "videos" / "big.mkv").string()});

  // Only what the session lists is opened; a file it never showed is refused before any program
  // starts, as invalid (asking again cannot help), and a result that is gone as a failure.
  for (const auto& [scan, path, code] : std::vector<std::tuple<std::uint64_t, std::string, std::string>>{
           {scan_id, (tree / "just-below.bin").string(), "invalidInput"},
           {scan_id, (tree / "sparse.raw").string(), "invalidInput"},
           {scan_id + 1000, (tree / "videos" / "big.mkv").string(), "operationFailed"}}) {
    const auto [open_status, refusal] =
        page.invoke("open_large_file_entry", {{"scanId", scan}, {"selectedPath", path}});
    EXPECT_NE(open_status, 200) << path;
    EXPECT_EQ(refusal.value("code", ""), code) << refusal;
  }

  const auto [delete_status, deleted] =
      page.invoke("delete_files_permanently", {{"scanId", scan_id}, {"selectedPaths", expected}});
  ASSERT_EQ(delete_status, 200) << deleted;
  auto removed = deleted.at("removedPaths").get<std::vector<std::string>>();
  std::ranges::sort(removed);
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(deleted.at("failed"), json::array());
  EXPECT_EQ(deleted.at("releasedBytes").get<std::uint64_t>(), 110u * kMiB);
  for (const auto& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(tree / "just-below.bin"));

  const auto [history_status, history] = page.invoke("list_history");
  ASSERT_EQ(history_status, 200) << history;
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_NE(history.at(0).dump().find("exactly-fifty.img"), std::string::npos) << history;
}

// The program killed (SIGKILL) in the middle of a large-file deletion: its next
// start records what was deleted, exactly the files that are gone, and every
// file still there as not reached (none failed: the file the kill came in is
// looked at on the disk, and those after it were never begun).
TEST(BrowserModeCommands, ALargeFileDeletionKilledMidwayIsRecordedAtTheNextStart) {
  constexpr off_t kMiB = 1024 * 1024;
  test_support::TempFolder home;
  const fs::path tree = home.path() / "tree";
  // Large files start at 50 MiB on disk: a hundred of them, allocated, not written.
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) allocate_file(tree / ("file-" + std::to_string(i)), 50 * kMiB);
  std::vector<std::string> selected;
  std::optional<std::uint64_t> scan_id;
  {
    BrowserModeProgram program(home.path());
    const auto opened = open_main_page(program);
    ASSERT_NE(opened, nullptr);
    const auto [status, found] = opened->invoke("find_large_files", {{"roots", {tree.string()}},
                                                                     {"minimumBytes", 50 * kMiB},
                                                                     {"scanMode", "complete"},
                                                                     {"excludedPaths", json::array()}});
    ASSERT_EQ(status, 200) << found;
    selected = paths_of(found.at("entries"));
    ASSERT_EQ(selected.size(), static_cast<std::size_t>(kFiles)) << found.dump().substr(0, 600);
    scan_id = found.at("scanId").get<std::uint64_t>();

    // The deletion runs while the test watches the run's note grow, and kills the program once
    // some files are gone.
    std::thread deleting([&page = *opened, &selected, &scan_id] {
      (void)page.invoke("delete_files_permanently", {{"scanId", *scan_id}, {"selectedPaths", selected}});
    });
    const auto removed_lines = [&home]() {
      std::size_t lines = 0;
      for (const auto& entry : fs::recursive_directory_iterator(home.path() / "XDG_DATA_HOME")) {
        if (entry.path().parent_path().filename() != "operation-notes" || entry.path().extension() != ".jsonl") {
          continue;
        }
        std::ifstream note(entry.path());
        for (std::string line; std::getline(note, line);) lines += line.find("\"removed\"") != std::string::npos;
      }
      return lines;
    };
    EXPECT_TRUE(test_support::wait_until([&] { return removed_lines() >= 5; }, test_support::patience(), 1ms)) << "the deletion never removed five entries";
    program.kill_now();
    deleting.join();
  }
  std::size_t gone = 0;
  for (const auto& path : selected) gone += fs::exists(path) ? 0 : 1;
  ASSERT_GE(gone, 5u);
  ASSERT_LT(gone, static_cast<std::size_t>(kFiles)) << "the deletion ended before the kill";

  BrowserModeProgram restarted(home.path());
  const auto page = open_main_page(restarted);
  ASSERT_NE(page, nullptr);
  const json record = only_history_record(*page);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("category"), "largeFileCleanup");
  EXPECT_EQ(record.at("selectedItemCount").get<std::size_t>(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(record.at("affectedItemCount").get<std::size_t>(), gone);
  EXPECT_EQ(record.at("outcome"), "interrupted");
  EXPECT_EQ(record.at("failedItemCount").get<std::size_t>(), 0U);
  // The file list may sit one level down, under the details' tag.
  json items = json::array();
  for (const auto& [key, value] : record.at("details").items()) {
    if (key == "items") items = value;
    if (value.is_object() && value.contains("items")) items = value.at("items");
  }
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kFiles)) << record;
  std::size_t not_reached = 0;
  for (const auto& item : items) {
    const bool there = fs::exists(item.at("path").get<std::string>());
    EXPECT_EQ(item.at("status"), there ? "notReached" : "deleted") << item;
    not_reached += item.at("status") == "notReached" ? 1 : 0;
  }
  EXPECT_EQ(not_reached, kFiles - gone);
}

// The first object in `value`, at any depth, whose `key` holds `wanted`; null when none does.
json first_object_with(const json& value, const std::string& key, const std::string& wanted) {
  if (value.is_object() && value.contains(key) && value.at(key) == wanted) return value;
  if (!value.is_structured()) return nullptr;
  for (const auto& item : value) {
    if (auto found = first_object_with(item, key, wanted); !found.is_null()) return found;
  }
  return nullptr;
}

// Whether the deletion engine's staging folder stands in `folder`: a deletion there has begun and
// not ended.
bool holds_staging_folder(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(".quillmere-delete-")) return true;
  }
  return false;
}

// Kills the program once `item` has moved into the engine's staging folder beside it (its deletion
// has begun), and waits for `deleting`, the call that started the deletion.
void kill_once_staged(BrowserModeProgram& program, std::thread& deleting, const fs::path& item) {
  EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(item) && holds_staging_folder(item.parent_path()); },
                                       test_support::patience(), 1ms))
      << item << " never moved into the staging folder";
  program.kill_now();
  deleting.join();
}

// The program killed (SIGKILL) while a rule that deletes its whole root (pip's cache, thousands of
// files) removes that root in one step, which tells the run's note nothing as it goes: the next
// start's deletion journal finishes the root, and the history the page reads counts what went into
// the rule (cut short, with every file and byte of the root), never "not reached, 0 B" while the
// files are gone.
TEST(BrowserModeCommands, ACleanupKilledWhileItRemovesAWholeRootIsRecordedWithWhatWent) {
  test_support::TempFolder home;
  const fs::path cache = home.path() / ".cache";
  const fs::path pip = cache / "pip";
  constexpr int kFolders = 100;
  constexpr int kFilesPerFolder = 200;
  constexpr std::uint64_t kFileBytes = 100;
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto wheels = pip / "wheels" / std::to_string(folder);
    fs::create_directories(wheels);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::ofstream(wheels / ("part-" + std::to_string(file)), std::ios::binary) << std::string(kFileBytes, 'w');
    }
  }
  constexpr std::uint64_t kFiles = kFolders * kFilesPerFolder;
  constexpr std::uint64_t kBytes = kFiles * kFileBytes;
  const auto staging_left = [&cache] { return holds_staging_folder(cache); };
  {
    BrowserModeProgram program(home.path());
    const auto opened = open_main_page(program);
    ASSERT_NE(opened, nullptr);
    const auto [scanned, scan] = opened->invoke("scan_cleanup_candidates", {{"excludedPaths", json::array()}});
    ASSERT_EQ(scanned, 200) << scan;
    const json shown = first_object_with(scan.at("rules"), "ruleId", "app.pip-cache");
    ASSERT_FALSE(shown.is_null()) << scan.dump().substr(0, 600);
    ASSERT_EQ(shown.at("bytes").get<std::uint64_t>(), kBytes) << shown;

    std::thread cleaning([&page = *opened] {
      (void)page.invoke("execute_cleanup", {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                                            {"deepCleanupOperationId", "deep-killed"}});
    });
    kill_once_staged(program, cleaning, pip);
  }
  ASSERT_TRUE(staging_left()) << "the deletion ended before the kill";

  BrowserModeProgram restarted(home.path());
  const auto page = open_main_page(restarted);
  ASSERT_NE(page, nullptr);
  // The start finished what the killed run had begun.
  EXPECT_FALSE(fs::exists(pip));
  EXPECT_FALSE(staging_left());
  const json record = only_history_record(*page);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("outcome"), "interrupted") << record;
  const json action = first_object_with(record, "ruleId", "app.pip-cache");
  ASSERT_FALSE(action.is_null()) << record;
  EXPECT_EQ(action.at("status"), "cutShort") << action;
  EXPECT_EQ(action.at("affectedItemCount").get<std::uint64_t>(), kFiles) << action;
  EXPECT_EQ(action.at("releasedBytes").get<std::uint64_t>(), kBytes) << action;
  EXPECT_EQ(action.at("failedItemCount").get<std::uint64_t>(), 0U) << action;
}

// The program killed (SIGKILL) while a privacy clear removes the code editor's local history (20,000
// saved versions), with the terminal history (60,000 commands) still to come. The history folder
// goes whole through the deletion engine, so the next start's deletion journal finishes what the
// kill cut through and nothing of it is left half there; the history the page reads counts each
// source as the disk shows it: the editor's cut short with every version gone, the terminal's not
// reached with all 60,000 commands left, never "failed, 0 left".
TEST(BrowserModeCommands, APrivacyClearKilledMidwayIsRecordedWithWhatWentAndWhatIsLeft) {
  test_support::TempFolder home;
  const fs::path user = home.path() / "XDG_CONFIG_HOME" / "Code" / "User";
  const fs::path versions = user / "History";
  constexpr int kFiles = 100;
  constexpr int kVersionsPerFile = 200;
  for (int file = 0; file < kFiles; ++file) {
    const auto folder = versions / ("-" + std::to_string(1000 + file));
    fs::create_directories(folder);
    json manifest{{"version", 1}, {"resource", "file:///work/notes-" + std::to_string(file) + ".md"}};
    for (int version = 0; version < kVersionsPerFile; ++version) {
      const std::string id = "v" + std::to_string(version) + ".md";
      std::ofstream(folder / id) << "draft " << version;
      manifest["entries"].push_back({{"id", id}, {"timestamp", 1700000000000 + version}});
    }
    std::ofstream(folder / "entries.json") << manifest.dump();
  }
  constexpr std::uint64_t kVersions = kFiles * kVersionsPerFile;
  constexpr std::uint64_t kCommands = 60'000;
  {
    std::ofstream commands(home.path() / ".bash_history");
    for (std::uint64_t i = 0; i < kCommands; ++i) commands << "echo " << i << "\n";
  }
  const auto commands_bytes = fs::file_size(home.path() / ".bash_history");
  const auto staging_left = [&user] { return holds_staging_folder(user); };
  {
    BrowserModeProgram program(home.path());
    const auto opened = open_main_page(program);
    ASSERT_NE(opened, nullptr);
    // The plan runs its sources in an order of their own; the scan is asked again until the
    // editor's history comes first, so that the terminal's is still to come when the kill lands.
    json plan;
    for (int attempt = 0; attempt < 32 && plan.is_null(); ++attempt) {
      const auto [scanned, scan] = opened->invoke("scan_privacy", {{"request", {{"timeRange", "allTime"}}}});
      ASSERT_EQ(scanned, 200) << scan;
      std::vector<std::string> tokens;
      for (const auto& item : scan.at("items")) {
        if (item.at("kind") == "editorLocalHistory" && item.at("sourceId") == "vscode") {
          ASSERT_EQ(item.at("itemCount").get<std::uint64_t>(), kVersions) << item;
          tokens.insert(tokens.begin(), item.at("token").get<std::string>());
        }
        if (item.at("sourceId") == "shell_history") {
          ASSERT_EQ(item.at("itemCount").get<std::uint64_t>(), kCommands) << item;
          tokens.push_back(item.at("token").get<std::string>());
        }
      }
      ASSERT_EQ(tokens.size(), 2U) << scan.dump().substr(0, 1200);
      const auto [prepared, ready] = opened->invoke("prepare_privacy_execution",
                                                    {{"request", {{"scanId", scan.at("scanId")}, {"tokens", tokens}}}});
      ASSERT_EQ(prepared, 200) << ready;
      if (ready.at("items").at(0).at("token") == tokens.front()) plan = ready;
    }
    ASSERT_FALSE(plan.is_null()) << "the editor's history never came first";

    std::thread clearing([&page = *opened, &plan] {
      (void)page.invoke("execute_privacy",
                        {{"request", {{"planId", plan.at("planId")}, {"excludedSourceIds", json::array()}}}});
    });
    kill_once_staged(program, clearing, versions);
  }
  ASSERT_TRUE(staging_left()) << "the clear ended before the kill";
  BrowserModeProgram restarted(home.path());
  const auto page = open_main_page(restarted);
  ASSERT_NE(page, nullptr);
  const json record = only_history_record(*page);
  // The start finished what the killed run had begun, and the terminal history is as it was.
  EXPECT_TRUE(!fs::exists(versions) && !staging_left()) << "the editor's history is left in part";
  EXPECT_EQ(fs::file_size(home.path() / ".bash_history"), commands_bytes);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("category"), "privacyCleanup") << record;
  EXPECT_EQ(record.at("outcome"), "interrupted") << record;
  const json editor = first_object_with(record, "sourceId", "vscode");
  ASSERT_FALSE(editor.is_null()) << record;
  EXPECT_EQ(editor.at("status"), "cutShort") << editor;
  EXPECT_EQ(editor.at("affectedItemCount").get<std::uint64_t>(), kVersions) << editor;
  EXPECT_EQ(editor.at("leftItemCount").get<std::uint64_t>(), 0U) << editor;
  const json terminal = first_object_with(record, "sourceId", "shell_history");
  ASSERT_FALSE(terminal.is_null()) << record;
  EXPECT_EQ(terminal.at("status"), "notReached") << terminal;
  EXPECT_EQ(terminal.at("affectedItemCount").get<std::uint64_t>(), 0U) << terminal;
  EXPECT_EQ(terminal.at("leftItemCount").get<std::uint64_t>(), kCommands) << terminal;
  EXPECT_EQ(record.at("failedItemCount").get<std::uint64_t>(), 0U) << record;
}

// Notes in the program's notes folder that are no notes of its own (nested far deeper than any
// record, holding a NUL byte, larger than any note) do not keep the program from starting: each is
// set aside, and the page is served and answers.
TEST(BrowserModeCommands, NotesThatDoNotReadAreSetAsideAndTheProgramStarts) {
  test_support::TempFolder home;
  const fs::path notes = home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop" / "operation-notes";
  const auto foreign = core::operations::testing::write_foreign_notes(notes);

  BrowserModeProgram program(home.path());
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto [status, history] = page->invoke("list_history");
  ASSERT_EQ(status, 200) << history;
  EXPECT_TRUE(history.empty()) << history;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(notes)) left.insert(entry.path().filename().string());
  std::set<std::string> aside;
  for (const auto& name : foreign) aside.insert(name + ".unreadable");
  EXPECT_EQ(left, aside);
}

// A startup change killed (SIGKILL) while its batch ran, over a stand-in machine whose registry
// never answers the write that disables the third of six run items, as a stuck system call would.
// The next start records the run as interrupted, reading each item's entry once: every item as
// the machine holds it (disabled: changed; still enabled: not reached), none failed.
TEST(BrowserModeCommands, AStartupChangeKilledMidBatchIsRecordedFromTheEntriesAtTheNextStart) {
  namespace api = platform::windows::api;
  test_support::TempFolder home;
  const fs::path machine_folder = home.path() / "windows-standin";
  constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::vector<std::string> names;
  {
    auto machine = api::standin::StandinMachine::open(machine_folder, api::standin::standin_test_clock());
    ASSERT_TRUE(machine) << machine.error();
    auto run = (*machine)->system_registry().create_key(api::RegistryRoot::CurrentUser, kRun,
                                                        {api::registry_access::kAllAccess});
    ASSERT_TRUE(run);
    for (int i = 1; i <= 6; ++i) {
      names.push_back("Agent " + std::to_string(i));
      ASSERT_EQ((*run)->set_value(names.back(), api::RegistryValueType::String,
                                  api::registry_string_data("C:\\Tools\\agent" + std::to_string(i) + ".exe")),
                0);
    }
    ASSERT_TRUE((*machine)->system_registry().inject_fault(
        {"HKEY_USERS\\" + (*machine)->user_sid() +
             "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
         "Agent 3", "set", api::standin::kHangingCallFault}));
  }
  const std::vector<std::string> environment{"QUILLMERE_PLATFORM=windows",
                                             "QUILLMERE_STANDIN_MACHINE=" + machine_folder.string()};
  const fs::path notes = home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop" / "operation-notes";
  const auto states = [](const json& catalog) {
    std::map<std::string, std::string> by_name;
    for (const auto& artifact : catalog.at("artifacts")) {
      by_name[artifact.at("displayName").get<std::string>()] = artifact.at("configuredState").get<std::string>();
    }
    return by_name;
  };
  {
    BrowserModeProgram program(home.path(), environment);
    const auto page = open_main_page(program);
    ASSERT_NE(page, nullptr);
    const auto [scanned, catalog] = page->invoke("scan_startup_catalog");
    ASSERT_EQ(scanned, 200) << catalog;
    json ids = json::array();
    for (const auto& artifact : catalog.at("artifacts")) ids.push_back(artifact.at("itemId"));
    ASSERT_EQ(ids.size(), 6u) << catalog;
    const auto [prepared, plan] = page->invoke(
        "prepare_startup_change",
        {{"selection", {{"scanId", catalog.at("scanId")}, {"itemIds", ids}, {"desiredState", "disabled"}}}});
    ASSERT_EQ(prepared, 200) << plan;
    std::thread changing([&page = *page, &plan] {
      (void)page.invoke("execute_startup_change", {{"planId", plan.at("planId")}, {"authorizationPrompt", ""}});
    });
    // The run notes itself, with what the next start needs to check each item, just before the
    // batch; the batch then hangs in the third item for good.
    const auto noted = [&notes] { return a_note_holds(notes, "\"checks\""); };
    ASSERT_TRUE(test_support::wait_until(noted, test_support::patience(), 10ms));
    // Killed as soon as the run is noted: wherever the batch has got to by then (none, some or all of
    // the items before the one that hangs), the record must follow the entries as they are.
    program.kill_now();
    changing.join();
  }

  BrowserModeProgram restarted(home.path(), environment);
  const auto page = open_main_page(restarted);
  ASSERT_NE(page, nullptr);
  const json record = only_history_record(*page);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("category"), "startupManagement");
  EXPECT_EQ(record.at("outcome"), "interrupted") << record;
  EXPECT_EQ(record.at("selectedItemCount"), 6);
  EXPECT_EQ(record.at("failedItemCount"), 0) << record;
  const auto [scanned, catalog] = page->invoke("scan_startup_catalog");
  ASSERT_EQ(scanned, 200) << catalog;
  const auto now = states(catalog);
  EXPECT_EQ(now.at("Agent 3"), "enabled");
  std::map<std::string, std::string> recorded;
  std::map<std::string, std::string> expected;
  std::size_t changed = 0;
  for (const auto& item : record.at("details").at("payload").at("items")) {
    const auto name = item.at("displayName").get<std::string>();
    recorded[name] = item.at("status").get<std::string>();
    expected[name] = now.at(name) == "disabled" ? "changed" : "notReached";
    changed += now.at(name) == "disabled" ? 1 : 0;
  }
  EXPECT_EQ(recorded, expected) << record;
  EXPECT_EQ(record.at("affectedItemCount").get<std::size_t>(), changed);
  EXPECT_EQ(recorded.size(), 6u);
}

// A browser helper object is removed in the elevated startup helper, which keeps no log of its
// own: what it wrote reaches the program's log file, marked as the helper's.
TEST(BrowserModeCommands, TheElevatedStartupHelpersLinesReachTheProgramsLog) {
  namespace api = platform::windows::api;
  test_support::TempFolder home;
  const fs::path machine_folder = home.path() / "windows-standin";
  {
    auto machine = api::standin::open_machine_with_world(
        machine_folder, api::standin::standin_fixture_world("startup_sources_machine.json"),
        api::standin::standin_test_clock());
    ASSERT_TRUE(machine) << machine.error();
  }
  const std::vector<std::string> environment{"QUILLMERE_PLATFORM=windows",
                                             "QUILLMERE_STANDIN_MACHINE=" + machine_folder.string()};
  BrowserModeProgram program(home.path(), environment);
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto [scanned, catalog] = page->invoke("scan_startup_catalog");
  ASSERT_EQ(scanned, 200) << catalog;
  json helper_object;
  for (const auto& artifact : catalog.at("artifacts")) {
    if (artifact.at("sourceId") == "windows.advanced_autoruns" &&
        artifact.at("target").at("path").is_string() &&
        artifact.at("target").at("path").get<std::string>().ends_with("vendorbho.dll")) {
      helper_object = artifact;
    }
  }
  ASSERT_FALSE(helper_object.is_null()) << catalog;
  const auto [prepared, plan] = page->invoke(
      "prepare_startup_change",
      {{"selection",
        {{"scanId", catalog.at("scanId")}, {"itemIds", {helper_object.at("itemId")}}, {"desiredState", "removed"}}}});
  ASSERT_EQ(prepared, 200) << plan;
  const auto [executed, result] =
      page->invoke("execute_startup_change", {{"planId", plan.at("planId")}, {"authorizationPrompt", ""}});
  ASSERT_EQ(executed, 200) << result;
  ASSERT_EQ(result.at("items").size(), 1u) << result;
  EXPECT_EQ(result.at("items").at(0).at("verified"), true) << result;

  // The line travels from the helper through the broker, each on a pipe of its own.
  const fs::path log_file = home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop" / "logs" / "Quillmere.log";
  std::string logged;
  const bool kept = test_support::wait_until(
      [&] {
        std::ifstream in(log_file);
        logged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return logged.find("windows_advanced_startup_removed") != std::string::npos;
      },
      test_support::patience(), 50ms);
  ASSERT_TRUE(kept) << logged;
  EXPECT_NE(logged.find("[quillmere_platform::windows::startup::advanced][INFO] windows_advanced_startup_removed "
                        "kind=browser_helper_object verified=true helper=startup\n"),
            std::string::npos)
      << logged;
}

// Every maintenance recipe runs in PowerShell. A machine with a PowerShell file it cannot start
// offers no task, and a task it offers runs: the catalog and the run give one answer.
TEST(BrowserModeCommands, MaintenanceTasksAreOfferedExactlyWhenTheMachineCanRunThem) {
  namespace api = platform::windows::api;
  test_support::TempFolder home;
  const fs::path machine_folder = home.path() / "windows-standin";
  constexpr std::string_view kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  auto machine = api::standin::open_machine_with_world(
      machine_folder, api::standin::standin_fixture_world("maintenance_machine.json"),
      api::standin::standin_test_clock());
  ASSERT_TRUE(machine) << machine.error();
  ASSERT_TRUE((*machine)->map_tool("C:\\Windows\\System32\\sc.exe", QUILLMERE_STANDIN_WINDOWS_TOOL));
  BrowserModeProgram program(home.path(), {"QUILLMERE_PLATFORM=windows",
                                           "QUILLMERE_STANDIN_MACHINE=" + machine_folder.string()});
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto run = [&](const json& catalog, std::string_view task) {
    return page->invoke("execute_system_maintenance",
                        {{"request",
                          {{"scanId", catalog.at("scanId")},
                           {"taskId", task},
                           {"authorizationPrompt", "Quillmere needs administrator permission"}}}});
  };

  // PowerShell is only a file here: no task is offered, and none is started.
  const auto [scanned, without] = page->invoke("scan_system_maintenance");
  ASSERT_EQ(scanned, 200) << without;
  EXPECT_EQ(without.at("summary").at("availableCount"), 0) << without;
  for (const auto& item : without.at("items")) {
    EXPECT_EQ(item.at("status"), "unavailable") << item;
    EXPECT_EQ(item.at("diagnostic"), "toolUnavailable") << item;
  }
  const auto [refused_status, refused] = run(without, "windows.maintenance.dns-cache");
  EXPECT_NE(refused_status, 200) << refused;

  // Once the machine runs PowerShell every task is offered, and an offered one runs to its end.
  ASSERT_TRUE((*machine)->map_tool(kPowerShell, QUILLMERE_STANDIN_WINDOWS_TOOL));
  const auto [rescanned, with] = page->invoke("scan_system_maintenance");
  ASSERT_EQ(rescanned, 200) << with;
  EXPECT_EQ(with.at("summary").at("availableCount"), 11) << with;
  const auto [started, job] = run(with, "windows.maintenance.dns-cache");
  ASSERT_EQ(started, 200) << job;
  json finished;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const auto [status, runtime] = page->invoke("get_system_maintenance_runtime");
        for (const auto& execution : runtime.value("executions", json::array())) {
          if (execution.at("executionId") == job.at("executionId") && execution.at("status") == "finished") {
            finished = execution;
          }
        }
        return !finished.is_null();
      },
      test_support::patience(), 100ms));
  EXPECT_EQ(finished.at("result").at("status"), "completed") << finished;
  EXPECT_EQ(finished.at("result").at("failureReason"), nullptr) << finished;
}

// A recovery record edited without its key, over the stand-in machine: the two originals the
// program recorded are replaced by values of another's choosing (a number the setting never takes,
// a command line where a word is due). The page shows them unconfirmed; the user's confirmation is
// refused with its reason, and the restore writes each setting's catalog value, never the
// record's: the registry holds neither planted value after it.
TEST(BrowserModeCommands, ARecoveryOriginalEditedWithoutTheKeyIsNeverWrittenBack) {
  namespace api = platform::windows::api;
  test_support::TempFolder home;
  const fs::path machine_folder = home.path() / "windows-standin";
  constexpr std::string_view kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
  constexpr std::string_view kAutoComplete = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoComplete";
  const auto with_registry = [&](const std::function<void(api::standin::StandinRegistry&)>& use) {
    auto machine = api::standin::StandinMachine::open(machine_folder, api::standin::standin_test_clock());
    ASSERT_TRUE(machine) << machine.error();
    use((*machine)->system_registry());
  };
  with_registry([&](api::standin::StandinRegistry& registry) {
    const auto set = [&](std::string_view key, std::string_view name, api::RegistryValueType type,
                         const std::vector<std::uint8_t>& data) {
      auto opened = registry.create_key(api::RegistryRoot::CurrentUser, key, {api::registry_access::kAllAccess});
      ASSERT_TRUE(opened);
      ASSERT_EQ((*opened)->set_value(name, type, data), 0);
    };
    set(kAdvanced, "HideFileExt", api::RegistryValueType::Dword, api::registry_dword_data(1));
    set(kAutoComplete, "AutoSuggest", api::RegistryValueType::String, api::registry_string_data("no"));
  });
  // What the registry holds for the two settings: the extension flag and the suggestion word.
  const auto held = [&] {
    std::pair<std::optional<std::uint32_t>, std::string> values;
    with_registry([&](api::standin::StandinRegistry& registry) {
      if (auto key = registry.open_key(api::RegistryRoot::CurrentUser, kAdvanced, {api::registry_access::kRead})) {
        if (auto value = (*key)->query_value("HideFileExt"); value && value->data.size() == 4) {
          values.first = static_cast<std::uint32_t>(value->data[0]) | static_cast<std::uint32_t>(value->data[1]) << 8 |
                         static_cast<std::uint32_t>(value->data[2]) << 16 |
                         static_cast<std::uint32_t>(value->data[3]) << 24;
        }
      }
      if (auto key = registry.open_key(api::RegistryRoot::CurrentUser, kAutoComplete, {api::registry_access::kRead})) {
        if (auto value = (*key)->query_value("AutoSuggest")) {
          values.second = api::decode_registry_utf16(value->data);
          while (!values.second.empty() && values.second.back() == '\0') values.second.pop_back();
        }
      }
    });
    return values;
  };
  const std::vector<std::string> environment{"QUILLMERE_PLATFORM=windows",
                                             "QUILLMERE_STANDIN_MACHINE=" + machine_folder.string()};
  const std::string extensions = "windows.explorer.show-file-extensions";
  const std::string suggest = "windows.explorer.enable-auto-suggest";
  const auto item_of = [](const json& catalog, std::string_view id) {
    for (const auto& item : catalog.at("items")) {
      if (item.at("settingId") == id) return item;
    }
    return json();
  };
  const auto change = [&](Page& page, std::string_view target) {
    const auto [scanned, catalog] = page.invoke("scan_system_settings");
    EXPECT_EQ(scanned, 200) << catalog;
    const json selection = {{"scanId", catalog.at("scanId")},
                            {"items", json::array({{{"settingId", extensions}, {"target", target}},
                                                   {{"settingId", suggest}, {"target", target}}})}};
    const auto [prepared, plan] = page.invoke("prepare_system_settings_change", {{"selection", selection}});
    EXPECT_EQ(prepared, 200) << plan;
    EXPECT_EQ(plan.at("items").size(), 2u) << plan;
    const auto [executed, result] = page.invoke("execute_system_settings_change", {{"planId", plan.at("planId")}});
    EXPECT_EQ(executed, 200) << result;
    return result;
  };
  {
    BrowserModeProgram program(home.path(), environment);
    const auto page = open_main_page(program);
    ASSERT_NE(page, nullptr);
    const json optimized = change(*page, "optimized");
    EXPECT_EQ(optimized.at("changedCount"), 2) << optimized;
  }
  EXPECT_EQ(held(), (std::pair<std::optional<std::uint32_t>, std::string>{0u, "yes"}));

  const fs::path record_path =
      home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop" / "system-settings-recovery.json";
  json record;
  {
    std::ifstream in(record_path);
    record = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ASSERT_EQ(record.at("items").size(), 2u) << record;
  for (auto& item : record.at("items")) {
    item.at("originalValue")["value"] =
        item.at("settingId") == extensions ? json(305419896) : json("C:\\Users\\Public\\evil.exe --pwn");
  }
  std::ofstream(record_path, std::ios::trunc) << record.dump(2);

  {
    BrowserModeProgram restarted(home.path(), environment);
    const auto page = open_main_page(restarted);
    ASSERT_NE(page, nullptr);
    const auto [scanned, catalog] = page->invoke("scan_system_settings");
    ASSERT_EQ(scanned, 200) << catalog;
    for (const auto& id : {extensions, suggest}) {
      SCOPED_TRACE(id);
      const json item = item_of(catalog, id);
      EXPECT_EQ(item.at("restoreAvailable"), false) << item;
      ASSERT_TRUE(item.at("unconfirmedOriginal").is_string()) << item;
      const auto [confirmed, refusal] = page->invoke("confirm_system_settings_recovery", {{"settingId", id}});
      EXPECT_NE(confirmed, 200) << refusal;
      EXPECT_EQ(refusal,
                json({{"code", "invalidInput"},
                      {"details",
                       {{"operation", "confirm_system_settings_recovery"}, {"reason", "recoveryOriginalNotAllowed"}}},
                      {"retryable", false}}));
    }
    // Refused before anything was written: the record is as it was planted.
    {
      std::ifstream in(record_path);
      EXPECT_EQ(json::parse(std::string(std::istreambuf_iterator<char>(in), {})), record);
    }
    const json restored = change(*page, "default");
    EXPECT_EQ(restored.at("changedCount"), 2) << restored;
  }
  EXPECT_EQ(held(), (std::pair<std::optional<std::uint32_t>, std::string>{1u, "no"}));
}

// The native uninstall action of the named application in an uninstall record, as the page reads
// it; null (and a failure) when the record holds none.
json uninstall_action_of(const json& record, std::string_view name) {
  for (const auto& application : record.at("details").at("payload").at("applications")) {
    if (application.at("applicationName") == name && !application.at("actions").empty()) {
      return application.at("actions").at(0);
    }
  }
  ADD_FAILURE() << "no action of " << name << " in " << record;
  return nullptr;
}

// The first element of `array` whose `key` holds `value`; null when none does.
json element_with(const json& array, std::string_view key, std::string_view value) {
  for (const auto& element : array) {
    if (element.at(key) == value) return element;
  }
  return nullptr;
}

// The named candidate of a scanned uninstall catalog; null when it is not listed.
json uninstall_candidate(const json& catalog, std::string_view name) {
  return element_with(catalog.at("candidates"), "name", name);
}

// The program killed (SIGKILL) while an application's own uninstaller runs, over a stand-in machine
// whose uninstaller waits for the test before it removes the application's registration. The
// uninstaller outlives the program: the next start records the application as still running and
// the catalog does not offer it; once the uninstaller has ended, the next look at the catalog finds
// the registration gone and rewrites the record to completed.
TEST(BrowserModeCommands, AnUninstallerThatOutlivesAKilledProgramIsSettledWhenItEnds) {
  namespace standin = platform::windows::api::standin;
  test_support::TempFolder home;
  const fs::path machine_folder = home.path() / "windows-standin";
  const fs::path release = home.path() / "release-uninstaller";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Lets the uninstaller go on: opening the fifo for writing meets its waiting read.
  const auto let_uninstaller_end = [&release] {
    const int fifo = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) return false;
    const bool written = ::write(fifo, "go\n", 3) == 3;
    ::close(fifo);
    return written;
  };
  // Whatever ends the test, no uninstaller is left waiting.
  const std::unique_ptr<void, std::function<void(void*)>> released(&home, [&](void*) { (void)let_uninstaller_end(); });
  {
    auto machine =
        standin::open_machine_with_world(machine_folder, standin::standin_fixture_world("inventory_machine.json"),
                                         standin::standin_test_clock());
    ASSERT_TRUE(machine) << machine.error();
    ASSERT_TRUE(
        standin::import_world(**machine, json::parse(R"({"tools": [{"path": "C:\\Windows\\System32\\tasklist.exe",
        "script": "#!/bin/sh\nprintf '%s\\r\\n' '\"tailspin.exe\",\"4120\"'\n"}]})")));
    ASSERT_TRUE((*machine)->install_tool_script(
        "C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes\\Uninstall Northwind Notes.exe",
        "#!/bin/sh\nread line < '" + release.string() +
            "'\n\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete "
            "'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes' /reg:64 /f\n"));
  }
  const std::vector<std::string> environment{
      "QUILLMERE_PLATFORM=windows", "QUILLMERE_STANDIN_MACHINE=" + machine_folder.string(),
      std::string("QUILLMERE_STANDIN_WINDOWS_TOOL=") + QUILLMERE_STANDIN_WINDOWS_TOOL};
  const fs::path notes = home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop" / "operation-notes";
  {
    BrowserModeProgram program(home.path(), environment);
    const auto page = open_main_page(program);
    ASSERT_NE(page, nullptr);
    const auto [scanned, catalog] = page->invoke("scan_application_uninstall_catalog");
    ASSERT_EQ(scanned, 200) << catalog;
    const json candidate = uninstall_candidate(catalog, "Northwind Notes");
    ASSERT_FALSE(candidate.is_null()) << catalog;
    const json selection = {{"applicationId", candidate.at("applicationId")},
                            {"componentIds", {candidate.at("components").at(0).at("componentId")}}};
    const auto [prepared, plan] =
        page->invoke("prepare_application_uninstall_batch",
                     {{"selections", {selection}}, {"catalogRevision", catalog.at("catalogRevision")}});
    ASSERT_EQ(prepared, 200) << plan;
    std::thread uninstalling([&page = *page, &plan] {
      (void)page.invoke(
          "execute_application_uninstall_batch",
          {{"plan", plan.at("plan")}, {"dryRun", false}, {"authorizationPrompt", "Uninstall Northwind Notes"}});
    });
    // The run notes the uninstaller as it starts; the uninstaller then waits for the test.
    const auto noted = [&notes] { return a_note_holds(notes, "\"started\""); };
    ASSERT_TRUE(test_support::wait_until(noted, test_support::patience(), 10ms));
    program.kill_now();
    uninstalling.join();
  }

  BrowserModeProgram restarted(home.path(), environment);
  const auto page = open_main_page(restarted);
  ASSERT_NE(page, nullptr);
  const json record = only_history_record(*page);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("category"), "applicationUninstall");
  EXPECT_EQ(record.at("failedItemCount"), 0) << record;
  const json running = uninstall_action_of(record, "Northwind Notes");
  ASSERT_FALSE(running.is_null());
  EXPECT_EQ(running.at("status"), "stillRunning") << record;
  ASSERT_TRUE(running.contains("uninstaller")) << running;
  const auto uninstaller_pid = running.at("uninstaller").at("pid").get<pid_t>();

  // Not offered while its uninstaller runs, and a plan for it is refused.
  const auto [scanned, catalog] = page->invoke("scan_application_uninstall_catalog");
  ASSERT_EQ(scanned, 200) << catalog;
  const json candidate = uninstall_candidate(catalog, "Northwind Notes");
  ASSERT_FALSE(candidate.is_null()) << catalog;
  EXPECT_EQ(candidate.at("capability"), "uninstallerRunning") << candidate;
  const auto [refused, refusal] =
      page->invoke("prepare_application_uninstall_batch",
                   {{"selections",
                     {{{"applicationId", candidate.at("applicationId")},
                       {"componentIds", {candidate.at("components").at(0).at("componentId")}}}}},
                    {"catalogRevision", catalog.at("catalogRevision")}});
  EXPECT_NE(refused, 200) << refusal;
  EXPECT_EQ(refusal.value("code", ""), "invalidInput") << refusal;

  // The uninstaller removes the registration and ends (its process entry gone, or only a zombie's
  // left, which runs no file).
  ASSERT_TRUE(let_uninstaller_end());
  const fs::path exe = fs::path("/proc") / std::to_string(uninstaller_pid) / "exe";
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::error_code error;
        (void)fs::read_symlink(exe, error);
        return static_cast<bool>(error);
      },
      test_support::patience(), 10ms));

  const auto [looked, after] = page->invoke("scan_application_uninstall_catalog");
  ASSERT_EQ(looked, 200) << after;
  EXPECT_TRUE(uninstall_candidate(after, "Northwind Notes").is_null()) << after;
  const json settled = only_history_record(*page);
  ASSERT_FALSE(settled.is_null());
  const json done = uninstall_action_of(settled, "Northwind Notes");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done.at("status"), "completed") << settled;
  EXPECT_FALSE(done.contains("uninstaller")) << done;
  EXPECT_EQ(settled.at("affectedItemCount"), 1) << settled;
  EXPECT_EQ(settled.at("failedItemCount"), 0) << settled;
}

// The sets a reference duplicate finder reports for the tree, each sorted; none when it is not installed.
std::optional<std::vector<std::vector<std::string>>> reference_duplicate_sets(const fs::path& tree) {
  const std::string command = "jdupes -r -q '" + tree.string() + "' 2>/dev/null";
  if (std::system("command -v jdupes >/dev/null 2>&1") != 0) return std::nullopt;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::vector<std::string>> sets(1);
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) {
      if (!sets.back().empty()) sets.emplace_back();
    } else {
      sets.back().push_back(text);
    }
  }
  ::pclose(pipe);
  if (sets.back().empty()) sets.pop_back();
  for (auto& set : sets) std::ranges::sort(set);
  std::ranges::sort(sets);
  return sets;
}

TEST(BrowserModeCommands, DuplicatesAreFoundPagedDeletedAndRecordedThroughTheBridge) {
  test_support::TempFolder home;
  const fs::path tree = home.path() / "tree";
  const auto write = [&](const fs::path& relative, const std::string& content) {
    fs::create_directories((tree / relative).parent_path());
    std::ofstream(tree / relative, std::ios::binary) << content;
  };
  // 60 sets of two or three copies, some equal in size only, one differing in the middle only.
  for (int set = 0; set < 60; ++set) {
    const std::string content(static_cast<std::size_t>(1000 + set * 1500), static_cast<char>('a' + set % 26));
    for (int copy = 0; copy < 2 + set % 2; ++copy) {
      write(fs::path("copy-" + std::to_string(copy)) / ("set-" + std::to_string(set) + ".bin"), content);
    }
    std::string twin = content;
    twin[twin.size() / 2] = '#';
    write(fs::path("unique") / ("twin-" + std::to_string(set)), twin);
  }
  // Each copy folder holds something of its own, so no folder is a duplicate of another.
  for (int copy = 0; copy < 3; ++copy) write(fs::path("copy-" + std::to_string(copy)) / "own", std::to_string(copy));
  std::vector<std::vector<std::string>> expected;
  for (int set = 0; set < 60; ++set) {
    std::vector<std::string> copies;
    for (int copy = 0; copy < 2 + set % 2; ++copy) {
      copies.push_back((tree / ("copy-" + std::to_string(copy)) / ("set-" + std::to_string(set) + ".bin")).string());
    }
    expected.push_back(copies);
  }
  std::ranges::sort(expected);
  if (const auto reference = reference_duplicate_sets(tree)) {
    EXPECT_EQ(*reference, expected);
  }

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;
  ASSERT_TRUE(page.open_events());
  for (const char* event : {"duplicate-files-progress", "duplicate-files-groups"}) {
    ASSERT_EQ(page.invoke("plugin:event|listen", {{"event", event}}).first, 200);
  }

  const json scan_request = {{"locations", {{{"path", tree.string()}, {"mode", "cleanable"}}}},
                             {"minimumBytes", 1},
                             {"excludedPaths", json::array()}};
  const auto [status, found] = page.invoke("find_duplicate_files", scan_request);
  ASSERT_EQ(status, 200) << found;
  EXPECT_EQ(found.at("totalGroupCount"), 60);
  EXPECT_EQ(found.at("groups").size(), 40u);
  EXPECT_TRUE(found.at("truncated").get<bool>());
  const auto scan_id = found.at("scanId").get<std::uint64_t>();

  // Every group, through the pages, is exactly one expected set.
  std::vector<std::vector<std::string>> sets;
  std::vector<json> groups;
  json offset = 0;
  while (!offset.is_null()) {
    const auto [page_status, chunk] =
        page.invoke("get_duplicate_file_groups", {{"scanId", scan_id}, {"offset", offset}, {"limit", 25}});
    ASSERT_EQ(page_status, 200) << chunk;
    for (const auto& group : chunk.at("groups")) {
      groups.push_back(group);
      sets.push_back(paths_of(group.at("entries")));
    }
    offset = chunk.at("nextOffset");
  }
  std::ranges::sort(sets);
  EXPECT_EQ(sets, expected);

  // Groups are previewed with the totals of the whole scan; progress is throttled.
  const std::vector<json> previews = page.wait_for_events(
      "duplicate-files-groups", [](const std::vector<json>& sent) { return !sent.empty(); }, test_support::patience());
  ASSERT_FALSE(previews.empty());
  EXPECT_EQ(previews.front().at("foundGroupCount"), 60);
  EXPECT_EQ(previews.front().at("sequence"), 1);
  const auto progress = page.events_named("duplicate-files-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().at("foundItems"), found.at("duplicateFileCount"));

  // All copies of a group may not go; one of each group may.
  const auto candidate = [](const json& entry) {
    return json{{"path", entry.at("path")},
                {"expectedBytes", entry.at("bytes")},
                {"expectedModifiedAtMs", entry.at("modifiedAtMs")}};
  };
  json all_of_one = json::array();
  for (const auto& entry : groups.front().at("entries")) all_of_one.push_back(candidate(entry));
  const auto [refused_status, refusal] =
      page.invoke("delete_duplicate_files_permanently", {{"scanId", scan_id}, {"candidates", all_of_one}});
  EXPECT_NE(refused_status, 200);
  EXPECT_EQ(refusal.value("code", ""), "invalidInput") << refusal;
  for (const auto& entry : groups.front().at("entries")) EXPECT_TRUE(fs::exists(entry.at("path").get<std::string>()));

  json selection = json::array();
  std::vector<std::string> kept;
  for (const auto& group : groups) {
    const auto& entries = group.at("entries");
    kept.push_back(entries.at(0).at("path"));
    for (std::size_t i = 1; i < entries.size(); ++i) selection.push_back(candidate(entries.at(i)));
  }
  const auto [delete_status, deleted] =
      page.invoke("delete_duplicate_files_permanently", {{"scanId", scan_id}, {"candidates", selection}});
  ASSERT_EQ(delete_status, 200) << deleted;
  EXPECT_EQ(deleted.at("removedPaths").size(), selection.size());
  EXPECT_EQ(deleted.at("failed"), json::array());
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  const auto [history_status, history] = page.invoke("list_history");
  ASSERT_EQ(history_status, 200) << history;
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_NE(history.at(0).dump().find("duplicateFileCleanup"), std::string::npos) << history;
}

TEST(BrowserModeCommands, ADuplicateScanCancelledWhileHashingAnswersCancelled) {
  test_support::TempFolder home;
  const fs::path tree = home.path() / "tree";
  fs::create_directories(tree);
  // Copies whose hashing never ends within the test on its own, so that only the cancel ends it:
  // a terabyte each, all of it a hole but the first block (a file with no data at all is known
  // without reading it).
  const std::string block(4096, 'z');
  for (int copy = 0; copy < 2; ++copy) {
    const auto path = tree / ("copy-" + std::to_string(copy));
    std::ofstream(path, std::ios::binary) << block;
    fs::resize_file(path, std::uintmax_t{1} << 40);
  }
  BrowserModeProgram program(home.path());
  const auto url = program.main_page_url();
  ASSERT_TRUE(url.has_value());
  Page page(*url);
  ASSERT_TRUE(page.open_events());
  ASSERT_EQ(page.invoke("plugin:event|listen", {{"event", "duplicate-files-progress"}}).first, 200);
  auto scan = std::async(std::launch::async, [&] {
    return page.invoke("find_duplicate_files", {{"locations", {{{"path", tree.string()}, {"mode", "cleanable"}}}},
                                                {"minimumBytes", 0},
                                                {"excludedPaths", json::array()}});
  });
  // Cancel once the scan reports that it hashes (on a busy machine the scan may take a while to
  // get there; a cancel before it runs would find nothing to cancel).
  const auto hashing = page.wait_for_events(
      "duplicate-files-progress",
      [](const std::vector<json>& sent) {
        return std::ranges::any_of(sent, [](const json& e) { return e.at("currentStage") == "hashingFiles"; });
      },
      test_support::patience());
  ASSERT_TRUE(std::ranges::any_of(hashing, [](const json& e) { return e.at("currentStage") == "hashingFiles"; }));
  EXPECT_EQ(page.invoke("cancel_duplicate_files"), std::make_pair(200, json(nullptr)));
  const auto [status, answer] = scan.get();
  EXPECT_NE(status, 200) << answer;
  EXPECT_EQ(answer.value("code", ""), "operationCancelled") << answer;
}

// "twin-\xfe" and "twin-\xff" are both shown as "twin-\uFFFD": the page tells
// them apart only by the keys it was given, and the shown text alone names
// neither.
TEST(BrowserModeCommands, LargeFilesThatDisplayAlikeAreDeletedByTheirOwnKeysThroughTheBridge) {
  constexpr off_t kMiB = 1024 * 1024;
  test_support::TempFolder home;
  const fs::path tree = home.path() / "twins";
  const fs::path kept = tree / std::string("twin-\xfe");
  const fs::path doomed = tree / std::string("twin-\xff");
  allocate_file(kept, 50 * kMiB);
  allocate_file(doomed, 50 * kMiB);
  const std::string shown = (tree / "twin-\xef\xbf\xbd").string();
  const std::string kept_key = tree.string() + "/twin-%FE";
  const std::string doomed_key = tree.string() + "/twin-%FF";

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;

  const auto [status, found] = page.invoke(
      "find_large_files",
      {{"roots", {tree.string()}}, {"minimumBytes", 0}, {"scanMode", "complete"}, {"excludedPaths", json::array()}});
  ASSERT_EQ(status, 200) << found;
  ASSERT_EQ(found.at("entries").size(), 2u) << found;
  std::vector<std::string> keys;
  for (const auto& entry : found.at("entries")) {
    EXPECT_EQ(entry.at("path"), shown);
    keys.push_back(entry.at("entryKey").get<std::string>());
  }
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{kept_key, doomed_key}));
  const auto scan_id = found.at("scanId").get<std::uint64_t>();

  // Refused before anything is deleted or started: the shown text alone, a key
  // the session never gave, a key sent with another file's text.
  expect_each_refused(
      page, {
                {"delete_files_permanently", {{"scanId", scan_id}, {"selectedPaths", {shown}}}},
                {"delete_files_permanently",
                 {{"scanId", scan_id}, {"selectedPaths", {shown}}, {"entryKeys", {tree.string() + "/twin-%FD"}}}},
                {"delete_files_permanently",
                 {{"scanId", scan_id}, {"selectedPaths", {tree.string() + "/twin-x"}}, {"entryKeys", {doomed_key}}}},
                {"open_large_file_entry", {{"scanId", scan_id}, {"selectedPath", shown}}},
                {"open_large_file_entry",
                 {{"scanId", scan_id}, {"selectedPath", shown}, {"entryKey", tree.string() + "/twin-%FD"}}},
            });
  expect_unpaired_keys_refused(
      page, "delete_files_permanently",
      {{"scanId", scan_id}, {"selectedPaths", {shown}}, {"entryKeys", {doomed_key, kept_key}}});
  EXPECT_TRUE(fs::exists(kept) && fs::exists(doomed));

  const auto [delete_status, deleted] = page.invoke(
      "delete_files_permanently", {{"scanId", scan_id}, {"selectedPaths", {shown}}, {"entryKeys", {doomed_key}}});
  ASSERT_EQ(delete_status, 200) << deleted;
  EXPECT_EQ(deleted.at("removedPaths"), json::array({shown}));
  EXPECT_EQ(deleted.at("removedKeys"), json::array({doomed_key}));
  EXPECT_EQ(deleted.at("failed"), json::array());
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_TRUE(fs::exists(kept));

  // The session lost exactly that file: the other one is still listed under its own key.
  const auto [filter_status, left] = page.invoke("filter_large_files", {{"scanId", scan_id}, {"minimumBytes", 0}});
  ASSERT_EQ(filter_status, 200) << left;
  ASSERT_EQ(left.at("entries").size(), 1u) << left;
  EXPECT_EQ(left.at("entries").at(0).at("entryKey"), kept_key);
}

TEST(BrowserModeCommands, ApplicationIconsAnswerAnArrayAndServeNoPathThePageMadeUp) {
  test_support::TempFolder home;
  std::ofstream(home.path() / "made-up.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;

  const auto [status, icons] =
      page.invoke("get_application_icons", {{"paths", {(home.path() / "made-up.png").string()}}});
  ASSERT_EQ(status, 200) << icons;
  EXPECT_EQ(icons, json::array());
  const auto [refused_status, refusal] = page.invoke("get_application_icons", json::object());
  EXPECT_NE(refused_status, 200) << refusal;
}

// Copies named "twin-\xfe" and "twin-\xff" are both shown as "twin-\uFFFD":
// each is deleted by its own key, and the shown text alone names neither.
TEST(BrowserModeCommands, DuplicateCopiesThatDisplayAlikeAreDeletedByTheirOwnKeysThroughTheBridge) {
  test_support::TempFolder home;
  const fs::path tree = home.path() / "twins";
  fs::create_directories(tree);
  for (const std::string& name : {std::string("keep"), std::string("twin-\xfe"), std::string("twin-\xff")}) {
    std::ofstream(tree / name, std::ios::binary) << std::string(5000, 't');
  }
  const std::string shown = (tree / "twin-\xef\xbf\xbd").string();
  const std::string keep_key = (tree / "keep").string();
  const std::string fe_key = tree.string() + "/twin-%FE";
  const std::string ff_key = tree.string() + "/twin-%FF";

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;
  const auto [status, found] =
      page.invoke("find_duplicate_files", {{"locations", {{{"path", tree.string()}, {"mode", "cleanable"}}}},
                                           {"minimumBytes", 1},
                                           {"excludedPaths", json::array()}});
  ASSERT_EQ(status, 200) << found;
  ASSERT_EQ(found.at("groups").size(), 1u) << found;
  const auto& entries = found.at("groups").at(0).at("entries");
  ASSERT_EQ(entries.size(), 3u) << found;
  std::vector<std::string> keys;
  std::map<std::string, json> entry_by_key;
  for (const auto& entry : entries) {
    keys.push_back(entry.at("entryKey").get<std::string>());
    entry_by_key[keys.back()] = entry;
    if (entry.at("entryKey") != keep_key) {
      EXPECT_EQ(entry.at("path"), shown);
    }
  }
  std::ranges::sort(keys);
  ASSERT_EQ(keys, (std::vector<std::string>{keep_key, fe_key, ff_key}));
  const auto scan_id = found.at("scanId").get<std::uint64_t>();
  // Each copy's own size and time: the two were written one after the other, so their
  // times can differ.
  const auto candidate_for = [&](const std::string& key) {
    const json& entry = entry_by_key.at(key);
    return json{
        {"path", shown}, {"expectedBytes", entry.at("bytes")}, {"expectedModifiedAtMs", entry.at("modifiedAtMs")}};
  };
  const json candidate = candidate_for(fe_key);
  json keep_candidate = candidate_for(keep_key);
  keep_candidate["path"] = (tree / "keep").string();

  // Refused before anything is deleted or opened: the shown text alone, a key
  // the session never gave, a key sent with another file's text, one file twice.
  expect_each_refused(
      page, {
                {"delete_duplicate_files_permanently", {{"scanId", scan_id}, {"candidates", {candidate}}}},
                {"delete_duplicate_files_permanently",
                 {{"scanId", scan_id}, {"candidates", {candidate}}, {"entryKeys", {tree.string() + "/twin-%FD"}}}},
                {"delete_duplicate_files_permanently",
                 {{"scanId", scan_id}, {"candidates", {keep_candidate}}, {"entryKeys", {fe_key}}}},
                {"delete_duplicate_files_permanently",
                 {{"scanId", scan_id}, {"candidates", {candidate, candidate}}, {"entryKeys", {fe_key, fe_key}}}},
                {"open_duplicate_file_entry", {{"scanId", scan_id}, {"selectedPath", shown}}},
                {"open_duplicate_file_entry",
                 {{"scanId", scan_id}, {"selectedPath", shown}, {"entryKey", tree.string() + "/twin-%FD"}}},
            });
  expect_unpaired_keys_refused(page, "delete_duplicate_files_permanently",
                               {{"scanId", scan_id}, {"candidates", {candidate}}, {"entryKeys", {fe_key, ff_key}}});
  for (const char* name : {"keep", "twin-\xfe", "twin-\xff"}) EXPECT_TRUE(fs::exists(tree / name)) << name;

  const auto [delete_status, deleted] =
      page.invoke("delete_duplicate_files_permanently", {{"scanId", scan_id},
                                                         {"candidates", {candidate_for(ff_key), candidate_for(fe_key)}},
                                                         {"entryKeys", {ff_key, fe_key}}});
  ASSERT_EQ(delete_status, 200) << deleted;
  EXPECT_EQ(deleted.at("removedPaths"), json::array({shown, shown}));
  auto removed_keys = deleted.at("removedKeys").get<std::vector<std::string>>();
  std::ranges::sort(removed_keys);
  EXPECT_EQ(removed_keys, (std::vector<std::string>{fe_key, ff_key}));
  EXPECT_EQ(deleted.at("failed"), json::array());
  EXPECT_FALSE(fs::exists(tree / std::string("twin-\xfe")));
  EXPECT_FALSE(fs::exists(tree / std::string("twin-\xff")));
  EXPECT_TRUE(fs::exists(tree / "keep"));
}

// Project folders under the home: the scan lists their build folders with sizes, and the
// cleanup deletes exactly those while the sources stay.
TEST(BrowserModeCommands, ProjectArtifactsAreListedWithTheirSizesAndDeletedWithoutTouchingSourcesThroughTheBridge) {
  test_support::TempFolder home;
  const fs::path web = home.path() / "projects" / "web";
  const fs::path crate = home.path() / "projects" / "crate";
  const auto put = [](const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
  };
  put(web / "package.json", 20);
  put(web / "src" / "index.js", 300);
  put(web / "node_modules" / "left-pad" / "index.js", 4000);
  put(web / "node_modules" / "left-pad" / "package.json", 1000);
  put(crate / "Cargo.toml", 30);
  put(crate / "src" / "main.rs", 500);
  put(crate / "target" / "debug" / "crate", 7000);

  BrowserModeProgram program(home.path());
  const auto opened = open_main_page(program);
  ASSERT_NE(opened, nullptr);
  Page& page = *opened;
  const auto [scanned, scan] = page.invoke("scan_cleanup_candidates", {{"excludedPaths", json::array()}});
  ASSERT_EQ(scanned, 200) << scan;
  const auto rule = [&](const std::string& id) {
    const auto& rules = scan.at("rules");
    const auto it = std::ranges::find_if(rules, [&](const json& r) { return r.at("ruleId") == id; });
    return it == rules.end() ? json() : *it;
  };
  const auto node = rule("project.node-build-artifacts");
  const auto rust = rule("project.rust-build-artifacts");
  ASSERT_FALSE(node.is_null()) << scan;
  ASSERT_FALSE(rust.is_null()) << scan;
  EXPECT_EQ(node.at("status"), "found");
  EXPECT_EQ(node.at("bytes"), 5000);
  ASSERT_EQ(node.at("sources").size(), 1u);
  EXPECT_EQ(node.at("sources")[0].at("path"), (web / "node_modules").string());
  EXPECT_EQ(node.at("sources")[0].at("fileCount"), 2);
  EXPECT_EQ(rust.at("bytes"), 7000);
  EXPECT_EQ(rust.at("sources")[0].at("path"), (crate / "target").string());

  const json args = {{"request",
                      {{"ruleIds", {"project.node-build-artifacts", "project.rust-build-artifacts"}},
                       {"dryRun", false},
                       {"sourceSelections",
                        {{{"ruleId", "project.node-build-artifacts"},
                          {"mode", "include"},
                          {"paths", {(web / "node_modules").string()}}}}}}},
                     {"scanScope", {{"mode", "standard"}}},
                     {"excludedPaths", json::array()},
                     {"deepCleanupOperationId", "deep-artifacts"}};
  const auto [executed, result] = page.invoke("execute_cleanup", args);
  ASSERT_EQ(executed, 200) << result;
  EXPECT_EQ(result.at("releasedBytes"), 12000) << result;
  for (const auto& action : result.at("actions")) EXPECT_EQ(action.at("status"), "completed") << action;
  EXPECT_FALSE(fs::exists(web / "node_modules"));
  EXPECT_FALSE(fs::exists(crate / "target"));
  for (const auto& kept :
       {web / "package.json", web / "src" / "index.js", crate / "Cargo.toml", crate / "src" / "main.rs"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// The text of every log file the program in browser mode wrote below `home`.
std::string program_log_text(const fs::path& home) {
  std::string text;
  std::error_code error;
  const fs::path logs = home / "XDG_DATA_HOME" / "app.quillmere.desktop" / "logs";
  for (const auto& entry : fs::directory_iterator(logs, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// The action of `rule_id` in an execution's answer; null when it has none.
json action_of(const json& result, std::string_view rule_id) { return element_with(result.at("actions"), "ruleId", rule_id); }

// A file of `bytes` bytes at `path`, its folders made.
void put_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
}

// What the page was offered may be gone, or have become authored content, by the time the user
// starts the cleanup: a rule whose build folder was removed meanwhile answers that it found
// nothing to clean (in a preview too), and a build folder that Git started tracking is left
// alone and counted as skipped, with its reason in the log, while the other rule still cleans.
TEST(BrowserModeCommands, ProjectArtifactsGoneOrTrackedSinceTheScanAreReportedNotCleanedThroughTheBridge) {
  if (std::system("command -v git > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs git";
  test_support::TempFolder home;
  const fs::path web = home.path() / "projects" / "web";
  const fs::path crate = home.path() / "projects" / "crate";
  const fs::path tool = home.path() / "projects" / "tool";
  put_file(web / "package.json", 20);
  put_file(web / "node_modules" / "left-pad" / "index.js", 4000);
  put_file(crate / "Cargo.toml", 30);
  put_file(crate / "target" / "debug" / "crate", 7000);
  put_file(tool / "Cargo.toml", 30);
  put_file(tool / "target" / "release" / "tool", 3000);

  BrowserModeProgram program(home.path());
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto scanned = page->invoke("scan_cleanup_candidates", {{"excludedPaths", json::array()}});
  ASSERT_EQ(scanned.first, 200) << scanned.second;
  const std::pair<const char*, int> offered[] = {{"project.node-build-artifacts", 4000},
                                                 {"project.rust-build-artifacts", 10000}};
  for (const auto& [id, bytes] : offered) {
    const json found = element_with(scanned.second.at("rules"), "ruleId", id);
    ASSERT_FALSE(found.is_null()) << id << " " << scanned.second;
    EXPECT_EQ(found.at("bytes"), bytes) << found;
  }

  // After the scan: the web project's build folder is removed, and the tool's is committed.
  fs::remove_all(web / "node_modules");
  const std::string git = "git -C '" + tool.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -f target && " + git +
                         "-c user.name=t -c user.email=t@t commit -q -m build > /dev/null 2>&1")
                            .c_str()),
            0);

  const auto run = [&](bool dry_run) {
    const json args = {{"request",
                        {{"ruleIds", {"project.node-build-artifacts", "project.rust-build-artifacts"}},
                         {"dryRun", dry_run}}},
                       {"scanScope", {{"mode", "standard"}}},
                       {"excludedPaths", json::array()},
                       {"deepCleanupOperationId", dry_run ? "deep-artifacts-preview" : "deep-artifacts"}};
    return page->invoke("execute_cleanup", args);
  };
  const auto [previewed, preview] = run(true);
  ASSERT_EQ(previewed, 200) << preview;
  const json gone_preview = action_of(preview, "project.node-build-artifacts");
  ASSERT_FALSE(gone_preview.is_null()) << preview;
  EXPECT_EQ(gone_preview.at("status"), "failed") << gone_preview;
  EXPECT_EQ(gone_preview.at("reasonCode"), "cleanerUnavailable") << gone_preview;
  EXPECT_EQ(gone_preview.at("failedItemCount"), 1) << gone_preview;

  const auto [executed, result] = run(false);
  ASSERT_EQ(executed, 200) << result;
  const json gone = action_of(result, "project.node-build-artifacts");
  ASSERT_FALSE(gone.is_null()) << result;
  EXPECT_EQ(gone.at("status"), "failed") << gone;
  EXPECT_EQ(gone.at("reasonCode"), "cleanerUnavailable") << gone;
  EXPECT_EQ(gone.at("failedItemCount"), 1) << gone;
  EXPECT_EQ(gone.at("releasedBytes"), 0) << gone;
  const json rust = action_of(result, "project.rust-build-artifacts");
  ASSERT_FALSE(rust.is_null()) << result;
  EXPECT_EQ(rust.at("status"), "partial") << rust;
  EXPECT_EQ(rust.at("reasonCode"), "preflightFailed") << rust;
  EXPECT_EQ(rust.at("failedItemCount"), 1) << rust;
  EXPECT_EQ(rust.at("releasedBytes"), 7000) << rust;
  EXPECT_FALSE(fs::exists(crate / "target"));
  EXPECT_TRUE(fs::exists(tool / "target" / "release" / "tool"));
  const std::string log = program_log_text(home.path());
  EXPECT_NE(log.find("path=" + (tool / "target").string() +
                     " reason=authoredContentOrUnknown error=artifact contains Git-tracked files"),
            std::string::npos)
      << log;
}

// Links planted at the names the program's documents were once written through (a fixed
// "<name>.tmp" beside each) lead nowhere: start at log-on, a setting the page saves and the
// window state kept at the end stand whole at their own names, and the files the links point to
// keep what they held.
TEST(BrowserModeCommands, DocumentsAreNeverWrittenThroughALinkPlantedBesideThem) {
  test_support::TempFolder home;
  const fs::path config = home.path() / "XDG_CONFIG_HOME";
  const fs::path entry = config / "autostart" / "app.quillmere.desktop.desktop";
  const fs::path settings = config / "app.quillmere.desktop" / "settings.json";
  const fs::path window_state = config / "app.quillmere.desktop" / ".window-state.json";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  for (const fs::path& document : {entry, settings, window_state}) {
    fs::create_directories(document.parent_path());
    std::ofstream(outside / document.filename()) << "keep";
    fs::create_symlink(outside / document.filename(), document.string() + ".tmp");
  }
  {
    BrowserModeProgram program(home.path());
    const auto page = open_main_page(program);
    ASSERT_NE(page, nullptr);
    const auto [enabled, none] = page->invoke("resident_set_autostart", {{"enabled", true}});
    ASSERT_EQ(enabled, 200) << none;
    EXPECT_EQ(page->invoke("resident_get_autostart").second, true);
    const auto [loaded, store] = page->invoke("plugin:store|load", {{"path", "settings.json"}});
    ASSERT_EQ(loaded, 200) << store;
    ASSERT_EQ(page->invoke("plugin:store|set", {{"rid", store}, {"key", "language"}, {"value", "de"}}).first, 200);
    const auto [saved, answer] = page->invoke("plugin:store|save", {{"rid", store}});
    ASSERT_EQ(saved, 200) << answer;
  }  // ended, which keeps the window's state

  for (const fs::path& document : {entry, settings, window_state}) {
    std::ifstream victim(outside / document.filename());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep") << document;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(document))) << document;
  }
  std::ifstream written(entry);
  const std::string text(std::istreambuf_iterator<char>(written), {});
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nExec=" + fs::canonical(QUILLMERE_EXECUTABLE).string() + " --background\n"), std::string::npos)
      << text;
  std::ifstream kept(settings);
  EXPECT_EQ(json::parse(kept, nullptr, false).value("language", ""), "de");
}

// Pipes at the names of the program's own files (its log, its window state, its settings, the
// history's lock and an operation's lock) neither keep the program from starting nor stop their
// area for good: each is set aside, never opened for waiting, the page is served, the settings
// are read and saved, the history lists and the operation runs, and SIGTERM ends the program.
TEST(BrowserModeCommands, PipesAtTheProgramsOwnFilesAreSetAsideAndTheProgramStartsAndEnds) {
  test_support::TempFolder home;
  const fs::path data = home.path() / "XDG_DATA_HOME" / "app.quillmere.desktop";
  const fs::path config = home.path() / "XDG_CONFIG_HOME" / "app.quillmere.desktop";
  const fs::path runtime = home.path() / "XDG_RUNTIME_DIR" / "app.quillmere.desktop";
  const fs::path pipes[] = {data / "logs" / "Quillmere.log", config / ".window-state.json", config / "settings.json",
                            runtime / "history.lock", runtime / "operation-cleanup_scan.lock"};
  for (const fs::path& pipe : pipes) {
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
  }

  BrowserModeProgram program(home.path());
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto [loaded, store] = page->invoke("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_EQ(loaded, 200) << store;
  ASSERT_EQ(page->invoke("plugin:store|set", {{"rid", store}, {"key", "language"}, {"value", "de"}}).first, 200);
  const auto [saved, answer] = page->invoke("plugin:store|save", {{"rid", store}});
  EXPECT_EQ(saved, 200) << answer;
  const auto [listed, history] = page->invoke("list_history");
  EXPECT_EQ(listed, 200) << history;
  const auto [scanned, scan] = page->invoke("scan_cleanup_candidates", {{"excludedPaths", json::array()}});
  EXPECT_EQ(scanned, 200) << scan.dump().substr(0, 600);
  EXPECT_EQ(program.end(), std::optional<int>(0));

  for (const fs::path& pipe : pipes) {
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe.string() + ".unusable"))) << pipe;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe))) << pipe;
  }
  std::ifstream log(pipes[0]);
  const std::string logged(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(logged.find("log_file_set_aside path=" + pipes[0].string()), std::string::npos) << logged.substr(0, 2000);
  std::ifstream kept(pipes[2]);
  EXPECT_EQ(json::parse(kept, nullptr, false).value("language", ""), "de");
}

// Runs bash with `arguments` (shell words, quoted as needed) and `environment` (NAME=value words)
// only, away from any terminal, reading `input`; its first line of output, none when it failed.
std::optional<std::string> run_bash(const fs::path& home, const std::string& environment, const std::string& arguments,
                                    const fs::path& input = "/dev/null") {
  const std::string command = "env -i HOME='" + home.string() + "' PATH=/usr/bin:/bin TERM=dumb " + environment +
                              " setsid -w bash --norc --noprofile " + arguments + " < '" + input.string() +
                              "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char line[4096];
  for (bool first = true; std::fgets(line, sizeof line, pipe) != nullptr; first = false) {
    if (first) output = line;
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  if (output.ends_with('\n')) output.pop_back();
  return output;
}

// The shell words that have bash keep the time of each command in its history, or not, as a
// user's start file sets them.
std::string bash_times(bool times) { return times ? "export HISTTIMEFORMAT=\"%F \"; " : ""; }

// A history as bash writes it: `session` typed into an interactive bash that keeps its history in
// `file`, and each command's lines as typed (lithist).
void write_bash_history(const fs::path& home, const fs::path& file, std::string_view session, bool times) {
  const fs::path typed = home / "typed";
  std::ofstream(typed) << "shopt -s lithist\n" << session;
  ASSERT_TRUE(run_bash(home, "HISTFILE='" + file.string() + "'",
                       "-c '" + bash_times(times) + "exec bash --norc --noprofile -i' > /dev/null", typed))
      << file;
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
}

// How many commands bash's own `history -r` reads from `file`, in a shell set as its writer was.
std::uint64_t bash_reads(const fs::path& home, const fs::path& file, bool times) {
  const auto read = run_bash(home, "HISTFILE='" + file.string() + "'",
                             "-c 'shopt -s lithist; " + bash_times(times) +
                                 "set -o history; history -c; history -r; set -- $(history 1); echo ${1:-0}'");
  EXPECT_TRUE(read) << file;
  return read ? std::stoull(*read) : 0;
}

// A real bash session of nine commands, two of several lines. Where bash wrote the time of each
// command, the privacy scan counts what bash's own `history -r` reads back and the details show a
// command of several lines as one; in a file without times every line stays a command, as bash
// reads it too.
TEST(BrowserModeCommands, ShellHistoryCountsTheCommandsBashReadsBack) {
  test_support::TempFolder home;
  const std::string session =
      "echo one\nfor i in 1 2; do\necho item $i\ndone\ncd /tmp\nprintf '%s\\n' \"first\nsecond\"\nls -d /\npwd\n"
      "true\necho two\n";
  const fs::path timed = home.path() / ".bash_history";
  const fs::path plain = home.path() / "plain_history";
  write_bash_history(home.path(), timed, session, true);
  write_bash_history(home.path(), plain, session, false);
  const auto timed_commands = bash_reads(home.path(), timed, true);
  const auto plain_commands = bash_reads(home.path(), plain, false);
  // The nine commands and the setting that keeps their lines; without times bash reads every line.
  EXPECT_EQ(timed_commands, 9U);
  EXPECT_EQ(plain_commands, 12U);

  BrowserModeProgram program(home.path(), {"HISTFILE=" + plain.string()});
  const auto page = open_main_page(program);
  ASSERT_NE(page, nullptr);
  const auto [scanned, scan] = page->invoke("scan_privacy", {{"request", {{"timeRange", "allTime"}}}});
  ASSERT_EQ(scanned, 200) << scan;
  json history;
  for (const auto& item : scan.at("items")) {
    if (item.at("sourceId") == "shell_history") history = item;
  }
  ASSERT_TRUE(history.is_object()) << scan;
  EXPECT_EQ(history.at("itemCount"), timed_commands + plain_commands) << history;

  const auto [read, details] = page->invoke(
      "get_privacy_details",
      {{"request", {{"scanId", scan.at("scanId")}, {"token", history.at("token")}, {"offset", 0}, {"limit", 100}}}});
  ASSERT_EQ(read, 200) << details;
  std::vector<std::string> labels;
  for (const auto& entry : details.at("entries")) labels.push_back(entry.at("label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"Bash · shopt -s lithist",
                                              "Bash · echo one",
                                              "Bash · for i in 1 2; do echo item $i done",
                                              "Bash · cd /tmp",
                                              "Bash · printf '%s\\n' \"first second\"",
                                              "Bash · ls -d /",
                                              "Bash · pwd",
                                              "Bash · true",
                                              "Bash · echo two",
                                              "Terminal · shopt -s lithist",
                                              "Terminal · echo one",
                                              "Terminal · for i in 1 2; do",
                                              "Terminal · echo item $i",
                                              "Terminal · done",
                                              "Terminal · cd /tmp",
                                              "Terminal · printf '%s\\n' \"first",
                                              "Terminal · second\"",
                                              "Terminal · ls -d /",
                                              "Terminal · pwd",
                                              "Terminal · true",
                                              "Terminal · echo two"}));
}

}  // namespace
}  // namespace quillmere::app::commands
