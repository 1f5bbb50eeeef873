#include "platform/windows/api/standin/standin_extensions.h"

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

Status import_services(StandinServices& services, const Json& world) {
  for (const Json& entry : world.value("services", Json::array())) {
    StandinService service;
    service.name = entry.at("name").get<std::string>();
    const bool only_state = entry.size() <= 2 && entry.contains("running");
    if (only_state) {
      if (!services.set_running(service.name, entry.at("running").get<bool>())) {
        return std::unexpected("services: cannot set " + service.name);
      }
      continue;
    }
    if (entry.contains("displayName")) service.display_name = entry.at("displayName").get<std::string>();
    if (entry.contains("imagePath")) service.image_path = entry.at("imagePath").get<std::string>();
    if (entry.contains("description")) service.description = entry.at("description").get<std::string>();
    if (entry.contains("delayedAutostart"))
      service.delayed_autostart = entry.at("delayedAutostart").get<std::uint32_t>();
    if (entry.contains("launchProtected")) service.launch_protected = entry.at("launchProtected").get<std::uint32_t>();
    service.type = entry.value("type", service.type);
    service.start = entry.value("start", service.start);
    service.running = entry.value("running", false);
    service.marked_for_deletion = entry.value("markedForDeletion", false);
    if (!services.add_service(service)) return std::unexpected("services: cannot add " + service.name);
  }
  for (const Json& entry : world.value("serviceFaults", Json::array())) {
    ServiceFault fault{entry.value("service", std::string()), entry.at("operation").get<std::string>(),
                       entry.value("code", win_status::kAccessDenied)};
    if (!services.inject_fault(fault)) return std::unexpected("serviceFaults: cannot add " + fault.operation);
  }
  return {};
}

Status import_tasks(StandinTaskScheduler& tasks, const Json& world) {
  for (const Json& entry : world.value("taskFolders", Json::array())) {
    StandinTaskFolder folder{entry.at("path").get<std::string>(), {}};
    const Json faults = entry.value("faults", Json::object());
    for (const auto& [name, code] : faults.items()) {
      folder.faults[name] = static_cast<HResult>(static_cast<std::uint32_t>(code.get<std::int64_t>()));
    }
    if (!tasks.add_folder(folder)) return std::unexpected("taskFolders: cannot add " + folder.path);
  }
  for (const Json& entry : world.value("tasks", Json::array())) {
    auto task = task_from_json(entry);
    if (!task) return std::unexpected("tasks: " + task.error());
    if (!tasks.register_task(*task)) return std::unexpected("tasks: cannot register " + task->path);
  }
  return {};
}

// "handlers" installs handlers of schemes; "opened" adds to what was opened (a
// dumped world read back); "openFailure": a status makes every later opening
// fail with it, null lets them succeed again.
Status import_shell(StandinShell& shell, const Json& world) {
  if (!world.contains("shell")) return {};
  const Json& section = world.at("shell");
  for (const Json& scheme : section.value("handlers", Json::array())) {
    if (!shell.add_handler(scheme.get<std::string>())) return std::unexpected("shell: cannot install a handler");
  }
  for (const Json& target : section.value("opened", Json::array())) {
    if (!shell.record_opened(target.get<std::string>()))
      return std::unexpected("shell: cannot record an opened target");
  }
  if (section.contains("openFailure")) {
    const Json& failure = section.at("openFailure");
    const auto status = failure.is_null() ? std::nullopt : std::optional(failure.get<WinStatus>());
    if (!shell.set_open_failure(status)) return std::unexpected("shell: cannot set the open failure");
  }
  return {};
}

Status import_clipboard(StandinClipboard& clipboard, const Json& world) {
  if (!world.contains("clipboard")) return {};
  const Json section = world.at("clipboard");
  if (section.contains("formats") && !clipboard.set_content(section.at("formats").get<std::int32_t>())) {
    return std::unexpected("clipboard: cannot set the content");
  }
  if (section.contains("sequenceNumber") &&
      !clipboard.set_sequence_number(section.at("sequenceNumber").get<std::uint32_t>())) {
    return std::unexpected("clipboard: cannot set the sequence number");
  }
  if (section.contains("historyStatus")) {
    auto status = parse_clipboard_history_status(section.at("historyStatus").get<std::string>());
    if (!status || !clipboard.set_history_status(*status)) return std::unexpected("clipboard: unknown history status");
  }
  for (const Json& item : section.value("history", Json::array())) {
    if (!clipboard.add_history_item(
            {item.at("id").get<std::string>(), item.value("pinned", false), item.value("text", std::string())})) {
      return std::unexpected("clipboard: cannot add a history item");
    }
  }
  if (section.contains("historyDelayMs") &&
      !clipboard.set_history_delay(std::chrono::milliseconds(section.at("historyDelayMs").get<std::int64_t>()))) {
    return std::unexpected("clipboard: cannot set the history delay");
  }
  const Json faults = section.value("faults", Json::object());
  for (const auto& [operation, code] : faults.items()) {
    if (!clipboard.set_fault(operation, code.get<std::int64_t>()))
      return std::unexpected("clipboard: cannot set a fault");
  }
  return {};
}

}  // namespace

std::unique_ptr<StandinExtensions> StandinExtensions::open(StandinMachine& machine) {
  auto db = SqliteDatabase::open(machine.folder() / "machine.sqlite", true);
  if (!db) return nullptr;
  auto store = std::make_shared<MachineStore>(std::move(*db));
  std::unique_ptr<StandinExtensions> out(new StandinExtensions());
  StandinMachine* self = &machine;
  out->services_ =
      std::make_unique<StandinServices>(store, machine.system_registry(), [self] { return self->is_elevated(); });
  out->tasks_ = std::make_unique<StandinTaskScheduler>(
      store, [self] { return user_token_groups(self->user_sid(), self->is_elevated()); });
  out->security_ =
      std::make_unique<StandinSecurity>([self] { return self->user_sid(); }, [self] { return self->is_elevated(); });
  out->files_ = std::make_unique<StandinFiles>(store, machine);
  out->clipboard_ = std::make_unique<StandinClipboard>(store, machine.clock());
  out->com_ = std::make_unique<StandinComRuntime>(store);
  out->shell_ = std::make_unique<StandinShell>(store);
  out->volumes_ = std::make_unique<StandinVolumes>(store, machine);
  return out;
}

StandinExtensions::~StandinExtensions() = default;

void StandinExtensions::complete(WindowsApi& api) noexcept {
  api.services = services_.get();
  api.tasks = tasks_.get();
  api.security = security_.get();
  api.trust = files_.get();
  api.versions = files_.get();
  api.links = files_.get();
  api.reparse = files_.get();
  api.clipboard = clipboard_.get();
  api.com = com_.get();
  api.shell = shell_.get();
  api.volumes = volumes_.get();
  api.drives = volumes_.get();
}

Status StandinExtensions::import_world(const Json& world) {
  try {
    if (auto status = import_services(*services_, world); !status) return status;
    if (auto status = import_tasks(*tasks_, world); !status) return status;
    const Json signatures = world.value("signatures", Json::object());
    for (const auto& [path, trust] : signatures.items()) {
      auto parsed = parse_signature_trust(trust.get<std::string>());
      if (!parsed || !files_->set_signature(path, *parsed)) return std::unexpected("signatures: cannot set " + path);
    }
    // A path to raw hexadecimal data, or an execution alias by its three texts.
    const Json reparse = world.value("reparsePoints", Json::object());
    for (const auto& [path, value] : reparse.items()) {
      std::vector<std::uint8_t> data;
      if (value.is_object()) {
        const Json& alias = value.at("appExecLink");
        data = app_exec_link_reparse_data(alias.at("packageFamily").get<std::string>(),
                                          alias.at("applicationId").get<std::string>(),
                                          alias.at("target").get<std::string>());
      } else {
        const auto hex = value.get<std::string>();
        if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return std::unexpected("reparsePoints: bad hex for " + path);
        }
        for (std::size_t i = 0; i < hex.size(); i += 2) {
          data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
      }
      if (!files_->set_reparse_data(path, data)) return std::unexpected("reparsePoints: cannot set " + path);
    }
    if (auto status = import_clipboard(*clipboard_, world); !status) return status;
    const Json com = world.value("comFaults", Json::object());
    if (com.contains("initialize") && !com_->set_initialize_failure(static_cast<HResult>(
                                          static_cast<std::uint32_t>(com.at("initialize").get<std::int64_t>())))) {
      return std::unexpected("comFaults: cannot set initialize");
    }
    if (auto status = import_shell(*shell_, world); !status) return status;
    for (const Json& entry : world.value("volumeFaults", Json::array())) {
      const auto drive = entry.at("drive").get<std::string>();
      const auto operation = entry.at("operation").get<std::string>();
      const Json& code = entry.at("code");
      const auto status = code.is_null() ? std::nullopt : std::optional(code.get<WinStatus>());
      if (!volumes_->set_fault(drive, operation, status)) return std::unexpected("volumeFaults: cannot set " + drive);
    }
    return {};
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("world description: ") + error.what());
  }
}

void StandinExtensions::dump_world(Json& world) const {
  Json services = Json::array();
  for (const std::string& name : services_->running_services()) services.push_back({{"name", name}, {"running", true}});
  world["services"] = std::move(services);
  Json faults = Json::array();
  for (const ServiceFault& fault : services_->faults()) {
    faults.push_back({{"service", fault.service}, {"operation", fault.operation}, {"code", fault.code}});
  }
  world["serviceFaults"] = std::move(faults);
  Json folders = Json::array();
  for (const StandinTaskFolder& folder : tasks_->folders()) {
    Json folder_faults = Json::object();
    for (const auto& [name, code] : folder.faults) folder_faults[name] = code;
    folders.push_back({{"path", folder.path}, {"faults", std::move(folder_faults)}});
  }
  world["taskFolders"] = std::move(folders);
  Json tasks = Json::array();
  for (const StandinTask& task : tasks_->tasks()) tasks.push_back(task_to_json(task));
  world["tasks"] = std::move(tasks);
  Json signatures = Json::object();
  for (const auto& [path, trust] : files_->signatures()) signatures[path] = signature_trust_name(trust);
  world["signatures"] = std::move(signatures);
  // Only machines that have reparse points list them, so older dumps keep their form.
  if (const auto points = files_->reparse_points(); !points.empty()) {
    Json reparse = Json::object();
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto& [path, data] : points) {
      std::string hex;
      for (const auto byte : data) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
      }
      reparse[path] = std::move(hex);
    }
    world["reparsePoints"] = std::move(reparse);
  }
  Json history = Json::array();
  for (const ClipboardHistoryEntry& entry : clipboard_->history()) {
    Json item = {{"id", entry.id}, {"pinned", entry.pinned}};
    if (!entry.text.empty()) item["text"] = entry.text;
    history.push_back(std::move(item));
  }
  Json clipboard_faults = Json::object();
  for (const auto& [operation, code] : clipboard_->faults()) clipboard_faults[operation] = code;
  world["clipboard"] = {{"formats", clipboard_->count_formats()},
                        {"sequenceNumber", clipboard_->sequence_number()},
                        {"historyStatus", clipboard_history_status_name(clipboard_->history_status())},
                        {"history", std::move(history)},
                        {"faults", std::move(clipboard_faults)}};
  if (const auto delay = clipboard_->history_delay(); delay.count() != 0) {
    world["clipboard"]["historyDelayMs"] = delay.count();
  }
  Json com = Json::object();
  if (auto failure = com_->initialize_failure()) com["initialize"] = *failure;
  world["comFaults"] = std::move(com);
  // Only machines whose shell was used or made to fail list it, so older dumps keep their form.
  const auto opened = shell_->opened();
  const auto failure = shell_->open_failure();
  const auto handlers = shell_->handlers();
  if (!opened.empty() || failure || !handlers.empty()) {
    Json shell = {{"opened", opened}};
    if (!handlers.empty()) shell["handlers"] = handlers;
    if (failure) shell["openFailure"] = *failure;
    world["shell"] = std::move(shell);
  }
  if (const auto faults = volumes_->faults(); !faults.empty()) {
    Json volume_faults = Json::array();
    for (const auto& [key, code] : faults) {
      volume_faults.push_back({{"drive", key.first}, {"operation", key.second}, {"code", code}});
    }
    world["volumeFaults"] = std::move(volume_faults);
  }
}

}  // namespace quillmere::platform::windows::api::standin
