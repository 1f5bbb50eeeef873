#include "core/cleanup/windows_disk_cleanup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "platform/error/bounded_text.h"
#include "platform/host/file_system.h"
#include "platform/host/file_system_time.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::windows_system {

using base::numeric::saturating_add;
using platform::error::bounded_message_text;
namespace log = base::log;

namespace {

struct DiskCleanupKindRow {
  std::string_view log_name;
  std::string_view cleaner_id;
  std::string_view handler_key;
};

constexpr std::array<DiskCleanupKindRow, kWindowsDiskCleanupKindCount> kDiskCleanupKindRows{{
    {"recycle_bin", "special.windows-recycle-bin", ""},
    {"system_logs", "special.windows-system-logs", ""},
    {"internet_cache", "special.windows-internet-cache", "Internet Cache Files"},
    {"delivery_optimization", "special.windows-delivery-optimization", "Delivery Optimization Files"},
    {"defender_cache", "special.windows-defender-cache", "Windows Defender"},
    {"update_cleanup", "special.windows-update-cleanup", "Update Cleanup"},
    {"previous_installations", "special.windows-previous-installations", "Previous Installations"},
}};

constexpr std::string_view kVolumeCachesKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches";

std::string_view windows_status_message(api::WinStatus code) {
  switch (code) {
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 13:
      return "The data is invalid.";
    case 87:
      return "The parameter is incorrect.";
    case 222:
      return "The file type being saved or retrieved has been blocked.";
    case 1223:
      return "The operation was canceled by the user.";
    default:
      return "Unknown error.";
  }
}

}  // namespace

std::string_view disk_cleanup_kind_log_name(WindowsDiskCleanupKind kind) noexcept {
  return kDiskCleanupKindRows[static_cast<std::size_t>(kind)].log_name;
}
std::string_view disk_cleanup_kind_cleaner_id(WindowsDiskCleanupKind kind) noexcept {
  return kDiskCleanupKindRows[static_cast<std::size_t>(kind)].cleaner_id;
}
std::optional<std::string_view> disk_cleanup_handler_key_name(WindowsDiskCleanupKind kind) noexcept {
  const auto name = kDiskCleanupKindRows[static_cast<std::size_t>(kind)].handler_key;
  if (name.empty()) return std::nullopt;
  return name;
}
std::optional<WindowsDiskCleanupKind> disk_cleanup_kind_of_cleaner_id(std::string_view id) noexcept {
  for (std::size_t i = 0; i < kDiskCleanupKindRows.size(); ++i) {
    if (kDiskCleanupKindRows[i].cleaner_id == id) return static_cast<WindowsDiskCleanupKind>(i);
  }
  return std::nullopt;
}
std::string_view disk_cleanup_availability_name(WindowsDiskCleanupAvailability value) noexcept {
  static constexpr std::array<std::string_view, 4> names{"Ready", "NotApplicable", "Limited", "ElevationRequired"};
  return names[static_cast<std::size_t>(value)];
}
std::string_view disk_cleanup_status_name(WindowsDiskCleanupExecutionStatus value) noexcept {
  static constexpr std::array<std::string_view, 5> names{"Completed", "Partial", "VerificationFailed", "Failed",
                                                         "Cancelled"};
  return names[static_cast<std::size_t>(value)];
}

std::string hresult_form(api::HResult result) {
  return fmt::format("HRESULT(0x{:08X})", static_cast<std::uint32_t>(result));
}

std::string system_error_form(api::HResult result) {
  const auto value = static_cast<std::uint32_t>(result);
  std::string_view message = "Unspecified error";
  if ((value & 0xFFFF0000u) == 0x80070000u) {
    message = windows_status_message(value & 0xFFFFu);
  } else if (result == api::hresult::kAbort) {
    message = "Operation aborted";
  } else if (result == api::hresult::kInvalidArgument) {
    message = "The parameter is incorrect.";
  } else if (result == api::hresult::kClassNotRegistered) {
    message = "Class not registered";
  } else if (result == api::hresult::kNotImplemented) {
    message = "Not implemented";
  } else if (result == api::hresult::kFalse) {
    message = "Incorrect function.";
  }
  return fmt::format("Error {{ code: {}, message: \"{}\" }}", hresult_form(result), message);
}

std::string io_error_form(api::WinStatus code) {
  return fmt::format("{} (os error {})", windows_status_message(code), code);
}

// --- lookups ------------------------------------------------------------------

std::expected<bool, api::WinStatus> current_process_is_elevated(const api::WindowsApi& windows) {
  const auto* elevation = windows.elevation;
  if (elevation == nullptr) return std::unexpected(platform::windows::api::win_status::kInvalidHandle);
  auto elevated = elevation->token_elevation();
  if (!elevated) return std::unexpected(elevated.error().code);
  return *elevated;
}

namespace {

// The Windows facility or its answer is missing or unusable here.
std::unexpected<shared::error::CoreError> system_unavailable(std::string diagnostic) {
  return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::Platform, std::move(diagnostic)));
}

}  // namespace

std::expected<std::string, shared::error::CoreError> windows_system_directory(const api::WindowsApi& windows) {
  const auto* system = windows.system;
  if (system == nullptr) return system_unavailable("Windows system directory is unavailable");
  auto directory = system->windows_directory();
  if (!directory || directory->empty() || directory->size() > 32767) {
    return system_unavailable("Windows system directory is unavailable");
  }
  return *directory;
}

std::expected<std::string, shared::error::CoreError> volume_root_of_windows_directory(std::string_view directory) {
  std::string_view rest = directory;
  if (rest.starts_with("\\\\?\\") || rest.starts_with("//?/")) {
    rest.remove_prefix(4);
    const bool drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':';
    if (!drive) return system_unavailable("Windows system directory is not on a local drive");
  }
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    if (rest.size() < 3 || !separator(rest[2])) {
      return system_unavailable("Windows system directory has no drive root");
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return std::string{letter, ':', '\\'};
  }
  if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) {
    return system_unavailable("Windows system directory is not on a local drive");
  }
  return system_unavailable("Windows system directory is not absolute");
}

std::expected<std::string, shared::error::CoreError> windows_system_volume_root(const api::WindowsApi& windows) {
  auto directory = windows_system_directory(windows);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return volume_root_of_windows_directory(*directory);
}

// --- recycle bin ----------------------------------------------------------------

std::expected<RecycleBinQuery, shared::error::CoreError> query_recycle_bin(const api::WindowsApi& windows) {
  auto* facilities = windows.disk_cleanup;
  if (facilities == nullptr) {
    return system_unavailable("recycle bin query failed: " + system_error_form(api::hresult::kNotImplemented));
  }
  auto contents = facilities->query_recycle_bin();
  if (!contents) return system_unavailable("recycle bin query failed: " + system_error_form(contents.error()));
  if (contents->size < 0) return system_unavailable("recycle bin query returned a negative size");
  if (contents->item_count < 0) return system_unavailable("recycle bin query returned a negative item count");
  return RecycleBinQuery{static_cast<std::uint64_t>(contents->size), static_cast<std::uint64_t>(contents->item_count)};
}

WindowsDiskCleanupEstimate scan_windows_recycle_bin(const api::WindowsApi& windows,
                                                    const DiskCleanupCancellation& cancellation) {
  const auto start = api::facilities_now(windows);
  WindowsDiskCleanupEstimate estimate{WindowsDiskCleanupKind::RecycleBin, WindowsDiskCleanupAvailability::Limited};
  if (cancellation && cancellation()) return estimate;
  auto queried = query_recycle_bin(windows);
  estimate.elapsed_ms = api::facilities_elapsed_ms(windows, start);
  if (!queried) {
    log::warn(kDiskCleanupLogTarget, "windows_recycle_bin_scan_limited",
              {{"error", bounded_message_text(queried.error().diagnostic)}});
    return estimate;
  }
  estimate.availability = WindowsDiskCleanupAvailability::Ready;
  estimate.bytes = queried->size;
  estimate.item_count = queried->item_count;
  log::info(kDiskCleanupLogTarget, "windows_recycle_bin_scanned",
            {{"bytes", estimate.bytes}, {"item_count", estimate.item_count}, {"elapsed_ms", estimate.elapsed_ms}});
  return estimate;
}

// --- previous installations ------------------------------------------------------

PreviousInstallationsProbe probe_windows_previous_installations(const api::WindowsApi& windows) {
  auto root = windows_system_volume_root(windows);
  const auto* paths = windows.paths;
  if (!root || paths == nullptr) return {PreviousInstallationsState::unavailable, "volumeUnavailable"};
  const auto host = paths->to_host(*root + "Windows.old");
  if (!host) return {PreviousInstallationsState::unavailable, "volumeUnavailable"};
  auto status = platform::host::symlink_status(*host);
  if (!status) {
    using platform::error::IoErrorKind;
    if (status.error().kind == IoErrorKind::NotFound) return {PreviousInstallationsState::absent, ""};
    if (status.error().kind == IoErrorKind::PermissionDenied) {
      return {PreviousInstallationsState::present, "accessRestricted"};
    }
    return {PreviousInstallationsState::unavailable, "probeFailed"};
  }
  if (status->is_directory()) return {PreviousInstallationsState::present, "directoryPresent"};
  return {PreviousInstallationsState::unavailable, "unexpectedEntryType"};
}

namespace {

WindowsDiskCleanupEstimate record_previous_installations_scan(WindowsDiskCleanupAvailability availability,
                                                              std::uint64_t item_count, std::string_view reason,
                                                              const api::WindowsApi& windows,
                                                              platform::host::MonotonicTime start) {
  WindowsDiskCleanupEstimate estimate{WindowsDiskCleanupKind::PreviousInstallations, availability, 0, item_count,
                                      api::facilities_elapsed_ms(windows, start)};
  log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_scanned",
            {{"kind", "previous_installations"},
             {"availability", disk_cleanup_availability_name(availability)},
             {"bytes", 0},
             {"item_count", item_count},
             {"handler_count", 0},
             {"failed_handler_count", 0},
             {"probe_reason", reason},
             {"elapsed_ms", estimate.elapsed_ms}});
  return estimate;
}

// Nothing when the kind goes to the handler phase (Windows.old present, process elevated).
std::optional<WindowsDiskCleanupEstimate> scan_previous_installations_directly(const api::WindowsApi& windows) {
  const auto start = api::facilities_now(windows);
  const auto probe = probe_windows_previous_installations(windows);
  using enum WindowsDiskCleanupAvailability;
  switch (probe.state) {
    case PreviousInstallationsState::absent:
      return record_previous_installations_scan(NotApplicable, 0, "absent", windows, start);
    case PreviousInstallationsState::unavailable:
      return record_previous_installations_scan(Limited, 0, probe.reason, windows, start);
    case PreviousInstallationsState::present:
      break;
  }
  const auto elevated = current_process_is_elevated(windows);
  if (!elevated) {
    log::warn(kDiskCleanupLogTarget, "windows_previous_installations_probe_limited",
              {{"reason", "elevationStateUnavailable"}, {"error_code", elevated.error()}});
    return record_previous_installations_scan(Limited, 0, "elevationStateUnavailable", windows, start);
  }
  if (*elevated) return std::nullopt;
  return record_previous_installations_scan(ElevationRequired, 1, probe.reason, windows, start);
}

}  // namespace

// --- handlers ------------------------------------------------------------------

void log_cleanup_handler_failure(WindowsDiskCleanupKind kind, std::string_view stage, std::string_view message,
                                 std::optional<api::HResult> code) {
  const bool denied = code == api::hresult::kAccessDenied;
  log::warn(kDiskCleanupLogTarget, "windows_disk_cleanup_handler_failed",
            {{"kind", disk_cleanup_kind_log_name(kind)},
             {"stage", stage},
             {"code", denied ? "access_denied" : "native_failure"},
             {"error", bounded_message_text(message)}});
}

namespace detail {

class CleanupHandlerCallback final : public api::DiskCleanupProgress {
 public:
  explicit CleanupHandlerCallback(DiskCleanupCancellation cancellation) : cancellation_(std::move(cancellation)) {}
  api::HResult scan_progress() override { return answer(); }
  api::HResult purge_progress() override { return answer(); }

 private:
  api::HResult answer() const { return cancellation_ && cancellation_() ? api::hresult::kAbort : api::hresult::kOk; }
  DiskCleanupCancellation cancellation_;
};

struct ActiveCleanupHandler {
  std::string key_name;
  std::unique_ptr<api::DiskCleanupHandler> handler;
  std::unique_ptr<CleanupHandlerCallback> callback;
};

// A handler's failure: its text and, when the handler answered with one, its HRESULT.
struct HandlerFailure {
  std::string text;
  std::optional<api::HResult> code;
};

HandlerFailure handler_failure(std::string_view context, api::HResult code) {
  return {std::string(context) + system_error_form(code), code};
}

std::expected<ActiveCleanupHandler, HandlerFailure> activate_cleanup_handler(
    const api::WindowsApi& windows, api::RegistryKey& key, std::string_view key_name, std::string_view volume_root,
    const DiskCleanupCancellation& cancellation) {
  auto value = key.query_value("");
  if (!value) {
    return std::unexpected(HandlerFailure{"cleanup handler class is unavailable: " + io_error_form(value.error()), {}});
  }
  using api::RegistryValueType;
  if (value->type != RegistryValueType::String && value->type != RegistryValueType::ExpandString &&
      value->type != RegistryValueType::MultiString) {
    return std::unexpected(HandlerFailure{"cleanup handler class is unavailable: " + io_error_form(222), {}});
  }
  std::string text = api::decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (auto& c : text) {
    if (c == '\0') c = '\n';
  }
  if (text.size() > 1 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  bool valid = text.size() == 36;
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    valid = hyphen ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!valid)
    return std::unexpected(handler_failure("cleanup handler class is invalid: ", api::hresult::kInvalidArgument));
  auto* facilities = windows.disk_cleanup;
  if (facilities == nullptr) {
    return std::unexpected(handler_failure("cleanup handler activation failed: ", api::hresult::kNotImplemented));
  }
  auto created = facilities->create_handler(text);
  if (!created || !*created) {
    return std::unexpected(
        handler_failure("cleanup handler activation failed: ", created ? api::hresult::kNoInterface : created.error()));
  }
  const auto initialized = (*created)->initialize(key, volume_root, key_name);
  if (initialized < 0) return std::unexpected(handler_failure("cleanup handler initialization failed: ", initialized));
  return ActiveCleanupHandler{std::string(key_name), std::move(*created),
                              std::make_unique<CleanupHandlerCallback>(cancellation)};
}

struct HandlerCancelled {};
using HandlerMeasurement = std::variant<std::uint64_t, HandlerCancelled, HandlerFailure>;

HandlerMeasurement measure_cleanup_handler(ActiveCleanupHandler& active) {
  std::uint64_t size = 0;
  const auto result = active.handler->get_space_used(size, *active.callback);
  if (result == api::hresult::kFileNotFound || result == api::hresult::kPathNotFound) return std::uint64_t{0};
  if (result == api::hresult::kAbort) return HandlerCancelled{};
  if (result == api::hresult::kFalse) return HandlerFailure{"cleanup handler measurement is unavailable", {}};
  if (result < 0) return HandlerFailure{"cleanup handler measurement failed: " + hresult_form(result), result};
  if (size == UINT64_MAX) return HandlerFailure{"cleanup handler returned an unknown size", {}};
  return size;
}

void release_cleanup_handler(ActiveCleanupHandler& active) {
  const auto result = active.handler->deactivate();
  if (result < 0) {
    log::warn(kDiskCleanupLogTarget, "windows_disk_cleanup_handler_deactivate_failed",
              {{"handler", active.key_name}, {"error", bounded_message_text(system_error_form(result))}});
  }
  active.handler.reset();
  active.callback.reset();
}

std::expected<api::RegistryKeyPtr, std::string> open_volume_caches_key(const api::WindowsApi& windows) {
  auto* registry = windows.registry;
  if (registry == nullptr) {
    return std::unexpected("Windows disk cleanup registry is unavailable: " +
                           io_error_form(api::win_status::kInvalidHandle));
  }
  auto key = registry->open_key(api::RegistryRoot::LocalMachine, kVolumeCachesKey, {});
  if (!key) return std::unexpected("Windows disk cleanup registry is unavailable: " + io_error_form(key.error()));
  return std::move(*key);
}

// COM for one scan or execution: whether this call must undo its initialisation.
std::expected<bool, std::string> initialize_disk_cleanup_com(const api::WindowsApi& windows) {
  auto* com = windows.com;
  if (com == nullptr) return false;
  const auto result = com->initialize_multithreaded();
  if (result == api::hresult::kChangedMode) return false;
  if (result < 0) return std::unexpected("native disk cleanup COM initialization failed: " + hresult_form(result));
  return true;
}

void uninitialize_disk_cleanup_com(const api::WindowsApi& windows, bool initialized) {
  if (auto* com = windows.com; initialized && com != nullptr) com->uninitialize();
}

}  // namespace detail

WindowsDiskCleanupEstimate scan_volume_caches_handler(const api::WindowsApi& windows, api::RegistryKey& volume_caches,
                                                      std::string_view volume_root, WindowsDiskCleanupKind kind,
                                                      const DiskCleanupCancellation& cancellation) {
  const auto start = api::facilities_now(windows);
  std::uint64_t handlers = 0, failed = 0, bytes = 0, items = 0;
  const auto cancelled = [&] {
    return WindowsDiskCleanupEstimate{kind, WindowsDiskCleanupAvailability::Limited, 0, 0,
                                      api::facilities_elapsed_ms(windows, start)};
  };
  if (const auto key_name = disk_cleanup_handler_key_name(kind)) {
    if (cancellation && cancellation()) return cancelled();
    std::optional<detail::HandlerFailure> failure;
    auto key = volume_caches.open_subkey(*key_name, {});
    if (!key && key.error() != api::win_status::kFileNotFound) {
      failure = detail::HandlerFailure{"cleanup handler registry access failed: " + io_error_form(key.error()), {}};
    } else if (key) {
      auto active = detail::activate_cleanup_handler(windows, **key, *key_name, volume_root, cancellation);
      if (!active) {
        failure = active.error();
      } else {
        auto measured = detail::measure_cleanup_handler(*active);
        if (std::holds_alternative<detail::HandlerCancelled>(measured)) {
          detail::release_cleanup_handler(*active);
          return cancelled();
        }
        if (const auto* size = std::get_if<std::uint64_t>(&measured)) {
          handlers = saturating_add(handlers, 1);
          bytes = saturating_add(bytes, *size);
          if (*size > 0) items = saturating_add(items, 1);
        } else {
          failure = std::get<detail::HandlerFailure>(measured);
        }
        detail::release_cleanup_handler(*active);
      }
    }
    if (failure) {
      handlers = saturating_add(handlers, 1);
      failed = saturating_add(failed, 1);
      log_cleanup_handler_failure(kind, "scan", failure->text, failure->code);
    }
  }
  using enum WindowsDiskCleanupAvailability;
  const auto availability = handlers == 0 ? NotApplicable : failed > 0 ? Limited : Ready;
  const WindowsDiskCleanupEstimate estimate{kind, availability, bytes, items, api::facilities_elapsed_ms(windows, start)};
  log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_scanned",
            {{"kind", disk_cleanup_kind_log_name(kind)},
             {"availability", disk_cleanup_availability_name(availability)},
             {"bytes", bytes},
             {"item_count", items},
             {"handler_count", handlers},
             {"failed_handler_count", failed},
             {"elapsed_ms", estimate.elapsed_ms}});
  return estimate;
}

// --- scan and cache -------------------------------------------------------------

namespace {

void warn_disk_cleanup_cache_poisoned(std::string_view event) {
  log::warn(kDiskCleanupLogTarget, event, {{"reason", "poisoned"}});
}

void update_disk_cleanup_cache(DiskCleanupCache& cache, std::span<const WindowsDiskCleanupEstimate> estimates) {
  const base::sync::PoisonableMutex::Lock lock(cache.mutex);
  if (!lock.usable()) {
    warn_disk_cleanup_cache_poisoned("windows_disk_cleanup_cache_update_failed");
    return;
  }
  cache.created = true;
  for (const auto& estimate : estimates) {
    if (estimate.availability != WindowsDiskCleanupAvailability::Limited) cache.entries[estimate.kind] = estimate;
  }
}

}  // namespace

void DiskCleanupCache::invalidate() {
  const base::sync::PoisonableMutex::Lock lock(mutex);
  if (!created) return;
  if (!lock.usable()) {
    warn_disk_cleanup_cache_poisoned("windows_disk_cleanup_cache_invalidate_failed");
    return;
  }
  entries.clear();
}

std::vector<WindowsDiskCleanupEstimate> order_disk_cleanup_results(
    std::span<const WindowsDiskCleanupKind> requested, std::span<const WindowsDiskCleanupEstimate> results) {
  std::map<WindowsDiskCleanupKind, WindowsDiskCleanupEstimate> by_kind;
  for (const auto& result : results) by_kind.insert_or_assign(result.kind, result);
  std::vector<WindowsDiskCleanupEstimate> ordered;
  ordered.reserve(requested.size());
  for (const auto kind : requested) {
    if (const auto found = by_kind.find(kind); found != by_kind.end()) ordered.push_back(found->second);
  }
  return ordered;
}

std::vector<WindowsDiskCleanupEstimate> scan_windows_disk_cleanup(const api::WindowsApi& windows,
                                                                  std::span<const WindowsDiskCleanupKind> kinds,
                                                                  const DiskCleanupCancellation& cancellation,
                                                                  bool use_cache, DiskCleanupCache* given) {
  // Without the program's cache a scan measures what it is asked and keeps nothing.
  DiskCleanupCache scan_only;
  auto& cache = given != nullptr ? *given : scan_only;
  std::vector<WindowsDiskCleanupEstimate> results;
  std::vector<WindowsDiskCleanupKind> pending;
  {
    const base::sync::PoisonableMutex::Lock lock(cache.mutex);
    if (!lock.usable()) {
      // Nothing kept can be trusted: every kind is measured, and nothing is kept afterwards.
      if (!use_cache && cache.created) warn_disk_cleanup_cache_poisoned("windows_disk_cleanup_cache_invalidate_failed");
      for (const auto kind : kinds) {
        if (use_cache) warn_disk_cleanup_cache_poisoned("windows_disk_cleanup_cache_unavailable");
        pending.push_back(kind);
      }
    }
    for (const auto kind : kinds) {
      if (!lock.usable()) break;
      if (!use_cache) {
        cache.entries.erase(kind);
        pending.push_back(kind);
        continue;
      }
      cache.created = true;
      if (const auto hit = cache.entries.find(kind); hit != cache.entries.end()) {
        auto copy = hit->second;
        copy.elapsed_ms = 0;
        results.push_back(copy);
      } else {
        pending.push_back(kind);
      }
    }
  }
  if (pending.empty()) {
    log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_scan_cache_hit", {{"kind_count", kinds.size()}});
    return order_disk_cleanup_results(kinds, results);
  }
  std::vector<WindowsDiskCleanupEstimate> measured;
  std::vector<WindowsDiskCleanupKind> handler_kinds;
  for (const auto kind : pending) {
    switch (kind) {
      case WindowsDiskCleanupKind::RecycleBin:
        measured.push_back(scan_windows_recycle_bin(windows, cancellation));
        break;
      case WindowsDiskCleanupKind::SystemLogs:
        measured.push_back(scan_windows_system_logs(windows, cancellation));
        break;
      case WindowsDiskCleanupKind::PreviousInstallations:
        if (auto direct = scan_previous_installations_directly(windows)) {
          measured.push_back(*direct);
        } else {
          handler_kinds.push_back(kind);
        }
        break;
      default:
        handler_kinds.push_back(kind);
        break;
    }
  }
  if (!handler_kinds.empty()) {
    const auto start = api::facilities_now(windows);
    auto com = detail::initialize_disk_cleanup_com(windows);
    auto key = detail::open_volume_caches_key(windows);
    auto root = windows_system_volume_root(windows);
    if (com && key && root) {
      for (const auto kind : handler_kinds) {
        measured.push_back(scan_volume_caches_handler(windows, **key, *root, kind, cancellation));
      }
      key->reset();
      detail::uninitialize_disk_cleanup_com(windows, *com);
    } else {
      if (com) detail::uninitialize_disk_cleanup_com(windows, *com);
      const std::string error = !com ? com.error() : !key ? key.error() : root.error().diagnostic;
      log::warn(kDiskCleanupLogTarget, "windows_disk_cleanup_scan_limited",
                {{"reason", "initialization"}, {"error", bounded_message_text(error)}});
      for (const auto kind : handler_kinds) {
        measured.push_back({kind, WindowsDiskCleanupAvailability::Limited, 0, 0, api::facilities_elapsed_ms(windows, start)});
      }
    }
  }
  update_disk_cleanup_cache(cache, measured);
  results.insert(results.end(), measured.begin(), measured.end());
  return order_disk_cleanup_results(kinds, results);
}

WindowsDiskCleanupEstimate scan_windows_system_logs(const api::WindowsApi& windows,
                                                    const DiskCleanupCancellation& cancellation) {
  const auto start = api::facilities_now(windows);
  WindowsDiskCleanupEstimate estimate{WindowsDiskCleanupKind::SystemLogs, WindowsDiskCleanupAvailability::Limited};
  auto collected = collect_system_log_files(windows, cancellation);
  estimate.elapsed_ms = api::facilities_elapsed_ms(windows, start);
  if (!collected) {
    if (const auto* text = std::get_if<std::string>(&collected.error())) {
      log::warn(kDiskCleanupLogTarget, "windows_system_log_scan_limited", {{"error", bounded_message_text(*text)}});
    }
    return estimate;
  }
  for (const auto& candidate : collected->candidates) estimate.bytes = saturating_add(estimate.bytes, candidate.size);
  estimate.item_count = collected->candidates.size();
  estimate.availability = collected->root_count == 0 ? WindowsDiskCleanupAvailability::NotApplicable
                                                     : WindowsDiskCleanupAvailability::Ready;
  log::info(kDiskCleanupLogTarget, "windows_system_log_scanned",
            {{"availability", disk_cleanup_availability_name(estimate.availability)},
             {"bytes", estimate.bytes},
             {"item_count", estimate.item_count},
             {"root_count", collected->root_count},
             {"skipped_count", collected->skipped_count},
             {"elapsed_ms", estimate.elapsed_ms}});
  return estimate;
}

}  // namespace quillmere::core::cleanup::windows_system

// --- system log files -------------------------------------------------------------

namespace quillmere::core::cleanup::windows_system {

namespace {

constexpr std::uint32_t kSystemLogReadOnlyAttribute = 0x1;
constexpr std::uint64_t kSystemLogMinimumAgeSeconds = 259'200;
constexpr std::uint64_t kSystemLogMaximumDepth = 16;

// A file nobody may write is the host's counterpart of the read-only attribute.
rules::EntryMetadata system_log_metadata(const platform::host::EntryStatus& status) {
  auto metadata = cleanup_entry_metadata(status);
  // The system's own logs are written in place, never unpacked with older times: their last write
  // is their age.
  metadata.last_change = platform::host::WallTime(
      std::chrono::duration_cast<platform::host::WallTime::duration>(std::chrono::nanoseconds(status.modified_ns)));
  if ((status.mode & 0222u) == 0) metadata.attributes |= kSystemLogReadOnlyAttribute;
  return metadata;
}

// The moment the system logs' ages count to. Their ages are measured against their file stamps,
// which the kernel takes from its coarse clock: the file system's own time, read in the folder that
// holds them, is the one those stamps are on. Where it gives none, the facilities' clock stands in,
// and the log says so.
platform::host::WallTime system_log_ages_at(const api::WindowsApi& windows,
                                            const std::filesystem::path& folder) {
  auto stamped = platform::host::file_system_now(folder);
  if (stamped) return *stamped;
  log::warn(kDiskCleanupLogTarget, "windows_system_log_ages_from_clock",
            {{"error_kind", std::string(platform::error::io_error_kind_name(stamped.error().kind))},
             {"error", bounded_message_text(stamped.error().message)}});
  return windows.clock.wall_now();
}

}  // namespace

bool system_log_file_is_eligible(const std::filesystem::path& path, const rules::EntryMetadata& metadata,
                                 platform::host::WallTime now) {
  if ((metadata.attributes & (kSystemLogReadOnlyAttribute | rules::kAttributeDirectory)) != 0) return false;
  if ((metadata.attributes & rules::kAttributeReparsePoint) != 0 &&
      (metadata.reparse_tag & rules::kReparseTagNameSurrogate) != 0) {
    return false;
  }
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.size() != 3) return false;
  static constexpr std::array<std::string_view, 12> kEligible{"bak", "cab", "dmp", "err", "etl", "lo_",
                                                              "log", "old", "out", "tmp", "txt", "xml"};
  std::string lowered(extension);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(kEligible.begin(), kEligible.end(), lowered) == kEligible.end()) return false;
  if (metadata.last_change > now) return false;
  return now - metadata.last_change >= std::chrono::seconds(kSystemLogMinimumAgeSeconds);
}

std::expected<SystemLogCollection, std::variant<SystemLogsCancelled, std::string>> collect_system_log_files(
    const api::WindowsApi& windows, const DiskCleanupCancellation& cancellation) {
  using Failure = std::variant<SystemLogsCancelled, std::string>;
  auto directory = windows_system_directory(windows);
  if (!directory) return std::unexpected(Failure(std::move(directory.error().diagnostic)));
  const auto* paths = windows.paths;
  const auto host = paths != nullptr ? paths->to_host(*directory) : std::nullopt;
  if (!host) return std::unexpected(Failure(std::string("Windows system directory is unavailable")));
  const auto now = system_log_ages_at(windows, *host);
  const std::array<std::filesystem::path, 3> roots{*host / "Panther", *host / "Logs", *host / "System32" / "LogFiles"};
  SystemLogCollection collection;
  collection.ages_at = now;
  const auto skip = [&] { collection.skipped_count = saturating_add(collection.skipped_count, 1); };
  for (const auto& root : roots) {
    if (cancellation && cancellation()) return std::unexpected(Failure(SystemLogsCancelled{}));
    auto status = platform::host::symlink_status(root);
    if (!status) {
      if (status.error().kind != platform::error::IoErrorKind::NotFound) skip();
      continue;
    }
    if (!status->is_directory()) {
      skip();
      continue;
    }
    collection.root_count = saturating_add(collection.root_count, 1);
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> stack{{root, 0}};
    while (!stack.empty()) {
      if (cancellation && cancellation()) return std::unexpected(Failure(SystemLogsCancelled{}));
      const auto [folder, depth] = stack.back();
      stack.pop_back();
      auto listing = list_cleanup_directory(folder);
      if (!listing) {
        skip();
        continue;
      }
      if (listing->failure) skip();
      for (const auto& name : listing->names) {
        const auto entry = folder / name;
        auto entry_status = platform::host::symlink_status(entry);
        if (!entry_status) {
          skip();
          continue;
        }
        const auto metadata = system_log_metadata(*entry_status);
        if ((metadata.attributes & rules::kAttributeReparsePoint) != 0) {
          skip();
        } else if (entry_status->is_directory()) {
          if (depth < kSystemLogMaximumDepth) {
            stack.emplace_back(entry, depth + 1);
          } else {
            skip();
          }
        } else if (system_log_file_is_eligible(entry, metadata, now)) {
          collection.candidates.push_back({entry, metadata.size});
        }
      }
    }
  }
  return collection;
}

// --- execution -------------------------------------------------------------------

namespace {

namespace pd = filesystem::permanent_delete;
using enum WindowsDiskCleanupExecutionStatus;

WindowsDiskCleanupExecutionResult execute_recycle_bin(const api::WindowsApi& windows,
                                                      const DiskCleanupCancellation& cancellation) {
  WindowsDiskCleanupExecutionResult result{WindowsDiskCleanupKind::RecycleBin, Failed};
  auto before = query_recycle_bin(windows);
  if (!before) {
    log::warn(kDiskCleanupLogTarget, "windows_recycle_bin_preflight_failed",
              {{"error", bounded_message_text(before.error().diagnostic)}});
    result.failed_item_count = 1;
    return result;
  }
  result.bytes_expected = before->size;
  if (cancellation && cancellation()) {
    result.status = Cancelled;
    return result;
  }
  if (before->size == 0 && before->item_count == 0) {
    result.status = Completed;
  } else {
    auto* facilities = windows.disk_cleanup;
    const auto emptied = facilities != nullptr ? facilities->empty_recycle_bin() : api::hresult::kNotImplemented;
    auto after = query_recycle_bin(windows);
    if (!after) {
      log::warn(kDiskCleanupLogTarget, "windows_recycle_bin_verification_failed",
                {{"purge_succeeded", emptied >= 0}, {"error", bounded_message_text(after.error().diagnostic)}});
      result.status = VerificationFailed;
      result.failed_item_count = 1;
      return result;
    }
    result.released_bytes = after->size < before->size ? before->size - after->size : 0;
    result.affected_item_count = after->item_count < before->item_count ? before->item_count - after->item_count : 0;
    if (emptied >= 0 && after->size == 0 && after->item_count == 0) {
      result.status = Completed;
    } else {
      result.failed_item_count = after->item_count == 0 ? 1 : after->item_count;
      result.status = after->size < before->size || after->item_count < before->item_count ? Partial : Failed;
      if (emptied < 0) {
        log::warn(kDiskCleanupLogTarget, "windows_recycle_bin_empty_failed",
                  {{"error", bounded_message_text(system_error_form(emptied))}});
      }
    }
  }
  log::info(kDiskCleanupLogTarget, "windows_recycle_bin_cleanup_finished",
            {{"status", disk_cleanup_status_name(result.status)},
             {"expected_bytes", result.bytes_expected},
             {"released_bytes", result.released_bytes},
             {"affected_item_count", result.affected_item_count},
             {"failed_item_count", result.failed_item_count}});
  return result;
}

// One collected log file, checked again and removed through the staged delete
// engine, which pins the file it inspected: a file swapped in after the check
// is not the one deleted. False when it was refused or failed.
enum class SystemLogDeletion : std::uint8_t { deleted, vanished, refused };

SystemLogDeletion delete_system_log_file(const SystemLogCandidate& candidate,
                                         platform::host::WallTime ages_at, const pd::Deleter& deleter) {
  auto status = platform::host::symlink_status(candidate.path);
  if (!status) {
    return status.error().kind == platform::error::IoErrorKind::NotFound ? SystemLogDeletion::vanished
                                                                         : SystemLogDeletion::refused;
  }
  const auto metadata = system_log_metadata(*status);
  if ((metadata.attributes & rules::kAttributeReparsePoint) != 0 ||
      !system_log_file_is_eligible(candidate.path, metadata, ages_at) ||
      metadata.size != candidate.size) {
    return SystemLogDeletion::refused;
  }
  auto target = pd::inspect_permanent_delete_target(candidate.path, deleter);
  if (!target) {
    auto again = platform::host::symlink_status(candidate.path);
    return !again && again.error().kind == platform::error::IoErrorKind::NotFound ? SystemLogDeletion::vanished
                                                                                  : SystemLogDeletion::refused;
  }
  if (!target->metadata.is_regular_file() || target->metadata.identity != status->identity ||
      target->metadata.size != candidate.size) {
    return SystemLogDeletion::refused;
  }
  auto deleted = pd::permanently_delete_item(std::move(*target), candidate.size, 1, deleter);
  return deleted ? SystemLogDeletion::deleted : SystemLogDeletion::refused;
}

WindowsDiskCleanupExecutionResult execute_system_logs(const api::WindowsApi& windows,
                                                      const DiskCleanupCancellation& cancellation,
                                                      const pd::Deleter& deleter) {
  WindowsDiskCleanupExecutionResult result{WindowsDiskCleanupKind::SystemLogs, Failed};
  auto collected = collect_system_log_files(windows, cancellation);
  if (!collected) {
    if (const auto* text = std::get_if<std::string>(&collected.error())) {
      log::warn(kDiskCleanupLogTarget, "windows_system_log_preflight_failed", {{"error", bounded_message_text(*text)}});
      result.failed_item_count = 1;
    } else {
      result.status = Cancelled;
    }
    return result;
  }
  for (const auto& candidate : collected->candidates) {
    result.bytes_expected = saturating_add(result.bytes_expected, candidate.size);
  }
  bool stopped = false;
  for (const auto& candidate : collected->candidates) {
    if (cancellation && cancellation()) {
      stopped = true;
      break;
    }
    switch (delete_system_log_file(candidate, collected->ages_at, deleter)) {
      case SystemLogDeletion::deleted:
        result.affected_item_count = saturating_add(result.affected_item_count, 1);
        break;
      case SystemLogDeletion::vanished:
        break;
      case SystemLogDeletion::refused:
        result.failed_item_count = saturating_add(result.failed_item_count, 1);
        break;
    }
  }
  auto verified = collect_system_log_files(windows, [] { return false; });
  if (!verified) {
    result.failed_item_count = saturating_add(result.failed_item_count, 1);
  } else {
    std::uint64_t remaining = 0;
    for (const auto& candidate : verified->candidates) remaining = saturating_add(remaining, candidate.size);
    result.released_bytes = remaining < result.bytes_expected ? result.bytes_expected - remaining : 0;
  }
  result.status = stopped                           ? Cancelled
                  : result.failed_item_count == 0   ? Completed
                  : result.affected_item_count == 0 ? Failed
                                                    : Partial;
  log::info(kDiskCleanupLogTarget, "windows_system_log_cleanup_finished",
            {{"status", disk_cleanup_status_name(result.status)},
             {"expected_bytes", result.bytes_expected},
             {"released_bytes", result.released_bytes},
             {"affected_item_count", result.affected_item_count},
             {"failed_item_count", result.failed_item_count}});
  return result;
}

WindowsDiskCleanupExecutionResult finish_windows_disk_cleanup_execution(WindowsDiskCleanupExecutionResult result,
                                                                        const api::WindowsApi& windows,
                                                              platform::host::MonotonicTime start) {
  log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_execution_finished",
            {{"kind", disk_cleanup_kind_log_name(result.kind)},
             {"status", disk_cleanup_status_name(result.status)},
             {"bytes_expected", result.bytes_expected},
             {"released_bytes", result.released_bytes},
             {"affected_item_count", result.affected_item_count},
             {"failed_item_count", result.failed_item_count},
             {"elapsed_ms", api::facilities_elapsed_ms(windows, start)}});
  return result;
}

WindowsDiskCleanupExecutionResult execute_handler_kind(const api::WindowsApi& windows, WindowsDiskCleanupKind kind,
                                                       const DiskCleanupCancellation& cancellation) {
  const auto start = api::facilities_now(windows);
  log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_execution_started",
            {{"kind", disk_cleanup_kind_log_name(kind)}});
  WindowsDiskCleanupExecutionResult result{kind, Failed};
  const auto setup_failed = [&] {
    result.failed_item_count = 1;
    return finish_windows_disk_cleanup_execution(result, windows, start);
  };
  auto com = detail::initialize_disk_cleanup_com(windows);
  if (!com) return setup_failed();
  struct ComScope {
    const api::WindowsApi& windows;
    bool initialized;
    ~ComScope() { detail::uninitialize_disk_cleanup_com(windows, initialized); }
  } com_scope{windows, *com};
  auto volume_caches = detail::open_volume_caches_key(windows);
  if (!volume_caches) return setup_failed();
  auto root = windows_system_volume_root(windows);
  if (!root) return setup_failed();
  bool verification_flag = false;
  const bool previous = kind == WindowsDiskCleanupKind::PreviousInstallations;
  if (const auto key_name = disk_cleanup_handler_key_name(kind)) {
    if (cancellation && cancellation()) {
      result.status = Cancelled;
      return finish_windows_disk_cleanup_execution(result, windows, start);
    }
    auto key = (*volume_caches)->open_subkey(*key_name, {});
    if (!key && key.error() != api::win_status::kFileNotFound) {
      // A key that exists but cannot be read is a failure, not nothing to do.
      log_cleanup_handler_failure(kind, "initialize",
                                  "cleanup handler registry access failed: " + io_error_form(key.error()));
      result.failed_item_count = saturating_add(result.failed_item_count, 1);
    } else if (key) {
      auto active = detail::activate_cleanup_handler(windows, **key, *key_name, *root, cancellation);
      if (!active) {
        log_cleanup_handler_failure(kind, "initialize", active.error().text, active.error().code);
        result.failed_item_count = saturating_add(result.failed_item_count, 1);
      } else {
        const auto fail = [&](std::string_view stage, const detail::HandlerFailure& failure, bool attempted,
                              std::uint64_t n) {
          if (attempted) {
            result.bytes_expected = saturating_add(result.bytes_expected, n);
            verification_flag = true;
          }
          result.failed_item_count = saturating_add(result.failed_item_count, 1);
          log_cleanup_handler_failure(kind, stage, failure.text, failure.code);
        };
        auto before = detail::measure_cleanup_handler(*active);
        if (std::holds_alternative<detail::HandlerCancelled>(before)) {
          detail::release_cleanup_handler(*active);
          result.status = Cancelled;
          return finish_windows_disk_cleanup_execution(result, windows, start);
        }
        if (const auto* failure = std::get_if<detail::HandlerFailure>(&before)) {
          fail("preflight", *failure, false, 0);
        } else if (const auto n = std::get<std::uint64_t>(before); n > 0) {
          const auto purged = active->handler->purge(n, *active->callback);
          if (purged == api::hresult::kAbort) {
            result.bytes_expected = saturating_add(result.bytes_expected, n);
            detail::release_cleanup_handler(*active);
            if (previous) {
              result.status = VerificationFailed;
              result.failed_item_count = saturating_add(result.failed_item_count, 1);
            } else {
              result.status = Cancelled;
            }
            return finish_windows_disk_cleanup_execution(result, windows, start);
          }
          if (purged != api::hresult::kOk) {
            fail("purge", {"cleanup handler execution failed: " + hresult_form(purged), purged}, true, n);
          } else {
            auto after = detail::measure_cleanup_handler(*active);
            if (std::holds_alternative<detail::HandlerCancelled>(after)) {
              fail("verify", {"cleanup handler operation was cancelled", {}}, true, n);
            } else if (const auto* after_failure = std::get_if<detail::HandlerFailure>(&after)) {
              fail("verify", *after_failure, true, n);
            } else if (const auto a = std::get<std::uint64_t>(after); a < n) {
              result.bytes_expected = saturating_add(result.bytes_expected, n);
              result.released_bytes = saturating_add(result.released_bytes, n - a);
              result.affected_item_count = saturating_add(result.affected_item_count, 1);
            } else {
              result.bytes_expected = saturating_add(result.bytes_expected, n);
              result.failed_item_count = saturating_add(result.failed_item_count, 1);
              verification_flag = true;
              log::warn(kDiskCleanupLogTarget, "windows_disk_cleanup_verification_failed",
                        {{"kind", disk_cleanup_kind_log_name(kind)}, {"reason", "no_release"}});
            }
          }
        }
        detail::release_cleanup_handler(*active);
      }
    }
  }
  result.status = previous && verification_flag     ? VerificationFailed
                  : result.failed_item_count == 0   ? Completed
                  : result.affected_item_count == 0 ? Failed
                                                    : Partial;
  return finish_windows_disk_cleanup_execution(result, windows, start);
}

}  // namespace

WindowsDiskCleanupExecutionResult execute_windows_disk_cleanup(const api::WindowsApi& windows,
                                                               WindowsDiskCleanupKind kind,
                                                               const DiskCleanupCancellation& cancellation,
                                                               DiskCleanupCache* cache, const pd::Deleter& deleter) {
  // Before and after: no estimate of a disk that is being changed, or was, is served.
  if (cache != nullptr) cache->invalidate();
  const auto executed = [&] {
    switch (kind) {
      case WindowsDiskCleanupKind::RecycleBin:
        return execute_recycle_bin(windows, cancellation);
      case WindowsDiskCleanupKind::SystemLogs:
        return execute_system_logs(windows, cancellation, deleter);
      default:
        return execute_handler_kind(windows, kind, cancellation);
    }
  }();
  if (cache != nullptr) cache->invalidate();
  return executed;
}

WindowsDiskCleanupExecutionResult execute_machine_disk_cleanup_handler(const api::WindowsApi& windows,
                                                                       WindowsDiskCleanupKind kind,
                                                                       const DiskCleanupCancellation& cancellation) {
  if (kind == WindowsDiskCleanupKind::RecycleBin || kind == WindowsDiskCleanupKind::SystemLogs) {
    return WindowsDiskCleanupExecutionResult{kind, Failed};
  }
  return execute_handler_kind(windows, kind, cancellation);
}

}  // namespace quillmere::core::cleanup::windows_system
