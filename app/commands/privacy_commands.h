#pragma once

// The commands of the privacy page. "scan_privacy" measures every source into
// the one session the later commands name by its id; "get_privacy_details"
// pages through one item of it; "prepare_privacy_execution" seals a plan of
// chosen items; "refresh_privacy_browser_status" and "close_privacy_browsers"
// look at and close the browsers the plan waits for; "execute_privacy" carries
// the plan out. The cancellations are inline commands. Every body reads its
// one "request" argument, asks the privacy service and answers once.

#include <memory>
#include <string>
#include <vector>

#include "app/commands/cleanup_commands.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/privacy/privacy_records.h"
#include "core/privacy/privacy_service.h"

namespace quillmere::app::commands {

struct PrivacyScanRequest {
  core::privacy::PrivacyTimeRange time_range = core::privacy::PrivacyTimeRange::allTime;
};
struct PrivacyExecutionRequest {
  std::string scan_id;
  std::vector<std::string> tokens;
};
struct PrivacyExecutionRunRequest {
  std::string plan_id;
  std::vector<std::string> excluded_source_ids;
};
struct PrivacyBrowserStatusRequest {
  std::string plan_id;
  std::vector<std::string> source_ids;
};
struct PrivacyBrowserCloseRequest {
  std::string plan_id;
  std::vector<std::string> source_ids;
  core::shared::processes::ApplicationCloseMode mode = core::shared::processes::ApplicationCloseMode::Graceful;
};

// Each command's one argument, "request".
struct ScanPrivacyArguments {
  PrivacyScanRequest request;
};
struct GetPrivacyDetailsArguments {
  core::privacy::PrivacyDetailsRequest request;
};
struct PreparePrivacyExecutionArguments {
  PrivacyExecutionRequest request;
};
struct ExecutePrivacyArguments {
  PrivacyExecutionRunRequest request;
};
struct ClosePrivacyBrowsersArguments {
  PrivacyBrowserCloseRequest request;
};
struct RefreshPrivacyBrowserStatusArguments {
  PrivacyBrowserStatusRequest request;
};

inline constexpr dispatch::Command<ScanPrivacyArguments, core::privacy::PrivacyScanResult> kScanPrivacy{
    {"scan_privacy", "privacy", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<GetPrivacyDetailsArguments, core::privacy::PrivacyDetailsPage> kGetPrivacyDetails{
    {"get_privacy_details", "privacy", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<PreparePrivacyExecutionArguments, core::privacy::PrivacyExecutionPlan>
    kPreparePrivacyExecution{
        {"prepare_privacy_execution", "privacy", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecutePrivacyArguments, core::privacy::PrivacyExecutionResult> kExecutePrivacy{
    {"execute_privacy", "privacy", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ClosePrivacyBrowsersArguments, ApplicationCloseAnswer> kClosePrivacyBrowsers{
    {"close_privacy_browsers", "privacy", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<RefreshPrivacyBrowserStatusArguments, core::privacy::PrivacyBrowserStatus>
    kRefreshPrivacyBrowserStatus{{"refresh_privacy_browser_status", "privacy", dispatch::CommandMode::PooledTask,
                                  dispatch::Rejection::CommandError}};

// The program builds one privacy service: its scan session and plan are shared by every window.

struct PrivacyCommandServices {
  // The program's; must be given.
  std::shared_ptr<core::privacy::PrivacyService> service;
};

void register_privacy_commands(dispatch::CommandRegistry& registry, PrivacyCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::PrivacyScanRequest> {
  using T = app::commands::PrivacyScanRequest;
  static constexpr std::string_view name = "PrivacyScanRequest";
  static constexpr auto fields = field_list(field("timeRange", &T::time_range));
};

template <>
struct Record<core::privacy::PrivacyDetailsRequest> {
  using T = core::privacy::PrivacyDetailsRequest;
  static constexpr std::string_view name = "PrivacyDetailsRequest";
  static constexpr auto fields = field_list(field("scanId", &T::scan_id), field("token", &T::token),
                                            field("offset", &T::offset), field("limit", &T::limit));
};

template <>
struct Record<app::commands::PrivacyExecutionRequest> {
  using T = app::commands::PrivacyExecutionRequest;
  static constexpr std::string_view name = "PrivacyExecutionRequest";
  static constexpr auto fields = field_list(field("scanId", &T::scan_id), field("tokens", &T::tokens));
};

template <>
struct Record<app::commands::PrivacyExecutionRunRequest> {
  using T = app::commands::PrivacyExecutionRunRequest;
  static constexpr std::string_view name = "PrivacyExecutionRunRequest";
  static constexpr auto fields =
      field_list(field("planId", &T::plan_id), field("excludedSourceIds", &T::excluded_source_ids));
};

template <>
struct Record<app::commands::PrivacyBrowserStatusRequest> {
  using T = app::commands::PrivacyBrowserStatusRequest;
  static constexpr std::string_view name = "PrivacyBrowserStatusRequest";
  static constexpr auto fields = field_list(field("planId", &T::plan_id), field("sourceIds", &T::source_ids));
};

template <>
struct Record<app::commands::PrivacyBrowserCloseRequest> {
  using T = app::commands::PrivacyBrowserCloseRequest;
  static constexpr std::string_view name = "PrivacyBrowserCloseRequest";
  static constexpr auto fields =
      field_list(field("planId", &T::plan_id), field("sourceIds", &T::source_ids), field("mode", &T::mode));
};

template <>
struct Record<app::commands::ScanPrivacyArguments> {
  using T = app::commands::ScanPrivacyArguments;
  static constexpr std::string_view name = "ScanPrivacyArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::GetPrivacyDetailsArguments> {
  using T = app::commands::GetPrivacyDetailsArguments;
  static constexpr std::string_view name = "GetPrivacyDetailsArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::PreparePrivacyExecutionArguments> {
  using T = app::commands::PreparePrivacyExecutionArguments;
  static constexpr std::string_view name = "PreparePrivacyExecutionArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::ExecutePrivacyArguments> {
  using T = app::commands::ExecutePrivacyArguments;
  static constexpr std::string_view name = "ExecutePrivacyArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::ClosePrivacyBrowsersArguments> {
  using T = app::commands::ClosePrivacyBrowsersArguments;
  static constexpr std::string_view name = "ClosePrivacyBrowsersArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::RefreshPrivacyBrowserStatusArguments> {
  using T = app::commands::RefreshPrivacyBrowserStatusArguments;
  static constexpr std::string_view name = "RefreshPrivacyBrowserStatusArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

}  // namespace quillmere::base::json
