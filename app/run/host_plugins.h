#pragma once

// The desktop host's plugins that the run registers besides the basic ones,
// each in its place of the registration order. A plugin this host does not
// offer stays empty and is skipped.

#include <memory>
#include <string>
#include <vector>

#include "app/run/shell_services.h"

namespace quillmere::app::run {

struct HostPlugins {
  std::shared_ptr<desktop::host::Plugin> single_instance;
  std::shared_ptr<desktop::host::Plugin> autostart;
  std::shared_ptr<desktop::host::Plugin> dialog;
  std::shared_ptr<desktop::host::Plugin> updater;
  std::shared_ptr<desktop::host::Plugin> window_state;
};

using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_folder)>;

// `arguments` are the process's own, program path first.
// `clock` is the run's: it bounds what waits on a later start.
[[nodiscard]] HostPlugins make_host_plugins(const std::vector<std::string>& arguments,
                                            SecondInstanceCallback on_second_instance,
                                            const platform::host::Clock& clock);

// What a later start of the program does when no main-window service handles
// it: nothing while the runtime prompt is up or for a start at log-on, else the
// main window comes up.
void show_main_window_for_second_instance(const AppHandle& app, bool update_required,
                                          const std::vector<std::string>& arguments);

}  // namespace quillmere::app::run
