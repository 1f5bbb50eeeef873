#include "core/cleanup/rules/rule_environment.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/filesystem/storage_traversal.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::core::cleanup::rules {

namespace fs = std::filesystem;

namespace {

bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

DirectoryListing list_host_directory(const fs::path& folder) {
  DirectoryListing listing;
  const auto listed = filesystem::list_folder(folder.native(), filesystem::FinalLink::follow);
  if (!listed) {
    const auto code = std::error_code(static_cast<int>(listed.error().os_code.value_or(0)), std::generic_category());
    listing.outcome = listed.error().os_code && is_not_found(code) ? DirectoryListing::Outcome::not_found
                                                                   : DirectoryListing::Outcome::failed;
    listing.error = listed.error().message;
    return listing;
  }
  for (const auto& entry : listed->entries) {
    if (!entry.metadata) continue;  // metadata unreadable: skipped without a word
    // A mounted folder is still a folder; a link never is one.
    listing.children.push_back({entry.name, entry.metadata->is_directory()});
  }
  if (listed->failure) listing.unreadable.push_back(listed->failure->message);
  return listing;
}

PathState probe_host_path(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) return is_not_found(error) ? PathState::not_found : PathState::unknown;
  if (status.type() == fs::file_type::not_found) return PathState::not_found;
  if (fs::is_symlink(status)) return PathState::link;
  return fs::is_directory(status) ? PathState::directory : PathState::other;
}

class HostRuleEnvironment final : public RuleEnvironment {
 public:
  PathDialect dialect() const override { return PathDialect::host; }
  std::optional<std::string> variable(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::optional<std::string> temp_directory() const override {
    std::error_code error;
    auto path = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  }
  DirectoryListing list_directory(std::string_view path) const override { return list_host_directory(fs::path(path)); }
  PathState probe_path(std::string_view path) const override { return probe_host_path(fs::path(path)); }
};

class WindowsRuleEnvironment final : public RuleEnvironment {
 public:
  WindowsRuleEnvironment(const platform::windows::api::WindowsSystem& system,
                         const platform::windows::api::WindowsPathMapper& mapper)
      : system_(system), mapper_(mapper) {}
  PathDialect dialect() const override { return PathDialect::windows; }
  std::optional<std::string> variable(std::string_view name) const override {
    return system_.environment_variable(name);
  }
  std::optional<std::string> temp_directory() const override {
    auto path = system_.temp_path();
    if (!path) return std::nullopt;
    std::string text = *path;
    // The temporary folder is reported with a trailing separator; roots never carry one.
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
  }
  DirectoryListing list_directory(std::string_view path) const override {
    const auto host = mapper_.to_host(path);
    if (!host) return {DirectoryListing::Outcome::not_found, {}, {}, {}};
    return list_host_directory(*host);
  }
  PathState probe_path(std::string_view path) const override {
    const auto host = mapper_.to_host(path);
    if (!host) return PathState::not_found;
    return probe_host_path(*host);
  }

 private:
  const platform::windows::api::WindowsSystem& system_;
  const platform::windows::api::WindowsPathMapper& mapper_;
};

}  // namespace

std::unique_ptr<RuleEnvironment> host_rule_environment() { return std::make_unique<HostRuleEnvironment>(); }

std::unique_ptr<RuleEnvironment> windows_rule_environment(const platform::windows::api::WindowsSystem& system,
                                                          const platform::windows::api::WindowsPathMapper& mapper) {
  return std::make_unique<WindowsRuleEnvironment>(system, mapper);
}

}  // namespace quillmere::core::cleanup::rules
