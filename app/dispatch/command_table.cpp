#include "app/dispatch/command_table.h"

#include <algorithm>
#include <array>

namespace quillmere::app::dispatch {

namespace {

using M = CommandMode;
using R = Rejection;

constexpr std::array<CommandRow, kCommandCount> kCommands = {{
    {"memory_release_applications", "resident", M::PooledTask, R::CommandError},
    {"memory_release_open_settings", "resident", M::PooledTask, R::CommandError},
    {"memory_release_preferences", "resident", M::Inline, R::CommandError},
    {"memory_release_save_preferences", "resident", M::PooledTask, R::CommandError},
    {"monitoring_get_reading", "resident", M::Inline, R::CommandError},
    {"monitoring_quit_application", "resident", M::PooledTask, R::CommandError},
    {"monitoring_refresh", "resident", M::Inline, R::Never},
    {"monitoring_release_memory", "resident", M::PooledTask, R::Never},
    {"resident_get_autostart", "resident", M::Task, R::CommandError},
    {"resident_get_catalogue", "resident", M::Inline, R::CommandError},
    {"resident_get_display_status", "resident", M::Inline, R::Never},
    {"resident_get_panel_metric", "resident", M::Inline, R::CommandError},
    {"resident_get_preferences", "resident", M::Inline, R::CommandError},
    {"resident_hide_panel", "resident", M::Inline, R::Never},
    {"resident_main_ready", "resident", M::Task, R::CommandError},
    {"resident_open_main", "resident", M::Task, R::CommandError},
    {"resident_open_panel", "resident", M::Task, R::CommandError},
    {"resident_panel_ready", "resident", M::Inline, R::Never},
    {"resident_quit", "resident", M::Inline, R::Never},
    {"resident_save_preferences", "resident", M::Task, R::CommandError},
    {"resident_select_metric", "resident", M::Inline, R::Never},
    {"resident_set_autostart", "resident", M::Task, R::CommandError},
    {"ai_begin", "ai", M::Inline, R::AiCode},
    {"ai_cancel", "ai", M::Inline, R::AiCode},
    {"ai_delete_settings", "ai", M::PooledTask, R::AiCode},
    {"ai_explain", "ai", M::PooledTask, R::AiCode},
    {"ai_get_configuration", "ai", M::PooledTask, R::AiCode},
    {"ai_get_preferences", "ai", M::PooledTask, R::AiCode},
    {"ai_get_quota", "ai", M::Task, R::AiCode},
    {"ai_get_settings", "ai", M::PooledTask, R::AiCode},
    {"ai_list_local_models", "ai", M::PooledTask, R::CommandError},
    {"ai_save_settings", "ai", M::PooledTask, R::AiCode},
    {"ai_set_enabled", "ai", M::PooledTask, R::AiCode},
    {"acquire_app_update", "app_updates", M::Task, R::Text},
    {"get_app_distribution", "app_updates", M::Inline, R::Never},
    {"get_app_update_notice", "app_updates", M::Inline, R::Never},
    {"cancel_application_leftovers", "applications", M::Inline, R::Never},
    {"cancel_application_uninstall_catalog_scan", "applications", M::Inline, R::Never},
    {"cancel_application_uninstall_execution", "applications", M::Inline, R::Never},
    {"close_application_uninstall_applications", "applications", M::PooledTask, R::CommandError},
    {"execute_application_leftovers", "applications", M::PooledTask, R::CommandError},
    {"execute_application_uninstall_batch", "applications", M::PooledTask, R::CommandError},
    {"get_application_icons", "applications", M::PooledTask, R::CommandError},
    {"log_application_uninstall_details", "applications", M::Inline, R::Never},
    {"open_windows_installed_apps", "applications", M::PooledTask, R::CommandError},
    {"prepare_application_uninstall_batch", "applications", M::PooledTask, R::CommandError},
    {"remove_application_record", "applications", M::PooledTask, R::CommandError},
    {"scan_application_leftovers", "applications", M::PooledTask, R::CommandError},
    {"scan_application_uninstall_catalog", "applications", M::PooledTask, R::CommandError},
    {"get_file_icons", "file_icons", M::PooledTask, R::CommandError},
    {"get_system_disk", "disk", M::PooledTask, R::CommandError},
    {"list_disks", "disk", M::PooledTask, R::CommandError},
    {"cancel_cleanup_execution", "cleanup", M::Inline, R::Never},
    {"cancel_cleanup_scan", "cleanup", M::Inline, R::Never},
    {"close_cleanup_applications", "cleanup", M::PooledTask, R::CommandError},
    {"execute_cleanup", "cleanup", M::PooledTask, R::CommandError},
    {"scan_cleanup_candidates", "cleanup", M::PooledTask, R::CommandError},
    {"scan_windows_previous_installations_with_privileges", "cleanup", M::PooledTask, R::CommandError},
    {"analyze_path", "analysis", M::PooledTask, R::CommandError},
    {"cancel_analysis", "analysis", M::Inline, R::Never},
    {"cancel_large_files", "large_files", M::Inline, R::Never},
    {"filter_large_files", "large_files", M::PooledTask, R::CommandError},
    {"find_large_files", "large_files", M::PooledTask, R::CommandError},
    {"cancel_duplicate_files", "duplicate_files", M::Inline, R::Never},
    {"delete_duplicate_files_permanently", "duplicate_files", M::PooledTask, R::CommandError},
    {"find_duplicate_files", "duplicate_files", M::PooledTask, R::CommandError},
    {"get_duplicate_file_groups", "duplicate_files", M::PooledTask, R::CommandError},
    {"delete_analysis_entry_permanently", "permanent_delete", M::PooledTask, R::CommandError},
    {"delete_files_permanently", "permanent_delete", M::PooledTask, R::CommandError},
    {"open_analysis_entry", "file_manager", M::PooledTask, R::CommandError},
    {"open_application_log_directory", "file_manager", M::Inline, R::CommandError},
    {"open_duplicate_file_entry", "file_manager", M::PooledTask, R::CommandError},
    {"open_large_file_entry", "file_manager", M::PooledTask, R::CommandError},
    {"reveal_in_file_manager", "file_manager", M::PooledTask, R::CommandError},
    {"cancel_startup_catalog_scan", "startup", M::Inline, R::Never},
    {"cancel_startup_change", "startup", M::Inline, R::Never},
    {"execute_startup_change", "startup", M::PooledTask, R::CommandError},
    {"prepare_startup_change", "startup", M::PooledTask, R::CommandError},
    {"scan_startup_catalog", "startup", M::PooledTask, R::CommandError},
    {"cancel_privacy_execution", "privacy", M::Inline, R::Never},
    {"cancel_privacy_scan", "privacy", M::Inline, R::Never},
    {"close_privacy_browsers", "privacy", M::PooledTask, R::CommandError},
    {"execute_privacy", "privacy", M::PooledTask, R::CommandError},
    {"get_privacy_details", "privacy", M::PooledTask, R::CommandError},
    {"prepare_privacy_execution", "privacy", M::PooledTask, R::CommandError},
    {"refresh_privacy_browser_status", "privacy", M::PooledTask, R::CommandError},
    {"scan_privacy", "privacy", M::PooledTask, R::CommandError},
    {"cancel_system_settings_scan", "system_settings", M::Inline, R::Never},
    {"execute_system_settings_change", "system_settings", M::PooledTask, R::CommandError},
    {"open_macos_login_items_settings", "system_settings", M::PooledTask, R::CommandError},
    {"open_privacy_settings", "system_settings", M::PooledTask, R::CommandError},
    {"open_windows_startup_tool", "system_settings", M::PooledTask, R::CommandError},
    {"prepare_system_settings_change", "system_settings", M::PooledTask, R::CommandError},
    {"scan_system_settings", "system_settings", M::PooledTask, R::CommandError},
    {"cancel_system_maintenance_execution", "system_maintenance", M::Inline, R::CommandError},
    {"cancel_system_maintenance_scan", "system_maintenance", M::Inline, R::Never},
    {"execute_system_maintenance", "system_maintenance", M::Inline, R::CommandError},
    {"get_system_maintenance_runtime", "system_maintenance", M::Inline, R::CommandError},
    {"scan_system_maintenance", "system_maintenance", M::PooledTask, R::CommandError},
    {"discard_feedback_attachments", "feedback", M::PooledTask, R::CommandError},
    {"stage_feedback_attachment", "feedback", M::PooledTask, R::CommandError},
    {"submit_feedback", "feedback", M::PooledTask, R::CommandError},
    {"clear_history", "history", M::PooledTask, R::CommandError},
    {"list_history", "history", M::PooledTask, R::CommandError},
    {"filter_directory_paths", "folder_selection", M::PooledTask, R::CommandError},
}};

// Commands of this build's own host, outside the product's table: the page's folder browser
// where a browser tab can show no native dialog.
constexpr std::array<CommandRow, 1> kHostCommands = {{
    {"list_folders", "folder_selection", M::PooledTask, R::CommandError},
}};

constexpr bool names_are_unique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique());

}  // namespace

std::span<const CommandRow> command_table() noexcept { return kCommands; }

const CommandRow* find_command(std::string_view name) noexcept {
  // Exact bytes and length: no folding, trimming or prefix matching.
  if (const auto it = std::ranges::find(kCommands, name, &CommandRow::name); it != kCommands.end()) return &*it;
  const auto host = std::ranges::find(kHostCommands, name, &CommandRow::name);
  return host == kHostCommands.end() ? nullptr : &*host;
}

}  // namespace quillmere::app::dispatch
