#pragma once

// The startup items service: one scan of every startup source kept as the
// current catalog session, change plans checked against that session and a
// fresh reading, and their execution through the operation runner with a
// history record and a catalog read again afterwards.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/history/operation_record.h"
#include "core/operations/area_services.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "core/startup/catalog_aggregation.h"
#include "core/startup/change_records.h"
#include "platform/elevation/session_client.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/startup_change_dispatch.h"

namespace quillmere::core::startup {

using platform::windows::startup::PlatformStartupChangeRequest;

struct StartupCatalogSession {
  StartupCatalog catalog;
  // Item id to the platform item and the id of the source that reported it.
  std::map<std::string, std::pair<PlatformStartupItem, std::string>> items;
};

// What the service works with; empty members are the process's own.
// The last catalog scanned and the one prepared plan, which the next execution takes.
class StartupServiceState;
[[nodiscard]] std::shared_ptr<StartupServiceState> make_startup_service_state();

struct StartupServiceContext {
  std::function<std::vector<PlatformStartupSourceScan>(std::function<bool()>)> list_sources{};
  std::function<std::expected<platform::windows::startup::StartupChangeResults, platform::error::PlatformError>(
      std::span<const PlatformStartupChangeRequest>, const std::string& authorization_prompt)>
      apply_changes{};
  // How the platform's changes start their elevated helper: the program's launch.
  platform::elevation::HelperLaunch helper_launch{};
  // The Windows facilities the sources are listed and changed through when no list or apply is given.
  platform::windows::api::WindowsApi windows;
  // Kept across the calls of one program; every copy of the context shares it.
  std::shared_ptr<StartupServiceState> state = make_startup_service_state();
};

[[nodiscard]] std::map<std::string, std::pair<PlatformStartupItem, std::string>> index_startup_session_items(
    const std::vector<PlatformStartupSourceScan>& scans);
[[nodiscard]] StartupCatalogSession build_startup_catalog_session(std::vector<PlatformStartupSourceScan> scans,
                                                                  std::uint64_t elapsed_ms, std::uint64_t now_ms);
[[nodiscard]] std::expected<void, shared::error::CoreError> store_startup_catalog_session(
    StartupServiceState& state, StartupCatalogSession session);

// The scan, the preparation and the change run on the program's `area` services (the change's
// operation, history and clock; the folders where an earlier version left a document a scan removes).
[[nodiscard]] std::expected<StartupCatalog, shared::error::CoreError> scan_startup_catalog_items(
    const StartupServiceContext& context, const operations::AreaServices& area);

[[nodiscard]] std::vector<std::string> unique_startup_item_ids(const std::vector<std::string>& ids);
[[nodiscard]] std::string derive_startup_change_plan_id(std::string_view catalog_revision, StartupDesiredState desired,
                                                        std::span<const StartupChangePlanItem> items,
                                                        std::uint64_t expires_at_ms);

[[nodiscard]] std::expected<StartupChangePlan, shared::error::CoreError> prepare_startup_change_plan(
    const StartupChangeSelection& selection, const StartupServiceContext& context,
    const operations::AreaServices& area);

[[nodiscard]] std::expected<StartupChangeResult, shared::error::CoreError> execute_startup_change_plan(
    std::string_view plan_id, const std::string& authorization_prompt, const StartupServiceContext& context,
    const operations::AreaServices& area);

// Settles the items of a change the program stopped in (the checks its note kept for the batch),
// against the startup entries listed once: an item in the state asked for was changed (unchanged
// when it was in that state before), one still in the state it had was not reached, any other was cut short (so is one missing from a source that
// did not list completely). For the recovery at start (`operations::NoteRecovery::judges`).
[[nodiscard]] history::OperationRecord judge_stopped_startup_change(history::OperationRecord record,
                                                                   std::span<const std::string> checks,
                                                                   const StartupServiceContext& context);

// The history items of the plan items that have a result, in plan order.
[[nodiscard]] std::vector<history::StartupHistoryItem> build_startup_history_items(
    std::span<const StartupChangePlanItem> plan_items, std::span<const StartupChangeItemResult> results);

}  // namespace quillmere::core::startup
