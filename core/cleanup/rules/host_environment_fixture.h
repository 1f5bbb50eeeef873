#pragma once

// For tests: this machine's files seen through a home and a temporary folder of the test's
// choosing, so that rule roots resolve into a fixture rather than the user's own folders.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cleanup/rules/rule_environment.h"

namespace quillmere::core::cleanup::rules::fixtures {

class HostEnvironment final : public RuleEnvironment {
 public:
  explicit HostEnvironment(std::map<std::string, std::string> variables, std::string temp = "/tmp")
      : variables_(std::move(variables)), temp_(std::move(temp)) {}
  PathDialect dialect() const override { return PathDialect::host; }
  std::optional<std::string> variable(std::string_view name) const override {
    auto it = variables_.find(std::string(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> temp_directory() const override { return temp_; }
  DirectoryListing list_directory(std::string_view path) const override { return host_->list_directory(path); }
  PathState probe_path(std::string_view path) const override { return host_->probe_path(path); }

 private:
  std::map<std::string, std::string> variables_;
  std::string temp_;
  std::unique_ptr<RuleEnvironment> host_ = host_rule_environment();
};

}  // namespace quillmere::core::cleanup::rules::fixtures
