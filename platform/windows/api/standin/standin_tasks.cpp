#include "platform/windows/api/standin/standin_tasks.h"

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_registry.h"
#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTasksSchema = R"sql(
CREATE TABLE IF NOT EXISTS task_folders(
  seq INTEGER PRIMARY KEY, path_fold TEXT NOT NULL UNIQUE, parent_fold TEXT NOT NULL, path TEXT NOT NULL,
  faults TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(
  seq INTEGER PRIMARY KEY, path_fold TEXT NOT NULL UNIQUE, folder_fold TEXT NOT NULL, task TEXT NOT NULL);
)sql";

// "\" for the root; otherwise a leading "\" and no trailing one.
std::string folder_path(std::string_view path) {
  std::string out = "\\";
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && out.back() == '\\') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

std::string parent_of(std::string_view path) {
  const std::size_t last = path.rfind('\\');
  if (last == 0 || last == std::string_view::npos) return "\\";
  return std::string(path.substr(0, last));
}

std::string leaf_of(std::string_view path) { return std::string(path.substr(path.rfind('\\') + 1)); }

HResult json_hresult(const Json& value) {
  return static_cast<HResult>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
}

std::map<std::string, HResult> faults_from_json(const Json& json) {
  std::map<std::string, HResult> out;
  for (const auto& [name, value] : json.items()) out[name] = json_hresult(value);
  return out;
}

Json faults_to_json(const std::map<std::string, HResult>& faults) {
  Json out = Json::object();
  for (const auto& [name, code] : faults) out[name] = code;
  return out;
}

std::optional<HResult> fault_of(const std::map<std::string, HResult>& faults, std::string_view name) {
  auto found = faults.find(std::string(name));
  if (found == faults.end()) return std::nullopt;
  return found->second;
}

template <typename T>
ComResult<T> unless_fault(const std::map<std::string, HResult>& faults, std::string_view name, T value) {
  if (auto code = fault_of(faults, name)) return std::unexpected(*code);
  return value;
}

}  // namespace

std::expected<StandinTask, std::string> task_from_json(const Json& json) {
  try {
    StandinTask task;
    task.path = folder_path(json.at("path").get<std::string>());
    if (task.path == "\\") return std::unexpected("a task path names a task below the root folder");
    task.enabled = json.value("enabled", true);
    task.hidden = json.value("hidden", false);
    task.state = json.value("state", task_state::kReady);
    for (const Json& trigger : json.value("triggers", Json::array()))
      task.triggers.push_back(trigger.get<std::int32_t>());
    for (const Json& action : json.value("actions", Json::array())) {
      task.actions.push_back({action.value("type", task_action_type::kExec), action.value("path", std::string()),
                              action.value("arguments", std::string()),
                              action.value("workingDirectory", std::string())});
    }
    if (json.contains("description")) task.description = json.at("description").get<std::string>();
    if (json.contains("author")) task.author = json.at("author").get<std::string>();
    const Json principal = json.value("principal", Json::object());
    if (principal.contains("userId")) task.user_id = principal.at("userId").get<std::string>();
    task.run_level = principal.value("runLevel", 0);
    task.security_descriptor = json.value("securityDescriptor", std::string(kDefaultTaskSecurityDescriptor));
    task.faults = faults_from_json(json.value("faults", Json::object()));
    return task;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("task: ") + error.what());
  }
}

Json task_to_json(const StandinTask& task) {
  Json actions = Json::array();
  for (const StandinTaskAction& action : task.actions) {
    actions.push_back({{"type", action.type},
                       {"path", action.path},
                       {"arguments", action.arguments},
                       {"workingDirectory", action.working_directory}});
  }
  Json json = {{"path", task.path},   {"enabled", task.enabled},   {"hidden", task.hidden},
               {"state", task.state}, {"triggers", task.triggers}, {"actions", std::move(actions)}};
  if (task.description) json["description"] = *task.description;
  if (task.author) json["author"] = *task.author;
  Json principal = {{"runLevel", task.run_level}};
  if (task.user_id) principal["userId"] = *task.user_id;
  json["principal"] = std::move(principal);
  json["securityDescriptor"] = task.security_descriptor;
  json["faults"] = faults_to_json(task.faults);
  return json;
}

struct StandinTaskScheduler::Shared {
  std::shared_ptr<MachineStore> store;
  std::function<TokenGroups()> caller;

  std::optional<StandinTask> load_task(std::string_view path) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare("SELECT task FROM tasks WHERE path_fold = ?");
    stmt.bind(1, registry_name_fold(folder_path(path)));
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    auto task = task_from_json(Json::parse(stmt.column_text(0)));
    if (!task) return std::nullopt;
    return *task;
  }

  std::vector<StandinTask> tasks_in(std::optional<std::string_view> folder) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare(folder ? "SELECT task FROM tasks WHERE folder_fold = ? ORDER BY seq"
                                         : "SELECT task FROM tasks ORDER BY seq");
    if (folder) stmt.bind(1, registry_name_fold(*folder));
    std::vector<StandinTask> out;
    while (stmt.step() == SQLITE_ROW) {
      if (auto task = task_from_json(Json::parse(stmt.column_text(0)))) out.push_back(std::move(*task));
    }
    return out;
  }

  bool save_task(const StandinTask& task) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare(
        "INSERT INTO tasks(path_fold, folder_fold, task) VALUES(?, ?, ?) "
        "ON CONFLICT(path_fold) DO UPDATE SET task = excluded.task");
    stmt.bind(1, registry_name_fold(task.path))
        .bind(2, registry_name_fold(parent_of(task.path)))
        .bind(3, task_to_json(task).dump());
    return stmt.step() == SQLITE_DONE;
  }

  bool remove_task(std::string_view path) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare("DELETE FROM tasks WHERE path_fold = ?");
    stmt.bind(1, registry_name_fold(path));
    return stmt.step() == SQLITE_DONE;
  }

  std::optional<StandinTaskFolder> load_folder(std::string_view path) {
    const std::string normal = folder_path(path);
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare("SELECT path, faults FROM task_folders WHERE path_fold = ?");
    stmt.bind(1, registry_name_fold(normal));
    if (stmt.step() != SQLITE_ROW) {
      if (normal == "\\") return StandinTaskFolder{"\\", {}};
      return std::nullopt;
    }
    return StandinTaskFolder{stmt.column_text(0), faults_from_json(Json::parse(stmt.column_text(1)))};
  }

  std::vector<StandinTaskFolder> folders_in(std::optional<std::string_view> parent) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare(parent ? "SELECT path, faults FROM task_folders WHERE parent_fold = ? ORDER BY seq"
                                         : "SELECT path, faults FROM task_folders ORDER BY seq");
    if (parent) stmt.bind(1, registry_name_fold(*parent));
    std::vector<StandinTaskFolder> out;
    while (stmt.step() == SQLITE_ROW) {
      StandinTaskFolder folder{stmt.column_text(0), faults_from_json(Json::parse(stmt.column_text(1)))};
      if (folder.path != "\\") out.push_back(std::move(folder));
    }
    return out;
  }

  // Creates the folder and its parents; `faults` replaces the folder's own faults when given.
  bool ensure_folder(std::string_view path, const std::map<std::string, HResult>* faults) {
    const std::string normal = folder_path(path);
    if (normal != "\\" && !ensure_folder(parent_of(normal), nullptr)) return false;
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare(
        faults ? "INSERT INTO task_folders(path_fold, parent_fold, path, faults) VALUES(?, ?, ?, ?) "
                 "ON CONFLICT(path_fold) DO UPDATE SET faults = excluded.faults"
               : "INSERT OR IGNORE INTO task_folders(path_fold, parent_fold, path, faults) VALUES(?, ?, ?, ?)");
    stmt.bind(1, registry_name_fold(normal))
        .bind(2, normal == "\\" ? std::string() : registry_name_fold(parent_of(normal)))
        .bind(3, normal)
        .bind(4, faults_to_json(faults ? *faults : std::map<std::string, HResult>{}).dump());
    return stmt.step() == SQLITE_DONE;
  }

  // Whether the caller may change the task.
  bool may_write(const StandinTask& task) {
    auto descriptor = parse_sddl(task.security_descriptor);
    return descriptor && descriptor_grants(*descriptor, caller(), file_access::kGenericWrite, file_access::kMapping);
  }
};

namespace {

using TaskShared = StandinTaskScheduler::Shared;

class StandinRegisteredTask final : public RegisteredTask {
 public:
  StandinRegisteredTask(std::shared_ptr<TaskShared> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)) {}

  ComResult<std::string> path() override {
    return with_task("path", [](const StandinTask& task) { return task.path; });
  }
  ComResult<std::string> name() override {
    return with_task("name", [](const StandinTask& task) { return leaf_of(task.path); });
  }
  ComResult<bool> enabled() override {
    return with_task("enabled", [](const StandinTask& task) { return task.enabled; });
  }
  ComResult<std::int32_t> state() override {
    return with_task("state",
                     [](const StandinTask& task) { return task.enabled ? task.state : task_state::kDisabled; });
  }

  ComResult<TaskDefinition> definition() override {
    return with_task("definition", [](const StandinTask& task) {
      const auto& faults = task.faults;
      TaskDefinition definition;
      std::vector<ComResult<std::int32_t>> triggers;
      for (std::int32_t type : task.triggers) triggers.push_back(unless_fault(faults, "triggerType", type));
      definition.trigger_types = unless_fault(faults, "triggers", std::move(triggers));
      std::vector<ComResult<TaskAction>> actions;
      for (const StandinTaskAction& action : task.actions) {
        TaskAction out;
        out.type = action.type;
        if (action.type == task_action_type::kExec) {
          out.exec = TaskExecAction{action.path, action.arguments, action.working_directory};
        }
        actions.push_back(unless_fault(faults, "actionType", std::move(out)));
      }
      definition.actions = unless_fault(faults, "actions", std::move(actions));
      definition.registration_info =
          unless_fault(faults, "registrationInfo",
                       TaskRegistrationInfo{unless_fault(faults, "description", task.description.value_or("")),
                                            unless_fault(faults, "author", task.author.value_or(""))});
      definition.principal =
          unless_fault(faults, "principal", TaskPrincipal{task.user_id.value_or(""), task.run_level});
      return definition;
    });
  }

  ComResult<std::string> security_descriptor(std::uint32_t) override {
    return with_task("securityDescriptor", [](const StandinTask& task) { return task.security_descriptor; });
  }

  HResult put_enabled(bool enabled) override {
    auto task = shared_->load_task(path_);
    if (!task) return hresult::kFileNotFound;
    if (auto code = fault_of(task->faults, "putEnabled")) return *code;
    if (!shared_->may_write(*task)) return hresult::kAccessDenied;
    if (enabled && !task->enabled && task->state == task_state::kDisabled) task->state = task_state::kReady;
    task->enabled = enabled;
    return shared_->save_task(*task) ? hresult::kOk : hresult::kFail;
  }

 private:
  template <typename Read>
  auto with_task(std::string_view fault, Read read) -> ComResult<decltype(read(std::declval<const StandinTask&>()))> {
    auto task = shared_->load_task(path_);
    if (!task) return std::unexpected(hresult::kFileNotFound);
    if (auto code = fault_of(task->faults, fault)) return std::unexpected(*code);
    return read(*task);
  }

  std::shared_ptr<TaskShared> shared_;
  std::string path_;
};

class StandinTaskFolderHandle final : public TaskFolder {
 public:
  StandinTaskFolderHandle(std::shared_ptr<TaskShared> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)) {}

  ComResult<std::string> path() override { return path_; }

  ComResult<std::vector<ComResult<RegisteredTaskPtr>>> tasks(std::int32_t flags) override {
    auto folder = shared_->load_folder(path_);
    if (!folder) return std::unexpected(hresult::kFileNotFound);
    if (auto code = fault_of(folder->faults, "getTasks")) return std::unexpected(*code);
    std::vector<ComResult<RegisteredTaskPtr>> out;
    for (const StandinTask& task : shared_->tasks_in(folder->path)) {
      if (task.hidden && !(flags & task_enum::kHidden)) continue;
      if (auto code = fault_of(folder->faults, "taskItem")) {
        out.push_back(std::unexpected(*code));
      } else {
        out.push_back(std::make_unique<StandinRegisteredTask>(shared_, task.path));
      }
    }
    return out;
  }

  ComResult<std::vector<ComResult<TaskFolderPtr>>> folders() override {
    auto folder = shared_->load_folder(path_);
    if (!folder) return std::unexpected(hresult::kFileNotFound);
    if (auto code = fault_of(folder->faults, "getFolders")) return std::unexpected(*code);
    std::vector<ComResult<TaskFolderPtr>> out;
    for (const StandinTaskFolder& child : shared_->folders_in(folder->path)) {
      if (auto code = fault_of(folder->faults, "folderItem")) {
        out.push_back(std::unexpected(*code));
      } else {
        out.push_back(std::make_unique<StandinTaskFolderHandle>(shared_, child.path));
      }
    }
    return out;
  }

  ComResult<RegisteredTaskPtr> task(std::string_view name) override {
    auto found = find(name);
    if (!found) return std::unexpected(hresult::kFileNotFound);
    return std::make_unique<StandinRegisteredTask>(shared_, found->path);
  }

  HResult delete_task(std::string_view name) override {
    auto found = find(name);
    if (!found) return hresult::kFileNotFound;
    if (auto code = fault_of(found->faults, "delete")) return *code;
    if (!shared_->may_write(*found)) return hresult::kAccessDenied;
    return shared_->remove_task(found->path) ? hresult::kOk : hresult::kFail;
  }

 private:
  std::optional<StandinTask> find(std::string_view name) {
    if (name.empty() || name.find('\\') != std::string_view::npos) return std::nullopt;
    return shared_->load_task((path_ == "\\" ? path_ : path_ + "\\") + std::string(name));
  }

  std::shared_ptr<TaskShared> shared_;
  std::string path_;
};

class StandinTaskService final : public TaskService {
 public:
  explicit StandinTaskService(std::shared_ptr<TaskShared> shared) : shared_(std::move(shared)) {}

  ComResult<TaskFolderPtr> folder(std::string_view path) override {
    auto folder = shared_->load_folder(path);
    if (!folder) return std::unexpected(hresult::kFileNotFound);
    if (auto code = fault_of(folder->faults, "getFolder")) return std::unexpected(*code);
    return std::make_unique<StandinTaskFolderHandle>(shared_, folder->path);
  }

 private:
  std::shared_ptr<TaskShared> shared_;
};

}  // namespace

StandinTaskScheduler::StandinTaskScheduler(std::shared_ptr<MachineStore> store, std::function<TokenGroups()> caller)
    : shared_(std::make_shared<Shared>(Shared{std::move(store), std::move(caller)})) {
  std::lock_guard lock(shared_->store->mutex);
  shared_->store->db.exec(kTasksSchema);
}

ComResult<std::unique_ptr<TaskService>> StandinTaskScheduler::connect() {
  auto root = shared_->load_folder("\\");
  if (auto code = fault_of(root->faults, "connect")) return std::unexpected(*code);
  return std::make_unique<StandinTaskService>(shared_);
}

bool StandinTaskScheduler::register_task(const StandinTask& task) {
  StandinTask normal = task;
  normal.path = folder_path(task.path);
  if (normal.path == "\\") return false;
  return shared_->ensure_folder(parent_of(normal.path), nullptr) && shared_->save_task(normal);
}

bool StandinTaskScheduler::add_folder(const StandinTaskFolder& folder) {
  return shared_->ensure_folder(folder.path, &folder.faults);
}

std::optional<StandinTask> StandinTaskScheduler::task(std::string_view path) const { return shared_->load_task(path); }

std::vector<StandinTask> StandinTaskScheduler::tasks() const { return shared_->tasks_in(std::nullopt); }

std::vector<StandinTaskFolder> StandinTaskScheduler::folders() const {
  auto out = shared_->folders_in(std::nullopt);
  if (auto root = shared_->load_folder("\\"); root && !root->faults.empty()) out.insert(out.begin(), *root);
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
