// Plays the Windows programs system maintenance and the stand-in uninstallers
// run on the stand-in machine (QUILLMERE_STANDIN_MACHINE):
//
//   reg delete <root>\<key> /f         removes a registry key with everything below it
//
//   sc.exe query <name>                 the service's state from the machine's service table;
//                                       exit 1060 for an unknown service
//   powershell.exe ... -Command <text>  the Explorer cache one-liner and the Explorer query
//   powershell.exe ... -EncodedCommand  a maintenance recipe: the recipe's statements are carried
//                                       out on the machine (services started and stopped, native
//                                       tools run through the machine's tool map), and the steps
//                                       and phases go to the recipe's progress channel as the
//                                       real script sends them
//
// The native tools themselves (dism, sfc, ipconfig ...) are the world's tool scripts, so a test
// decides whether a tool succeeds, fails, asks for a restart (exit 3010), prints progress or hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_icon/png_data_url.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/path/windows_path.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace api = quillmere::platform::windows::api;
using Json = nlohmann::ordered_json;

std::unique_ptr<api::standin::StandinMachine> open_machine() {
  const char* folder = std::getenv(std::string(api::standin::kMachineFolderVariable).c_str());
  if (folder == nullptr) return nullptr;
  // A tool the tests start: the machine's key times stand on a test's clock.
  auto machine = api::standin::StandinMachine::open(folder, quillmere::platform::host::testing::ClockForTests{}.clock());
  return machine ? std::move(*machine) : nullptr;
}

struct ServiceState {
  bool running = false;
  std::uint32_t start = 3;
};

std::optional<ServiceState> read_service(api::standin::StandinMachine& machine, const std::string& name) {
  auto manager = machine.extensions().services().open_manager(api::service_access::kManagerConnect);
  if (!manager) return std::nullopt;
  auto service = (*manager)->open_service(name, api::service_access::kQueryStatus | api::service_access::kQueryConfig);
  if (!service) return std::nullopt;
  const auto status = (*service)->query_status();
  const auto config = (*service)->query_config();
  if (!status || !config) return std::nullopt;
  return ServiceState{status->current_state == api::service_state::kRunning, config->start_type};
}

int play_sc(const std::vector<std::string>& args) {
  auto machine = open_machine();
  if (!machine || args.size() != 2 || args[0] != "query") return 87;
  const auto service = read_service(*machine, args[1]);
  if (!service) {
    std::cout << "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                 "The specified service does not exist as an installed service.\r\n";
    return 1060;
  }
  std::cout << "\r\nSERVICE_NAME: " << args[1] << "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
            << "        STATE              : " << (service->running ? "4  RUNNING" : "1  STOPPED") << "\r\n";
  return 0;
}

// --- The recipe ------------------------------------------------------------------------

struct Statement {
  enum class Kind { native, service, step, assign, when_file, try_finally } kind = Kind::step;
  std::vector<std::string> words;  // the single-quoted words of the line, in order
  std::string variable;
  std::vector<std::string> arguments;
  std::vector<Statement> body;
  std::vector<Statement> finally_body;
};

std::vector<std::string> quoted_words(const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t at = line.find('\''); at != std::string::npos; at = line.find('\'', at)) {
    std::string word;
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\'' && at + 1 < line.size() && line[at + 1] == '\'') {
        word.push_back('\'');
        ++at;
      } else if (line[at] == '\'') {
        break;
      } else {
        word.push_back(line[at]);
      }
    }
    ++at;
    words.push_back(std::move(word));
  }
  return words;
}

std::string trimmed(const std::string& line) {
  const auto begin = line.find_first_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// Reads statements up to a closing brace line (or the end); `closing` receives that line.
std::vector<Statement> parse_block(const std::vector<std::string>& lines, std::size_t& at, std::string* closing) {
  std::vector<Statement> out;
  while (at < lines.size()) {
    const std::string line = trimmed(lines[at++]);
    if (line.empty() || line.starts_with("#") || line.starts_with("param(")) continue;
    if (line.starts_with("}")) {
      if (closing != nullptr) *closing = line;
      return out;
    }
    Statement statement;
    if (line.starts_with("Invoke-QuillNative")) {
      statement.kind = Statement::Kind::native;
      const auto open = line.find("@(");
      const auto close = line.find(')', open);
      const std::string head = line.substr(0, open);
      statement.words = quoted_words(head);
      for (const auto& argument : quoted_words(line.substr(open, close - open)))
        statement.arguments.push_back(argument);
      if (line.find("$windowsDirectory.Substring(0, 2)") != std::string::npos)
        statement.arguments.insert(statement.arguments.begin(), "$drive");
      for (const auto& tail : quoted_words(line.substr(close))) statement.words.push_back(tail);
      if (head.find("$lodctrWow") != std::string::npos) statement.variable = "lodctrWow";
    } else if (line.starts_with("Invoke-QuillService")) {
      statement.kind = Statement::Kind::service;
      statement.words = quoted_words(line);
    } else if (line.starts_with("Invoke-QuillStep")) {
      statement.kind = Statement::Kind::step;
      statement.words = quoted_words(line);
      std::string end;
      statement.body = parse_block(lines, at, &end);
      for (const auto& stage : quoted_words(end)) statement.words.push_back(stage);
    } else if (line.starts_with("$") && line.find(" = Join-Path $windowsDirectory ") != std::string::npos) {
      statement.kind = Statement::Kind::assign;
      statement.variable = line.substr(1, line.find(' ') - 1);
      statement.words = quoted_words(line);
    } else if (line.starts_with("if (Test-Path -LiteralPath $")) {
      statement.kind = Statement::Kind::when_file;
      statement.variable = line.substr(28, line.find(' ', 28) - 28);
      statement.body = parse_block(lines, at, nullptr);
    } else if (line == "try {") {
      statement.kind = Statement::Kind::try_finally;
      std::string end;
      statement.body = parse_block(lines, at, &end);
      if (end.starts_with("} finally {")) statement.finally_body = parse_block(lines, at, nullptr);
    } else {
      continue;  // a statement inside a step's own body: the stand-in does the step's work itself
    }
    out.push_back(std::move(statement));
  }
  return out;
}

class Recipe {
 public:
  Recipe(api::standin::StandinMachine& machine, std::string windows_directory)
      : machine_(machine), windows_(std::move(windows_directory)) {}

  void connect(std::uint16_t port, const std::string& token) {
    if (port == 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    channel_ = fd;
    send_line(token);
  }

  int run(const std::vector<Statement>& body) {
    const bool failed = !run_block(body);
    for (auto& record : records_) {
      update_service_state(record);
      send_record(record);
    }
    if (channel_ >= 0) {
      // The reader trusts a connection only while the recipe host still holds it, so the host
      // half-closes and keeps its end until the reader has read everything and closed (or 5 s pass).
      ::shutdown(channel_, SHUT_WR);
      const timeval timeout{5, 0};
      (void)::setsockopt(channel_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char drained = 0;
      while (::recv(channel_, &drained, 1, 0) > 0) {
      }
      ::close(channel_);
    }
    if (failed) return 1;
    return restart_required_ ? 3010 : 0;
  }

 private:
  void send_line(const std::string& line) {
    if (channel_ < 0) return;
    const std::string bytes = line + "\r\n";
    if (::send(channel_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ::close(channel_);
      channel_ = -1;
    }
  }
  void send_record(const Json& record) { send_line(record.dump()); }

  std::string windows_path(const std::string& relative) const {
    return quillmere::platform::windows::path::WindowsPath(windows_).join(relative).text();
  }

  void update_service_state(Json& record) {
    if (!service_steps_.contains(record["index"].get<int>())) return;
    const auto service = read_service(machine_, record["component"].get<std::string>());
    record["after"] = service ? Json(service->running ? "Running" : "Stopped") : Json(nullptr);
    record["stateQueryFailed"] = !service;
  }

  Json& open_step(const std::string& component, const std::string& action, const std::string& stage) {
    records_.push_back(Json{{"index", records_.size() + 1},
                            {"component", component},
                            {"action", action},
                            {"stage", stage},
                            {"result", "Started"},
                            {"before", nullptr},
                            {"after", nullptr},
                            {"startup", nullptr},
                            {"stateQueryFailed", false},
                            {"nativeError", nullptr},
                            {"hresult", nullptr},
                            {"rootHresult", nullptr},
                            {"errorCategory", nullptr},
                            {"exitCode", nullptr},
                            {"outputBytes", 0},
                            {"outputDetail", nullptr},
                            {"elapsedMs", 0}});
    send_record(records_.back());
    return records_.back();
  }

  bool close_step(std::size_t position, bool ok, std::optional<int> native_error, const std::string& message) {
    Json& record = records_[position];
    if (ok) {
      record["result"] = "Succeeded";
      record["outputDetail"] = nullptr;
    } else if (record["result"] != "Failed") {
      record["result"] = "Failed";
      const std::string detail = record["outputDetail"].is_string() ? record["outputDetail"].get<std::string>() : "";
      record["outputDetail"] = detail + message;
      record["errorCategory"] = native_error == 5 ? 18 : 0;
      record["hresult"] = native_error ? -2147024896 - 0 + *native_error : -2146233088;
      record["rootHresult"] = record["hresult"];
      if (native_error) record["nativeError"] = *native_error;
    }
    update_service_state(record);
    send_record(record);
    return ok;
  }

  bool run_block(const std::vector<Statement>& block) {
    for (const Statement& statement : block) {
      if (!run_statement(statement)) return false;
    }
    return true;
  }

  bool run_statement(const Statement& statement) {
    switch (statement.kind) {
      case Statement::Kind::assign:
        variables_[statement.variable] = windows_path(statement.words.at(0));
        return true;
      case Statement::Kind::when_file: {
        const auto host = machine_.to_host(variables_[statement.variable]);
        return !(host && fs::is_regular_file(*host)) || run_block(statement.body);
      }
      case Statement::Kind::try_finally: {
        const bool ok = run_block(statement.body);
        const bool cleaned = run_block(statement.finally_body);
        return ok && cleaned;
      }
      case Statement::Kind::service:
        return run_service(statement.words.at(0), statement.words.size() > 1 ? statement.words[1] : "RestartOrStart");
      case Statement::Kind::native:
        return run_native(statement);
      case Statement::Kind::step:
        return run_step(statement);
    }
    return false;
  }

  bool run_service(const std::string& name, std::string action) {
    service_steps_.insert(static_cast<int>(records_.size() + 1));
    Json& record = open_step(name, "Query", "Execute");
    const std::size_t position = records_.size() - 1;
    const auto service = read_service(machine_, name);
    if (!service) return close_step(position, false, 1060, "Cannot find any service with service name '" + name + "'.");
    static const char* const kStartTypes[] = {"Boot", "System", "Automatic", "Manual", "Disabled"};
    record["before"] = service->running ? "Running" : "Stopped";
    if (service->start <= 4) record["startup"] = kStartTypes[service->start];
    if (action == "RestartOrStart") action = service->running ? "Restart" : "Start";
    record["action"] = action;
    send_record(record);
    if (action != "Stop" && service->start == 4) {
      return close_step(position, false, 1058, "Service '" + name + "' cannot be started: it is disabled.");
    }
    machine_.extensions().services().set_running(name, action != "Stop");
    return close_step(position, true, std::nullopt, "");
  }

  bool run_native(const Statement& statement) {
    const std::string& component = statement.words.at(0);
    const std::string program =
        statement.variable.empty() ? windows_path(statement.words.at(1)) : variables_[statement.variable];
    const std::size_t tail = statement.variable.empty() ? 2 : 1;
    const std::string stage = statement.words.size() > tail ? statement.words[tail] : "Execute";
    const std::string phase = statement.words.size() > tail + 1 ? statement.words[tail + 1] : "";
    open_step(component, "Run", stage);
    const std::size_t position = records_.size() - 1;
    const auto host = machine_.to_host(program);
    const auto tool = machine_.resolve_tool(program);
    if (!host || !fs::is_regular_file(*host) || !tool) {
      return close_step(position, false, 2, "The system cannot find the file specified");
    }
    if (!phase.empty()) send_line(phase + "|");
    std::vector<std::string> arguments;
    for (const auto& argument : statement.arguments)
      arguments.push_back(argument == "$drive" ? windows_.substr(0, 2) : argument);
    const int exit_code = run_tool(*tool, arguments, position, phase);
    records_[position]["exitCode"] = exit_code;
    if (exit_code == 3010) restart_required_ = true;
    if (exit_code != 0 && exit_code != 3010) {
      records_[position]["result"] = "Failed";
      return close_step(position, false, std::nullopt, "Native maintenance command failed");
    }
    return close_step(position, true, std::nullopt, "");
  }

  int run_tool(const fs::path& tool, const std::vector<std::string>& arguments, std::size_t position,
               const std::string& phase) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<std::string> argv_text{tool.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      return 1;
    }
    static const std::regex kPercent(R"(([0-9]{1,3})(?:[\.,][0-9]+)?\s*%)");
    int last_percent = -1;
    std::string pending;
    char chunk[512];
    const auto consume = [&](const std::string& line) {
      Json& record = records_[position];
      record["outputBytes"] = record["outputBytes"].get<std::uint64_t>() + line.size() + 1;
      std::string detail = record["outputDetail"].is_string() ? record["outputDetail"].get<std::string>() : "";
      detail += line + "\n";
      if (detail.size() > 512) detail = "[truncated]..." + detail.substr(detail.size() - 512);
      record["outputDetail"] = detail;
      std::smatch match;
      if (!phase.empty() && std::regex_search(line, match, kPercent)) {
        const int percent = std::min(std::stoi(match[1].str()), 100);
        if (percent != last_percent) {
          last_percent = percent;
          send_line(phase + "|" + std::to_string(percent));
        }
      }
    };
    for (;;) {
      const auto got = ::read(pipe_fds[0], chunk, sizeof(chunk));
      if (got <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, end + 1);
        consume(line);
      }
    }
    if (!pending.empty()) consume(pending);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A status keeps only the low byte of a Windows exit code (standin_exit_codes.h).
    return WIFEXITED(status) ? static_cast<int>(api::standin::standin_windows_exit_code(WEXITSTATUS(status))) : 1;
  }

  bool run_step(const Statement& statement) {
    const std::string& component = statement.words.at(0);
    const std::string& action = statement.words.at(1);
    const std::string stage = statement.words.size() > 2 ? statement.words[2] : "Execute";
    open_step(component, action, stage);
    const std::size_t position = records_.size() - 1;
    if (component == "PrintQueue") {
      const auto queue = machine_.to_host(windows_path("System32\\spool\\PRINTERS"));
      std::error_code failure;
      if (queue && fs::is_directory(*queue)) {
        for (const auto& entry : fs::directory_iterator(*queue)) {
          fs::remove_all(entry.path(), failure);
          if (failure) return close_step(position, false, 5, "Access to the path is denied.");
        }
      }
    } else if (component == "usoClient") {
      const auto program = windows_path("System32\\UsoClient.exe");
      if (!machine_.resolve_tool(program))
        return close_step(position, false, 2, "The system cannot find the file specified");
    }
    return close_step(position, true, std::nullopt, "");
  }

  api::standin::StandinMachine& machine_;
  std::string windows_;
  int channel_ = -1;
  std::vector<Json> records_;
  std::set<int> service_steps_;
  std::map<std::string, std::string> variables_;
  bool restart_required_ = false;
};

std::string decode_encoded_command(const std::string& encoded) {
  const auto bytes = quillmere::platform::file_icon::decode_standard_base64(encoded);
  if (!bytes) return {};
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                          (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
  }
  return quillmere::platform::windows::path::utf16_to_utf8(units);
}

int play_recipe(const std::string& script) {
  auto machine = open_machine();
  if (!machine) return 1;
  std::smatch match;
  std::string windows_directory;
  if (std::regex_search(script, match, std::regex(R"(\$windowsDirectory = '((?:[^']|'')*)'\n)"))) {
    windows_directory = quoted_words("'" + match[1].str() + "'").at(0);
  }
  std::uint16_t port = 0;
  if (std::regex_search(script, match, std::regex(R"(Loopback, ([0-9]+)\))")))
    port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  std::string token;
  if (std::regex_search(script, match, std::regex(R"(\$writer\.WriteLine\('([^']*)'\))"))) token = match[1].str();
  const std::string begin = "\n$failed = $false\ntry {\n";
  const auto body_start = script.find(begin);
  const auto body_end = script.find("\n} catch {\n", body_start);
  if (body_start == std::string::npos || body_end == std::string::npos) return 1;
  std::vector<std::string> lines;
  std::string line;
  for (const char c : script.substr(body_start + begin.size(), body_end - body_start - begin.size())) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  lines.push_back(line);
  std::size_t at = 0;
  const auto body = parse_block(lines, at, nullptr);
  Recipe recipe(*machine, windows_directory);
  recipe.connect(port, token);
  return recipe.run(body);
}

int play_powershell(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-EncodedCommand") return play_recipe(decode_encoded_command(args[i + 1]));
    if (args[i] == "-Command") {
      if (args[i + 1].find("Write-Output 'running'") != std::string::npos) {
        const char* explorer = std::getenv("QUILLMERE_STANDIN_EXPLORER");
        std::cout << (explorer != nullptr && std::string(explorer) == "stopped" ? "stopped" : "running") << "\r\n";
      }
      return 0;
    }
  }
  return 1;
}

}  // namespace

// reg delete <HKLM|HKCU>\<key> [/reg:32|/reg:64] /f: what a stand-in uninstaller runs to remove
// its own registration, as a real one does before it exits.
int play_reg_delete(const std::vector<std::string>& args) {
  if (args.size() < 3) return 1;
  auto machine = open_machine();
  if (!machine) return 1;
  const std::string& full = args[2];
  const auto slash = full.find('\\');
  const auto last = full.rfind('\\');
  if (slash == std::string::npos || last == slash) return 1;
  const std::string root_name = full.substr(0, slash);
  const auto root = root_name == "HKLM" ? api::RegistryRoot::LocalMachine : api::RegistryRoot::CurrentUser;
  api::RegistryOpenOptions options;
  options.access = api::registry_access::kAllAccess;
  options.view = std::ranges::find(args, "/reg:32") != args.end() ? api::RegistryView::Key32 : api::RegistryView::Key64;
  auto parent = machine->system_registry().open_key(root, full.substr(slash + 1, last - slash - 1), options);
  if (!parent) return 1;
  return (*parent)->delete_tree(full.substr(last + 1)) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "query") return play_sc(args);
  if (args.size() > 1 && args[0] == "reg" && args[1] == "delete") return play_reg_delete(args);
  return play_powershell(args);
}
