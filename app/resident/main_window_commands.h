#pragma once

#include <optional>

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

// Registers "resident_open_main" (open the main window on a page, source "panel") and
// "resident_main_ready" (the page's ready handshake, answering the page to show or null).
void register_main_window_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident

template <>
struct quillmere::base::json::Record<quillmere::app::resident::OpenMainArguments> {
  using T = quillmere::app::resident::OpenMainArguments;
  static constexpr std::string_view name = "OpenMainArguments";
  static constexpr auto fields = field_list(field("destination", &T::destination));
};
