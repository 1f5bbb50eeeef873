#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"

namespace quillmere::desktop::plugins {

// "plugin:os|…": platform, version, locale, arch, family, type, hostname. The platform the
// pages are told is the program's choice (it may present another platform's areas); the rest
// describe this machine.
class OsPlugin : public host::Plugin {
 public:
  explicit OsPlugin(std::string platform = "linux") : platform_(std::move(platform)) {}
  std::string name() const override { return "os"; }
  bool handle(host::AppHandle& app, host::PluginCall& call) override;

 private:
  std::string platform_;
};

// "plugin:process|restart" and "plugin:process|exit".
class ProcessPlugin : public host::Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(host::AppHandle& app, host::PluginCall& call) override;
};

// "plugin:log|log": front-end lines into the host's log sink, with the page's location.
class LogPlugin : public host::Plugin {
 public:
  std::string name() const override { return "log"; }
  bool handle(host::AppHandle& app, host::PluginCall& call) override;
};

// "plugin:opener|open_url" within the URL scope the permission table attaches.
class OpenerPlugin : public host::Plugin {
 public:
  // Starts the default handler for one URL; the default runs xdg-open without a shell.
  using Launcher = std::function<bool(const std::string& url)>;
  explicit OpenerPlugin(Launcher launcher = {});
  std::string name() const override { return "opener"; }
  bool handle(host::AppHandle& app, host::PluginCall& call) override;

 private:
  Launcher launcher_;
};

// True when an address may be handed to another program: not empty, well-formed UTF-8, and
// free of control characters and white space (ASCII or Unicode), any of which would let the
// one address be read as two ("https://x\nfile:///etc").
bool is_openable_url(std::string_view url);

// Hands one address to the desktop's default handler (xdg-open, never a shell); false when it
// is not openable (see above) or could not be started.
bool open_with_default_handler(const std::string& url);

// "plugin:path|…": resolve_directory for the user's folders, and the pure path helpers.
class PathPlugin : public host::Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(host::AppHandle& app, host::PluginCall& call) override;
};

// The user folder of one kind (Music, Documents, Downloads, Pictures, Videos, Desktop, Home),
// from the XDG user-dirs file with the usual fallbacks.
std::string user_directory(std::string_view kind);

}  // namespace quillmere::desktop::plugins
