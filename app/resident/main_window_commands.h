#pragma once

#include <array>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "app/resident/destination.h"

namespace quillmere::app::resident {

struct OpenMainArguments {
  Destination destination = Destination::main;
};

inline constexpr dispatch::Command<OpenMainArguments, void> kResidentOpenMain{
    {"resident_open_main", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};
// The page to show once the main window's page is ready, or null.
inline constexpr dispatch::Command<dispatch::NoArguments, std::optional<Destination>> kResidentMainReady{
    {"resident_main_ready", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};

// The resident windows a browser tab of the main window may open as tabs of their own.
enum class ResidentWindow { panel, memorySettings };
struct ResidentWindowArguments {
  ResidentWindow window = ResidentWindow::panel;
};
// The address (path and token fragment) of a resident window's page, for a browser tab of the
// main window: where the program serves its pages to a browser, the panel and the memory-release
// settings open as tabs, not as windows of their own.
inline constexpr dispatch::Command<ResidentWindowArguments, std::string> kResidentBrowserPage{
    {"resident_browser_page", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};

// Registers "resident_open_main" (open the main window on a page, source "panel") and
// "resident_main_ready" (the page's ready handshake, answering the page to show or null) and
// "resident_browser_page".
void register_main_window_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident

template <>
struct quillmere::base::json::Record<quillmere::app::resident::OpenMainArguments> {
  using T = quillmere::app::resident::OpenMainArguments;
  static constexpr std::string_view name = "OpenMainArguments";
  static constexpr auto fields = field_list(field("destination", &T::destination));
};

template <>
struct quillmere::base::json::Enum<quillmere::app::resident::ResidentWindow> {
  static constexpr std::string_view name = "ResidentWindow";
  static constexpr std::array<std::string_view, 2> names{"panel", "memorySettings"};
};

template <>
struct quillmere::base::json::Record<quillmere::app::resident::ResidentWindowArguments> {
  using T = quillmere::app::resident::ResidentWindowArguments;
  static constexpr std::string_view name = "ResidentWindowArguments";
  static constexpr auto fields = field_list(field("window", &T::window));
};
