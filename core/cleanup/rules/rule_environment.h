#pragma once

// What converting and evaluating rules asks of the machine: environment
// variables, the temporary folder, child folders and whether a path exists.
// The host serves the linux rules; the stand-in Windows world serves the
// windows rules; tests give a fixture home for the macos rules.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules/rule_paths.h"

namespace quillmere::platform::windows::api {
class WindowsSystem;
class WindowsPathMapper;
}  // namespace quillmere::platform::windows::api

namespace quillmere::core::cleanup::rules {

struct DirectoryChild {
  std::string name;
  // A directory that is neither a link nor a placeholder whose content lives elsewhere.
  bool real_directory = false;
};

struct DirectoryListing {
  enum class Outcome : std::uint8_t { listed, not_found, failed };
  Outcome outcome = Outcome::listed;
  std::string error;  // the system's text when failed
  std::vector<DirectoryChild> children;
  // Entries that could not be read, by the system's text.
  std::vector<std::string> unreadable;
};

enum class PathState : std::uint8_t {
  directory,
  // A symbolic link, followed nowhere (a broken one exists all the same).
  link,
  // Anything else that exists.
  other,
  not_found,
  // The system would not tell (access denied, device not ready...).
  unknown,
};

class RuleEnvironment {
 public:
  virtual ~RuleEnvironment() = default;
  [[nodiscard]] virtual PathDialect dialect() const = 0;
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) const = 0;
  [[nodiscard]] virtual std::optional<std::string> temp_directory() const = 0;
  [[nodiscard]] virtual DirectoryListing list_directory(std::string_view path) const = 0;
  // The path itself, a link at its end not followed.
  [[nodiscard]] virtual PathState probe_path(std::string_view path) const = 0;
};

// This machine, as the program sees it.
[[nodiscard]] std::unique_ptr<RuleEnvironment> host_rule_environment();
// A Windows machine: its environment and its paths mapped onto files here.
[[nodiscard]] std::unique_ptr<RuleEnvironment> windows_rule_environment(
    const platform::windows::api::WindowsSystem& system, const platform::windows::api::WindowsPathMapper& mapper);

}  // namespace quillmere::core::cleanup::rules
