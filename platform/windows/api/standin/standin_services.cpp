#include "platform/windows/api/standin/standin_services.h"

#include <chrono>
#include <thread>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_registry.h"
#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {

struct StandinServices::Shared {
  std::shared_ptr<MachineStore> store;
  Registry& registry;
  std::function<bool()> is_elevated;

  std::optional<WinStatus> fault(std::string_view service, std::string_view operation) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare("SELECT code FROM service_faults WHERE service_fold = ? AND operation = ?");
    stmt.bind(1, registry_name_fold(service)).bind(2, operation);
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return static_cast<WinStatus>(stmt.column_int(0));
  }

  std::uint32_t state(std::string_view service) {
    std::lock_guard lock(store->mutex);
    auto stmt = store->db.prepare("SELECT state FROM service_status WHERE name_fold = ?");
    stmt.bind(1, registry_name_fold(service));
    if (stmt.step() != SQLITE_ROW) return service_state::kStopped;
    return static_cast<std::uint32_t>(stmt.column_int(0));
  }

  WinResult<RegistryKeyPtr> key(std::string_view service, std::uint32_t access) {
    if (service.empty() || service.find('\\') != std::string_view::npos) {
      return std::unexpected(service_status_code::kServiceDoesNotExist);
    }
    auto key =
        registry.open_key(RegistryRoot::LocalMachine, std::string(kServicesKeyPath) + "\\" + std::string(service),
                          {.access = access, .view = RegistryView::Key64});
    if (!key) {
      return std::unexpected(key.error() == win_status::kFileNotFound ? service_status_code::kServiceDoesNotExist
                                                                      : key.error());
    }
    if (!(*key)->query_value("Type")) return std::unexpected(service_status_code::kServiceDoesNotExist);
    return key;
  }
};

namespace {

constexpr std::string_view kServicesSchema = R"sql(
CREATE TABLE IF NOT EXISTS service_status(name_fold TEXT PRIMARY KEY, name TEXT NOT NULL, state INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS service_faults(
  seq INTEGER PRIMARY KEY, service_fold TEXT NOT NULL, service TEXT NOT NULL, operation TEXT NOT NULL,
  code INTEGER NOT NULL, UNIQUE(service_fold, operation));
)sql";

std::optional<std::uint32_t> dword_value(RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value || value->type != RegistryValueType::Dword || value->data.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(value->data[0] | (value->data[1] << 8) | (value->data[2] << 16) |
                                    (static_cast<std::uint32_t>(value->data[3]) << 24));
}

std::string text_value(RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value || (value->type != RegistryValueType::String && value->type != RegistryValueType::ExpandString)) {
    return {};
  }
  std::string text = decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class StandinServiceHandle final : public ServiceHandle {
 public:
  StandinServiceHandle(std::shared_ptr<StandinServices::Shared> shared, std::string name, std::uint32_t access)
      : shared_(std::move(shared)), name_(std::move(name)), access_(access) {}

  WinResult<ServiceConfig> query_config() override {
    auto key = open("queryConfig", service_access::kQueryConfig);
    if (!key) return std::unexpected(key.error());
    ServiceConfig config;
    config.service_type = dword_value(**key, "Type").value_or(0);
    config.start_type = dword_value(**key, "Start").value_or(service_start::kDemand);
    config.error_control = dword_value(**key, "ErrorControl").value_or(1);
    config.binary_path = text_value(**key, "ImagePath");
    config.display_name = text_value(**key, "DisplayName");
    config.start_name = text_value(**key, "ObjectName");
    return config;
  }

  WinResult<std::string> query_description() override {
    auto key = open("queryDescription", service_access::kQueryConfig);
    if (!key) return std::unexpected(key.error());
    return text_value(**key, "Description");
  }

  WinResult<std::uint32_t> query_delayed_auto_start() override {
    auto key = open("queryDelayedAutoStart", service_access::kQueryConfig);
    if (!key) return std::unexpected(key.error());
    return dword_value(**key, "DelayedAutostart").value_or(0);
  }

  WinResult<std::uint32_t> query_launch_protected() override {
    auto key = open("queryLaunchProtected", service_access::kQueryConfig);
    if (!key) return std::unexpected(key.error());
    return dword_value(**key, "LaunchProtected").value_or(0);
  }

  WinResult<ServiceStatus> query_status() override {
    auto key = open("queryStatus", service_access::kQueryStatus);
    if (!key) return std::unexpected(key.error());
    return ServiceStatus{dword_value(**key, "Type").value_or(0), shared_->state(name_)};
  }

  WinStatus change_start_type(std::uint32_t start_type) override {
    if (start_type > service_start::kDisabled) return win_status::kInvalidParameter;
    return write_dword("changeConfig", "Start", start_type);
  }

  WinStatus change_delayed_auto_start(bool delayed) override {
    return write_dword("changeDelayedAutoStart", "DelayedAutostart", delayed ? 1 : 0);
  }

 private:
  WinResult<RegistryKeyPtr> open(std::string_view operation, std::uint32_t right,
                                 std::uint32_t key_access = registry_access::kRead) {
    if ((access_ & right) == 0) return std::unexpected(win_status::kAccessDenied);
    if (auto code = shared_->fault(name_, operation)) {
      if (*code == kHangingCallFault) hang_as_a_stuck_call();
      return std::unexpected(*code);
    }
    auto key = shared_->key(name_, key_access);
    if (!key) {
      // The handle outlives the service's key: Windows answers that the service is being deleted.
      return std::unexpected(key.error() == service_status_code::kServiceDoesNotExist
                                 ? service_status_code::kServiceMarkedForDelete
                                 : key.error());
    }
    return key;
  }

  WinStatus write_dword(std::string_view operation, std::string_view name, std::uint32_t value) {
    auto key = open(operation, service_access::kChangeConfig, registry_access::kRead | registry_access::kSetValue);
    if (!key) return key.error();
    if (dword_value(**key, "DeleteFlag").value_or(0) != 0) return service_status_code::kServiceMarkedForDelete;
    const auto data = registry_dword_data(value);
    return (*key)->set_value(name, RegistryValueType::Dword, data);
  }

  std::shared_ptr<StandinServices::Shared> shared_;
  std::string name_;
  std::uint32_t access_;
};

class StandinServiceManager final : public ServiceManagerHandle {
 public:
  StandinServiceManager(std::shared_ptr<StandinServices::Shared> shared, std::uint32_t access)
      : shared_(std::move(shared)), access_(access) {}

  WinResult<std::vector<ServiceStatusEntry>> enum_services(std::uint32_t type_mask, std::uint32_t state_mask) override {
    if ((access_ & service_access::kManagerEnumerate) == 0) return std::unexpected(win_status::kAccessDenied);
    if (auto code = shared_->fault("", "enumerate")) return std::unexpected(*code);
    auto services = shared_->registry.open_key(RegistryRoot::LocalMachine, kServicesKeyPath,
                                               {.access = registry_access::kRead, .view = RegistryView::Key64});
    std::vector<ServiceStatusEntry> out;
    if (!services) return out;
    for (std::uint32_t i = 0;; ++i) {
      auto name = (*services)->enum_key(i);
      if (!name) break;
      auto key = (*services)->open_subkey(*name, {.access = registry_access::kRead});
      if (!key) continue;
      auto type = dword_value(**key, "Type");
      if (!type || (*type & type_mask) == 0) continue;
      const std::uint32_t state = shared_->state(*name);
      const std::uint32_t wanted = state == service_state::kStopped ? service_state::kInactive : service_state::kActive;
      if ((state_mask & wanted) == 0) continue;
      out.push_back(ServiceStatusEntry{*name, text_value(**key, "DisplayName"), *type, state});
    }
    return out;
  }

  WinResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name, std::uint32_t access) override {
    if ((access_ & service_access::kManagerConnect) == 0) return std::unexpected(win_status::kAccessDenied);
    if (auto code = shared_->fault(name, "open")) return std::unexpected(*code);
    auto key = shared_->key(name, registry_access::kRead);
    if (!key) return std::unexpected(key.error());
    if (dword_value(**key, "DeleteFlag").value_or(0) != 0) {
      return std::unexpected(service_status_code::kServiceMarkedForDelete);
    }
    if ((access & service_access::kChangeConfig) && !shared_->is_elevated()) {
      return std::unexpected(win_status::kAccessDenied);
    }
    return std::make_unique<StandinServiceHandle>(shared_, std::string(name), access);
  }

 private:
  std::shared_ptr<StandinServices::Shared> shared_;
  std::uint32_t access_;
};

}  // namespace

StandinServices::StandinServices(std::shared_ptr<MachineStore> store, Registry& system_registry,
                                 std::function<bool()> is_elevated)
    : shared_(std::make_shared<Shared>(Shared{std::move(store), system_registry, std::move(is_elevated)})) {
  std::lock_guard lock(shared_->store->mutex);
  shared_->store->db.exec(kServicesSchema);
}

WinResult<std::unique_ptr<ServiceManagerHandle>> StandinServices::open_manager(std::uint32_t access) {
  if (auto code = shared_->fault("", "openManager")) return std::unexpected(*code);
  return std::make_unique<StandinServiceManager>(shared_, access);
}

bool StandinServices::add_service(const StandinService& service) {
  auto key =
      shared_->registry.create_key(RegistryRoot::LocalMachine, std::string(kServicesKeyPath) + "\\" + service.name,
                                   {.access = registry_access::kAllAccess, .view = RegistryView::Key64});
  if (!key) return false;
  auto dword = [&](std::string_view name, std::uint32_t value) {
    const auto data = registry_dword_data(value);
    return (*key)->set_value(name, RegistryValueType::Dword, data) == 0;
  };
  auto text = [&](std::string_view name, std::string_view value, RegistryValueType type) {
    const auto data = registry_string_data(value);
    return (*key)->set_value(name, type, data) == 0;
  };
  bool ok = dword("Type", service.type) && dword("Start", service.start) && dword("ErrorControl", 1);
  if (service.display_name) ok = ok && text("DisplayName", *service.display_name, RegistryValueType::String);
  if (service.image_path) ok = ok && text("ImagePath", *service.image_path, RegistryValueType::ExpandString);
  if (service.description) ok = ok && text("Description", *service.description, RegistryValueType::String);
  if (service.delayed_autostart) ok = ok && dword("DelayedAutostart", *service.delayed_autostart);
  if (service.launch_protected) ok = ok && dword("LaunchProtected", *service.launch_protected);
  if (service.marked_for_deletion) ok = ok && dword("DeleteFlag", 1);
  return ok && set_running(service.name, service.running);
}

bool StandinServices::set_running(std::string_view name, bool running) {
  std::lock_guard lock(shared_->store->mutex);
  auto stmt =
      shared_->store->db.prepare("INSERT OR REPLACE INTO service_status(name_fold, name, state) VALUES(?, ?, ?)");
  stmt.bind(1, registry_name_fold(name))
      .bind(2, name)
      .bind(3, static_cast<std::int64_t>(running ? service_state::kRunning : service_state::kStopped));
  return stmt.step() == SQLITE_DONE;
}

bool StandinServices::inject_fault(const ServiceFault& fault) {
  std::lock_guard lock(shared_->store->mutex);
  auto stmt = shared_->store->db.prepare(
      "INSERT OR REPLACE INTO service_faults(service_fold, service, operation, code) VALUES(?, ?, ?, ?)");
  stmt.bind(1, registry_name_fold(fault.service))
      .bind(2, fault.service)
      .bind(3, fault.operation)
      .bind(4, static_cast<std::int64_t>(fault.code));
  return stmt.step() == SQLITE_DONE;
}

bool StandinServices::clear_faults() {
  std::lock_guard lock(shared_->store->mutex);
  return shared_->store->db.exec("DELETE FROM service_faults") == SQLITE_OK;
}

std::vector<ServiceFault> StandinServices::faults() const {
  std::lock_guard lock(shared_->store->mutex);
  std::vector<ServiceFault> out;
  auto stmt = shared_->store->db.prepare("SELECT service, operation, code FROM service_faults ORDER BY seq");
  while (stmt.step() == SQLITE_ROW) {
    out.push_back({stmt.column_text(0), stmt.column_text(1), static_cast<WinStatus>(stmt.column_int(2))});
  }
  return out;
}

std::vector<std::string> StandinServices::running_services() const {
  std::lock_guard lock(shared_->store->mutex);
  std::vector<std::string> out;
  auto stmt = shared_->store->db.prepare("SELECT name FROM service_status WHERE state = ? ORDER BY name_fold");
  stmt.bind(1, static_cast<std::int64_t>(service_state::kRunning));
  while (stmt.step() == SQLITE_ROW) out.push_back(stmt.column_text(0));
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
