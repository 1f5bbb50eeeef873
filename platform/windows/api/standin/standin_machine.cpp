#include "platform/windows/api/standin/standin_machine.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/host/child_descriptors.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/windows/api/standin/short_names.h"
#include "platform/windows/api/standin/sqlite_database.h"
#include "platform/windows/api/standin/standin_disk_cleanup.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_installer.h"
#include "platform/windows/api/standin/standin_store.h"

extern char** environ;

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMachineSchema = R"sql(
CREATE TABLE IF NOT EXISTS machine_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS environment(
  seq INTEGER PRIMARY KEY, name TEXT NOT NULL, fold TEXT NOT NULL UNIQUE, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS known_folders(name TEXT PRIMARY KEY, path TEXT, hresult INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS drives(root_fold TEXT PRIMARY KEY, root TEXT NOT NULL, host TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tools(path_fold TEXT PRIMARY KEY, windows_path TEXT NOT NULL, host_program TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS installer_products(
  seq INTEGER PRIMARY KEY,
  code_fold TEXT NOT NULL,
  code TEXT NOT NULL,
  context INTEGER NOT NULL,
  user_sid TEXT NOT NULL,
  state INTEGER NOT NULL,
  properties TEXT NOT NULL,
  configure_exit INTEGER NOT NULL,
  configure_removes INTEGER NOT NULL,
  enumeration_status INTEGER NOT NULL,
  UNIQUE(code_fold, context));
)sql";

// Windows drops trailing dots and blanks of a path component (not of "." and "..").
std::string trim_component(std::string_view component) {
  if (component == "." || component == "..") return std::string(component);
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
  return std::string(component);
}

// The existing entry of `folder` whose name equals `name` without regard to case.
bool standin_name_is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool standin_ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A listed entry may still be a link to nothing.
std::string found_entry(const fs::path& folder, std::string_view entry, bool* exists) {
  if (exists != nullptr) {
    std::error_code ec;
    *exists = fs::exists(folder / entry, ec);
  }
  return std::string(entry);
}

// `exists`, when given, says whether the entry the name ends up as exists (links followed).
std::string match_entry(const fs::path& folder, const std::string& name, bool* exists = nullptr) {
  std::error_code ec;
  if (exists != nullptr) *exists = false;
  if (fs::exists(folder / name, ec)) {
    if (exists != nullptr) *exists = true;
    return name;
  }
  // Probes of missing paths scan whole folders of a populated machine: names
  // that are both plain ASCII are compared in place, the rest by their folded forms.
  const bool ascii = standin_name_is_ascii(name);
  std::optional<std::string> wanted;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string_view entry = it->path().native();
    entry.remove_prefix(entry.rfind('/') + 1);
    if (ascii && standin_name_is_ascii(entry)) {
      if (standin_ascii_iequals(entry, name)) return found_entry(folder, entry, exists);
      continue;
    }
    if (!wanted) wanted = path::unicode_lower(name);
    if (path::unicode_lower(entry) == *wanted) return found_entry(folder, entry, exists);
  }
  return name;
}

std::string drive_key(std::string_view root) {
  path::WindowsPath parsed{std::string(root)};
  if (auto letter = parsed.drive_letter()) return std::string(1, *letter) + ":";
  if (!parsed.server().empty()) {
    return path::unicode_lower("\\\\" + std::string(parsed.server()) + "\\" + std::string(parsed.share()));
  }
  return {};
}

class StandinElevatedProcess final : public ElevatedProcess {
 public:
  explicit StandinElevatedProcess(pid_t pid) : pid_(pid) {}
  ~StandinElevatedProcess() override {
    if (!reaped_) waitpid(pid_, nullptr, WNOHANG);
  }
  [[nodiscard]] std::int64_t process_id() const override { return pid_; }
  WinResult<std::uint32_t> wait() override {
    if (reaped_) return std::unexpected(win_status::kInvalidHandle);
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return std::unexpected(win_status::kGenFailure);
    reaped_ = true;
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

StandinMachine::StandinMachine(platform::host::Clock clock) : clock_(std::move(clock)) {}

StandinMachine::~StandinMachine() = default;

std::expected<std::unique_ptr<StandinMachine>, std::string> StandinMachine::open(const fs::path& folder,
                                                                                 const platform::host::Clock& clock,
                                                                                 const StandinMachineOptions& options) {
  std::error_code ec = platform::host::create_private_directories(folder);
  if (ec) return std::unexpected("cannot create the stand-in machine folder: " + ec.message());
  std::unique_ptr<StandinMachine> machine(new StandinMachine(clock));
  machine->folder_ = fs::absolute(folder, ec);
  const fs::path database = machine->folder_ / "machine.sqlite";
  auto db = SqliteDatabase::open(database, true);
  if (!db) return std::unexpected("cannot open " + database.string());
  if (db->exec(kMachineSchema) != SQLITE_OK) return std::unexpected("cannot prepare " + database.string());
  machine->store_ = std::make_shared<MachineStore>(std::move(*db));
  if (const char* elevated = std::getenv(std::string(kElevatedVariable).c_str())) {
    machine->elevated_->store(std::string_view(elevated) == "1");
  }

  const bool fresh = !machine->store_->setting("user_sid").has_value();
  const std::string sid = fresh ? options.user_sid : *machine->store_->setting("user_sid");
  StandinMachine* self = machine.get();
  StandinRegistryContext context{
      .database = database,
      .user_sid = sid,
      .is_elevated = [flag = machine->elevated_] { return flag->load(); },
      .clock = clock,
      .map_windows_path = [self](std::string_view windows) { return self->to_host(windows); }};
  machine->registry_ = StandinRegistry::open(context);
  context.is_elevated = [] { return true; };
  machine->system_registry_ = StandinRegistry::open(context);
  if (!machine->registry_ || !machine->system_registry_) return std::unexpected("cannot open the stand-in registry");
  machine->installer_ = std::make_unique<StandinInstaller>(machine->store_, *machine->system_registry_, sid);
  if (fresh && !machine->create_skeleton(options)) return std::unexpected("cannot create the stand-in machine");
  machine->extensions_ = StandinExtensions::open(*machine);
  if (!machine->extensions_) return std::unexpected("cannot open the stand-in machine's services and tasks");
  machine->disk_cleanup_ = std::make_unique<StandinDiskCleanup>(*machine->registry_, *machine);
  return machine;
}

std::expected<std::unique_ptr<StandinMachine>, std::string> StandinMachine::open_for_process(
    const fs::path& default_folder, const platform::host::Clock& clock) {
  if (const char* folder = std::getenv(std::string(kMachineFolderVariable).c_str()); folder && *folder) {
    return open(folder, clock);
  }
  return open(default_folder, clock);
}

bool StandinMachine::create_skeleton(const StandinMachineOptions& options) {
  const std::string& user = options.user_name;
  const std::string profile = "C:\\Users\\" + user;
  const std::string local = profile + "\\AppData\\Local";
  const std::string roaming = profile + "\\AppData\\Roaming";
  const std::string start_menu = roaming + "\\Microsoft\\Windows\\Start Menu";
  const std::string common_start_menu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
  if (!store_->set_setting("user_name", user) || !store_->set_setting("user_sid", options.user_sid) ||
      !store_->set_setting("computer_name", options.computer_name)) {
    return false;
  }
  if (!map_drive("C:", "drives/C")) return false;

  // The order of a Windows environment block: sorted without regard to case.
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
      {"APPDATA", roaming},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
      {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
      {"COMPUTERNAME", options.computer_name},
      {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
      {"HOMEDRIVE", "C:"},
      {"HOMEPATH", "\\Users\\" + user},
      {"LOCALAPPDATA", local},
      {"OS", "Windows_NT"},
      {"Path", "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\"},
      {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
      {"ProgramData", "C:\\ProgramData"},
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"ProgramW6432", "C:\\Program Files"},
      {"PUBLIC", "C:\\Users\\Public"},
      {"SystemDrive", "C:"},
      {"SystemRoot", "C:\\Windows"},
      {"TEMP", local + "\\Temp"},
      {"TMP", local + "\\Temp"},
      {"USERDOMAIN", options.computer_name},
      {"USERNAME", user},
      {"USERPROFILE", profile},
      {"windir", "C:\\Windows"},
  };
  for (const auto& [name, value] : environment) {
    if (!set_environment_variable(name, value)) return false;
  }
  const std::vector<std::pair<KnownFolder, std::string>> folders = {
      {KnownFolder::Profile, profile},
      {KnownFolder::LocalAppData, local},
      {KnownFolder::RoamingAppData, roaming},
      {KnownFolder::ProgramData, "C:\\ProgramData"},
      {KnownFolder::ProgramFiles, "C:\\Program Files"},
      {KnownFolder::ProgramFilesX86, "C:\\Program Files (x86)"},
      {KnownFolder::StartMenu, start_menu},
      {KnownFolder::CommonStartMenu, common_start_menu},
      {KnownFolder::Programs, start_menu + "\\Programs"},
      {KnownFolder::CommonPrograms, common_start_menu + "\\Programs"},
      {KnownFolder::Startup, start_menu + "\\Programs\\Startup"},
      {KnownFolder::CommonStartup, common_start_menu + "\\Programs\\Startup"},
      {KnownFolder::Recent, roaming + "\\Microsoft\\Windows\\Recent"},
      {KnownFolder::Desktop, profile + "\\Desktop"},
      {KnownFolder::Windows, "C:\\Windows"},
      {KnownFolder::System, "C:\\Windows\\System32"},
      {KnownFolder::SystemX86, "C:\\Windows\\SysWOW64"},
  };
  for (const auto& [folder, windows_path] : folders) {
    if (!set_known_folder(folder, windows_path)) return false;
    auto host = to_host(windows_path);
    if (!host || platform::host::create_owner_only_directories(*host)) return false;
  }
  auto temp = to_host(local + "\\Temp");
  return temp && !platform::host::create_owner_only_directories(*temp);
}

WindowsApi StandinMachine::api() noexcept {
  WindowsApi api(clock_);
  api.registry = registry_.get();
  api.system = this;
  api.paths = this;
  api.tools = this;
  api.installer = installer_.get();
  api.elevation = this;
  extensions_->complete(api);
  api.disk_cleanup = disk_cleanup_.get();
  return api;
}

std::string StandinMachine::user_name() const { return store_->setting("user_name").value_or(""); }

std::string StandinMachine::user_sid() const { return store_->setting("user_sid").value_or(""); }

path::EnvironmentVariables StandinMachine::environment() const {
  std::lock_guard lock(store_->mutex);
  path::EnvironmentVariables out;
  auto stmt = store_->db.prepare("SELECT name, value FROM environment ORDER BY fold");
  while (stmt.step() == SQLITE_ROW) out.emplace_back(stmt.column_text(0), stmt.column_text(1));
  return out;
}

std::optional<std::string> StandinMachine::environment_variable(std::string_view name) const {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT value FROM environment WHERE fold = ?");
  stmt.bind(1, ascii_fold(name));
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return stmt.column_text(0);
}

bool StandinMachine::set_environment_variable(std::string_view name, std::string_view value) {
  // The block lists variables sorted by upper-cased name, as Windows keeps it.
  // An upsert, because two processes may create the same machine at once.
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare(
      "INSERT INTO environment(name, fold, value) VALUES(?, ?, ?) "
      "ON CONFLICT(fold) DO UPDATE SET value = excluded.value");
  stmt.bind(1, name).bind(2, ascii_fold(name)).bind(3, value);
  return stmt.step() == SQLITE_DONE;
}

bool StandinMachine::remove_environment_variable(std::string_view name) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("DELETE FROM environment WHERE fold = ?");
  stmt.bind(1, ascii_fold(name));
  return stmt.step() == SQLITE_DONE;
}

std::expected<std::string, HResult> StandinMachine::known_folder_path(KnownFolder folder) const {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT path, hresult FROM known_folders WHERE name = ?");
  stmt.bind(1, known_folder_name(folder));
  if (stmt.step() != SQLITE_ROW) return std::unexpected(kHResultFileNotFound);
  if (stmt.column_is_null(0)) return std::unexpected(static_cast<HResult>(stmt.column_int(1)));
  return stmt.column_text(0);
}

bool StandinMachine::set_known_folder(KnownFolder folder, std::optional<std::string> windows_path, HResult failure) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR REPLACE INTO known_folders(name, path, hresult) VALUES(?, ?, ?)");
  stmt.bind(1, known_folder_name(folder));
  if (windows_path) {
    stmt.bind(2, *windows_path);
  } else {
    stmt.bind_null(2);
  }
  stmt.bind(3, static_cast<std::int64_t>(failure));
  return stmt.step() == SQLITE_DONE;
}

std::map<KnownFolder, std::optional<std::string>> StandinMachine::known_folders() const {
  std::map<KnownFolder, std::optional<std::string>> out;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT name, path FROM known_folders");
  while (stmt.step() == SQLITE_ROW) {
    if (auto folder = parse_known_folder_name(stmt.column_text(0))) {
      out[*folder] = stmt.column_is_null(1) ? std::nullopt : std::optional(stmt.column_text(1));
    }
  }
  return out;
}

WinResult<std::string> StandinMachine::windows_directory() const {
  auto folder = known_folder_path(KnownFolder::Windows);
  if (!folder) return std::unexpected(win_status::kFileNotFound);
  return *folder;
}

WinResult<std::string> StandinMachine::system_directory() const {
  auto folder = known_folder_path(KnownFolder::System);
  if (!folder) return std::unexpected(win_status::kFileNotFound);
  return *folder;
}

WinResult<std::string> StandinMachine::temp_path() const {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto value = environment_variable(name); value && !value->empty()) {
      return value->back() == '\\' ? *value : *value + "\\";
    }
  }
  auto windows = windows_directory();
  if (!windows) return windows;
  return *windows + "\\";
}

bool StandinMachine::map_drive(std::string_view root, const fs::path& host_folder) {
  const std::string key = drive_key(root);
  if (key.empty()) return false;
  if (platform::host::create_owner_only_directories(host_folder.is_absolute() ? host_folder : folder_ / host_folder)) {
    return false;
  }
  bool mapped = false;
  {
    std::lock_guard lock(store_->mutex);
    auto stmt = store_->db.prepare("INSERT OR REPLACE INTO drives(root_fold, root, host) VALUES(?, ?, ?)");
    stmt.bind(1, key).bind(2, root).bind(3, host_folder.string());
    mapped = stmt.step() == SQLITE_DONE;
  }
  std::lock_guard lock(drive_table_->mutex);
  drive_table_->hosts.reset();
  return mapped;
}

std::optional<fs::path> StandinMachine::drive_host(const std::string& key) const {
  std::lock_guard lock(drive_table_->mutex);
  if (drive_table_->hosts) {
    if (const auto found = drive_table_->hosts->find(key); found != drive_table_->hosts->end()) return found->second;
  }
  // Not known yet: read the table again, which also takes in drives another process mapped.
  std::map<std::string, fs::path> hosts;
  {
    std::lock_guard store_lock(store_->mutex);
    auto stmt = store_->db.prepare("SELECT root_fold, host FROM drives");
    while (stmt.step() == SQLITE_ROW) {
      fs::path host = stmt.column_text(1);
      hosts.emplace(stmt.column_text(0), host.is_relative() ? folder_ / host : host);
    }
  }
  drive_table_->hosts = std::move(hosts);
  const auto found = drive_table_->hosts->find(key);
  if (found == drive_table_->hosts->end()) return std::nullopt;
  return found->second;
}

std::map<std::string, fs::path> StandinMachine::drives() const {
  std::map<std::string, fs::path> out;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT root, host FROM drives");
  while (stmt.step() == SQLITE_ROW) out[stmt.column_text(0)] = stmt.column_text(1);
  return out;
}

std::optional<fs::path> StandinMachine::to_host(std::string_view windows_path) const {
  return map_to_host(windows_path, nullptr);
}

std::optional<fs::path> StandinMachine::to_host_existing(std::string_view windows_path) const {
  bool exists = false;
  auto host = map_to_host(windows_path, &exists);
  if (!exists) return std::nullopt;
  return host;
}

std::optional<fs::path> StandinMachine::map_to_host(std::string_view windows_path, bool* exists) const {
  if (exists != nullptr) *exists = false;
  path::WindowsPath parsed{std::string(windows_path)};
  if (!parsed.is_absolute()) return std::nullopt;
  const bool verbatim = parsed.prefix_kind() == path::WindowsPathPrefixKind::VerbatimDrive ||
                        parsed.prefix_kind() == path::WindowsPathPrefixKind::VerbatimUnc;
  std::string key = drive_key(path::strip_verbatim_path_prefix(windows_path));
  if (key.empty()) return std::nullopt;
  auto base = drive_host(key);
  if (!base) return std::nullopt;
  std::vector<std::string> parts;
  for (auto component : parsed.components()) {
    std::string name = verbatim ? std::string(component) : trim_component(component);
    // A name that holds a host separator or a NUL is no name on Windows.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
    // A verbatim path is not normalised: "." and ".." would be names, which no folder holds.
    if (verbatim && (name == "." || name == "..")) return std::nullopt;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(name));
  }
  fs::path host = std::move(*base);
  // Most paths name existing files with their names' own case: one look at the
  // whole path then stands for the per-name matching below.
  fs::path as_written = host;
  for (const auto& part : parts) as_written /= part;
  std::error_code ec;
  if (fs::exists(as_written, ec)) {
    if (exists != nullptr) *exists = true;
    return as_written;
  }
  // Whatever the names before it, the path exists exactly when its last name was found.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    host /= match_entry(host, parts[i], i + 1 == parts.size() ? exists : nullptr);
  }
  return host;
}

std::optional<std::string> StandinMachine::to_windows(const fs::path& host_path) const {
  const fs::path wanted = fs::absolute(host_path).lexically_normal();
  for (const auto& [root, host] : drives()) {
    fs::path base = (host.is_relative() ? folder_ / host : host).lexically_normal();
    auto relative = wanted.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") continue;
    std::string out = root;
    if (out.back() != '\\') out += '\\';
    bool first = true;
    for (const auto& part : relative) {
      if (part == ".") continue;
      if (!first) out += '\\';
      out += part.string();
      first = false;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> StandinMachine::long_component_name(std::string_view folder,
                                                               std::string_view short_component) const {
  auto host = to_host(folder);
  if (!host) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return long_name_for_alias(names, short_component);
}

std::optional<fs::path> StandinMachine::resolve_tool(std::string_view windows_path) const {
  {
    std::lock_guard lock(store_->mutex);
    auto stmt = store_->db.prepare("SELECT host_program FROM tools WHERE path_fold = ?");
    stmt.bind(1, path::normalize_windows_path(windows_path));
    if (stmt.step() == SQLITE_ROW) {
      fs::path program = stmt.column_text(0);
      return program.is_relative() ? folder_ / program : program;
    }
  }
  auto host = to_host(windows_path);
  struct stat info {};
  if (!host || ::stat(host->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
    return std::nullopt;
  }
  return host;
}

bool StandinMachine::write_file(std::string_view windows_path, std::string_view content) {
  auto host = to_host(windows_path);
  if (!host) return false;
  // The machine's files are the user's as much as the program's: owner-only, whatever the umask.
  if (platform::host::create_owner_only_directories(host->parent_path())) return false;
  return platform::host::write_document_durably(*host, content).has_value();
}

bool StandinMachine::install_tool_script(std::string_view windows_path, std::string_view script) {
  auto host = to_host(windows_path);
  if (!host || !write_file(windows_path, script)) return false;
  std::error_code ec;
  fs::permissions(*host, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec && map_tool(windows_path, host->lexically_relative(folder_));
}

bool StandinMachine::map_tool(std::string_view windows_path, const fs::path& host_program) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR REPLACE INTO tools(path_fold, windows_path, host_program) VALUES(?, ?, ?)");
  stmt.bind(1, path::normalize_windows_path(windows_path)).bind(2, windows_path).bind(3, host_program.string());
  return stmt.step() == SQLITE_DONE;
}

std::vector<ToolMapping> StandinMachine::tools() const {
  std::vector<ToolMapping> out;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT windows_path, host_program FROM tools ORDER BY path_fold");
  while (stmt.step() == SQLITE_ROW) out.push_back({stmt.column_text(0), stmt.column_text(1)});
  return out;
}

bool StandinMachine::add_installer_product(const InstallerProduct& product) { return installer_->add(product); }

std::vector<InstallerProduct> StandinMachine::installer_products() const { return installer_->products(); }

std::expected<bool, TokenElevationFailure> StandinMachine::token_elevation() const {
  std::lock_guard lock(token_mutex_);
  if (token_failure_) return std::unexpected(*token_failure_);
  return elevated_->load();
}

void StandinMachine::set_token_failure(std::optional<TokenElevationFailure> failure) {
  std::lock_guard lock(token_mutex_);
  token_failure_ = failure;
}

WinResult<std::unique_ptr<ElevatedProcess>> StandinMachine::launch_elevated(const ElevatedLaunchRequest& request) {
  if (!consent_.load()) return std::unexpected(win_status::kCancelled);
  std::vector<std::string> arguments{request.program.string()};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(std::string(kElevatedVariable) + "=") ||
        text.starts_with(std::string(kMachineFolderVariable) + "=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back(std::string(kElevatedVariable) + "=1");
  environment.push_back(std::string(kMachineFolderVariable) + "=" + folder_.string());
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  (void)platform::host::close_inherited_descriptors(actions);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc == ENOENT ? win_status::kFileNotFound : win_status::kAccessDenied);
  return std::make_unique<StandinElevatedProcess>(pid);
}

// The logged-on user of the stand-in is whoever owns the user's profile folder
// on this host: a program started from the desktop runs with that account's
// rights, and the environment its token gives holds the machine's own
// variables (the machine never elevated) and the account's home, nothing of
// the application's.
std::expected<DesktopShellAccount, DesktopShellFailure> StandinMachine::desktop_shell_account() const {
  using Stage = DesktopShellFailure::Stage;
  const auto profile = known_folder_path(KnownFolder::Profile);
  if (!profile) return std::unexpected(DesktopShellFailure{Stage::ShellWindow, win_status::kGenFailure});
  const auto host = to_host(*profile);
  if (!host) return std::unexpected(DesktopShellFailure{Stage::ShellProcessIdentity, win_status::kGenFailure});
  struct ::stat owner {};
  if (::stat(host->c_str(), &owner) != 0) {
    return std::unexpected(DesktopShellFailure{Stage::ShellProcessOpen, errno == ENOENT || errno == ENOTDIR
                                                                            ? win_status::kFileNotFound
                                                                            : win_status::kAccessDenied});
  }
  if (!S_ISDIR(owner.st_mode))
    return std::unexpected(DesktopShellFailure{Stage::ShellTokenOpen, win_status::kAccessDenied});
  DesktopShellAccount account{owner.st_uid, owner.st_gid, {}};
  const std::string elevated_prefix = std::string(kElevatedVariable) + "=";
  const std::string folder_prefix = std::string(kMachineFolderVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("QUILLMERE_STANDIN_") && !text.starts_with(elevated_prefix) &&
        !text.starts_with(folder_prefix)) {
      account.environment.emplace_back(text);
    }
  }
  account.environment.push_back(elevated_prefix + "0");
  account.environment.push_back(folder_prefix + folder_.string());
  account.environment.push_back("HOME=" + host->string());
  account.environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return account;
}

}  // namespace quillmere::platform::windows::api::standin
