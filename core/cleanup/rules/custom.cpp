#include "core/cleanup/rules/custom.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <unicode/utf8.h>

#include "core/cleanup/rules/root_validation.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/cleanup/custom_directory.h"
#include "platform/error/io_error.h"

namespace quillmere::core::cleanup::rules {

namespace log = shared::log;

namespace {

using shared::error::CoreError;

using shared::error::CoreErrorReason;

std::unexpected<CoreError> refuse_custom(std::string_view message, std::optional<CoreErrorReason> reason = {}) {
  auto error = shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::string(message));
  error.reason = reason;
  return std::unexpected(std::move(error));
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool has_dot_dot(PathDialect dialect, std::string_view path) {
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const auto next = dialect == PathDialect::windows ? path.find_first_of("/\\", begin) : path.find('/', begin);
    const auto part = path.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    if (part == "..") return true;
    if (next == std::string_view::npos) break;
    begin = next + 1;
  }
  return false;
}

// The path and its ancestors, outermost first.
std::vector<std::string> ancestors_outermost_first(PathDialect dialect, std::string_view path) {
  std::vector<std::string> chain;
  const std::string top = rule_path_topmost(dialect, path);
  chain.push_back(top);
  auto components = rule_relative_components(dialect, path, top);
  if (!components) return {std::string(path)};
  std::string current = top;
  for (const auto& part : *components) {
    current = rule_path_join(dialect, current, part);
    chain.push_back(current);
  }
  return chain;
}

// What a walk down to the root finds wrong on the way: the diagnostic and, for a
// link or a non-folder, the reason the user is told. Nothing when the chain is
// sound or ends early (`exists` then says whether the root is there).
struct RootChainFault {
  std::string diagnostic;
  std::optional<CoreErrorReason> reason;
};

std::optional<RootChainFault> root_chain_fault(const CustomRootChecker& checker, std::string_view root, bool& exists) {
  exists = true;
  for (const auto& step : ancestors_outermost_first(checker.dialect(), root)) {
    switch (checker.state(step)) {
      case PathState::not_found:
        exists = false;
        return std::nullopt;
      case PathState::unknown:
        return RootChainFault{"custom cleanup directory metadata failed: " + checker.unknown_state_kind(step),
                              std::nullopt};
      case PathState::link:
        return RootChainFault{"custom cleanup directories cannot contain links", CoreErrorReason::CustomRootLinked};
      case PathState::other:
        return RootChainFault{"custom cleanup roots must be directories", CoreErrorReason::CustomRootNotFolder};
      case PathState::directory:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, CoreError> validate_user_chosen_root(const std::filesystem::path& canonical,
                                                         const shared::protected_paths::UserChosenRootGuard& guard) {
  for (const auto& home : guard.homes) {
    if (auto policy = validate_custom_cleanup_root(PathDialect::host, canonical.native(), home.native()); !policy) {
      return std::unexpected(std::move(policy.error()));
    }
  }
  for (const auto& folder : guard.shared_temporary_folders) {
    if (canonical.lexically_normal() == folder.lexically_normal()) {
      return refuse_custom("custom cleanup cannot own a shared temporary folder", CoreErrorReason::CustomRootProtected);
    }
  }
  // A parent of a protected location would walk into it: another account's
  // home, or a temporary folder every account writes to. Refused whole, so the
  // scan never offers what a walk with holes in it would leave out.
  const auto holds = [&](const std::filesystem::path& inner) {
    return !shared::paths::platform_paths_equal(inner, canonical) &&
           shared::paths::platform_path_is_within(inner, canonical);
  };
  if (std::ranges::any_of(guard.homes, holds))
    return refuse_custom("custom cleanup cannot own a folder that holds a home", CoreErrorReason::CustomRootProtected);
  if (std::ranges::any_of(guard.shared_temporary_folders, holds)) {
    return refuse_custom("custom cleanup cannot own a folder that holds a shared temporary folder",
                         CoreErrorReason::CustomRootProtected);
  }
  return {};
}

namespace {

class HostCustomRootChecker final : public CustomRootChecker {
 public:
  explicit HostCustomRootChecker(UserChosenRootGuardSource guard) : guard_(std::move(guard)) {}
  PathDialect dialect() const override { return PathDialect::host; }
  PathState state(std::string_view path) const override {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(path), error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
      return error == std::errc::no_such_file_or_directory || !error ? PathState::not_found : PathState::unknown;
    }
    if (std::filesystem::is_symlink(status)) return PathState::link;
    return std::filesystem::is_directory(status) ? PathState::directory : PathState::other;
  }
  std::string unknown_state_kind(std::string_view path) const override {
    std::error_code error;
    (void)std::filesystem::symlink_status(std::filesystem::path(path), error);
    const auto kind =
        error && (error.category() == std::generic_category() || error.category() == std::system_category())
            ? platform::error::io_error_kind_from_errno(error.value())
            : platform::error::IoErrorKind::Other;
    return std::string(platform::error::io_error_kind_name(kind));
  }
  std::expected<std::string, CoreError> validate_for_execution(std::string_view root) const override {
    const auto context = shared::protected_paths::current_host_protection_context();
    // A refusal by the policy: asking again would not change it.
    const auto protected_root = [](const auto& error) {
      auto refused = shared::error::core_error_from_platform_error(error);
      refused.reason = CoreErrorReason::CustomRootProtected;
      refused.code = shared::error::CoreErrorCode::InvalidInput;
      return std::unexpected(std::move(refused));
    };
    auto canonical = platform::cleanup::canonical_link_free_directory(std::filesystem::path(root));
    if (!canonical) {
      // A kernel file system ("/proc") does not open as a plain folder: the policy judges the
      // path as written, so it is refused for what it is, not as a failure to open it.
      if (auto protection =
              shared::protected_paths::validate_cleanup_deletion_root(std::filesystem::path(root), context);
          !protection) {
        return protected_root(protection.error());
      }
      auto refused = shared::error::core_error_from_platform_error(canonical.error());
      // Told to the user by what the walk down to it finds: a link or a file on the way.
      bool exists = true;
      if (auto fault = root_chain_fault(*this, root, exists); fault && fault->reason) {
        refused.reason = fault->reason;
        refused.code = shared::error::CoreErrorCode::InvalidInput;
      }
      return std::unexpected(std::move(refused));
    }
    if (auto protection = shared::protected_paths::validate_cleanup_deletion_root(*canonical, context); !protection) {
      return protected_root(protection.error());
    }
    const auto guard = guard_ ? guard_(context) : shared::protected_paths::host_user_chosen_root_guard(context);
    if (auto guarded = validate_user_chosen_root(*canonical, guard); !guarded) return std::unexpected(guarded.error());
    return canonical->string();
  }
  CustomRootProtection protection_of(std::string_view root) const override {
    const auto context = shared::protected_paths::current_host_protection_context();
    const auto guard = guard_ ? guard_(context) : shared::protected_paths::host_user_chosen_root_guard(context);
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(std::filesystem::path(root), error);
    if (error) path = std::filesystem::path(root).lexically_normal();
    const auto same = [&](const std::filesystem::path& p) {
      return !p.empty() && shared::paths::platform_paths_equal(p, path);
    };
    const auto holds = [&](const std::filesystem::path& p) {
      return !p.empty() && shared::paths::platform_path_is_within(p, path);
    };
    if (same(context.home) || std::ranges::any_of(guard.homes, same)) return CustomRootProtection::home;
    if (std::ranges::any_of(context.user_folders, same)) return CustomRootProtection::userFolder;
    if (std::ranges::any_of(guard.shared_temporary_folders, same)) return CustomRootProtection::sharedTemporary;
    if (holds(context.home) || std::ranges::any_of(guard.homes, holds)) return CustomRootProtection::holdsHome;
    if (std::ranges::any_of(guard.shared_temporary_folders, holds)) return CustomRootProtection::holdsSharedTemporary;
    return CustomRootProtection::system;
  }

 private:
  UserChosenRootGuardSource guard_;
};

CompiledMatcher custom_matcher(const CustomCleanupRule& rule) {
  CompiledMatcher matcher{CompiledMatcherKind::all_of, {}, 0, {}};
  matcher.children.push_back({CompiledMatcherKind::file_only, {}, 0, {}});
  CompiledMatcher glob{CompiledMatcherKind::name_glob, {}, 0, {}};
  for (const auto& pattern : rule.name_patterns) glob.values.emplace_back(trim_unicode_space(pattern));
  matcher.children.push_back(std::move(glob));
  if (rule.minimum_bytes && *rule.minimum_bytes != 0) {
    matcher.children.push_back({CompiledMatcherKind::larger_than_bytes, {}, *rule.minimum_bytes - 1, {}});
  }
  if (rule.maximum_bytes) {
    const auto max = *rule.maximum_bytes;
    const auto limit = max == std::numeric_limits<std::uint64_t>::max() ? max : max + 1;
    matcher.children.push_back({CompiledMatcherKind::smaller_than_bytes, {}, limit, {}});
  }
  if (rule.modified_time.index() == 1) {
    matcher.children.push_back({CompiledMatcherKind::older_than_days, {}, std::get<1>(rule.modified_time).days, {}});
  } else if (rule.modified_time.index() == 2) {
    matcher.children.push_back({CompiledMatcherKind::newer_than_days, {}, std::get<2>(rule.modified_time).days, {}});
  }
  if (!rule.recursive) matcher.children.push_back({CompiledMatcherKind::max_depth, {}, 1, {}});
  return matcher;
}

}  // namespace

std::unique_ptr<CustomRootChecker> host_custom_root_checker(UserChosenRootGuardSource guard) {
  return std::make_unique<HostCustomRootChecker>(std::move(guard));
}

std::expected<void, CoreError> validate_custom_cleanup_rule(const CustomCleanupRule& rule,
                                                            std::set<std::string>& seen_ids) {
  if (rule.schema_version != 1) return refuse_custom("unsupported custom cleanup rule schema version");
  if (!valid_id(rule.id)) return refuse_custom("a custom cleanup rule has an invalid identifier");
  if (!seen_ids.insert(rule.id).second) return refuse_custom("custom cleanup rule identifiers must be unique");
  const auto name = trim_unicode_space(rule.name);
  if (name.empty() || character_count(name) > 80) return refuse_custom("a custom cleanup rule has an invalid name");
  if (rule.roots.empty() || rule.roots.size() > 8)
    return refuse_custom("a custom cleanup rule has an invalid directory count");
  if (rule.name_patterns.empty() || rule.name_patterns.size() > 16) {
    return refuse_custom("a custom cleanup rule has an invalid filename pattern count");
  }
  for (const auto& pattern : rule.name_patterns) {
    const auto trimmed = trim_unicode_space(pattern);
    if (trimmed.empty() || character_count(trimmed) > 80 || trimmed.find_first_of("/\\") != std::string_view::npos ||
        trimmed.find("**") != std::string_view::npos) {
      return refuse_custom("a custom cleanup filename pattern is invalid");
    }
  }
  if (rule.minimum_bytes && rule.maximum_bytes && *rule.maximum_bytes < *rule.minimum_bytes) {
    return refuse_custom("custom cleanup size limits are inconsistent");
  }
  if (rule.modified_time.index() != 0) {
    const auto days =
        rule.modified_time.index() == 1 ? std::get<1>(rule.modified_time).days : std::get<2>(rule.modified_time).days;
    if (days < 1 || days > 3650) return refuse_custom("a custom cleanup modification age is invalid");
  }
  return {};
}

std::expected<CustomRuleResolution, CoreError> resolve_custom_cleanup_rules(std::span<const CustomCleanupRule> rules,
                                                                            const CustomRootChecker& checker) {
  if (rules.size() > kMaxCustomRules) return refuse_custom("too many custom cleanup rules");
  const auto dialect = checker.dialect();
  std::set<std::string> seen_ids;
  std::set<std::string> missing;
  CustomRuleResolution result;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto valid = validate_custom_cleanup_rule(rules[i], seen_ids); !valid) return std::unexpected(valid.error());
    CustomCleanupRule kept = rules[i];
    kept.roots.clear();
    for (std::size_t j = 0; j < rules[i].roots.size(); ++j) {
      const auto& written = rules[i].roots[j];
      const auto root = trim_unicode_space(written);
      std::optional<RootChainFault> fault;
      bool exists = true;
      if (!rule_path_is_absolute(dialect, root) || has_dot_dot(dialect, root)) {
        fault = RootChainFault{"custom cleanup directories must be absolute normalized paths", std::nullopt};
      } else {
        fault = root_chain_fault(checker, root, exists);
      }
      if (fault) {
        log::warn(kCustomRulesLogTarget, "custom_cleanup_root_rejected",
                  {{"rule_index", i}, {"root_index", j}, {"reason", "invalidRoot"}, {"diagnostic", fault->diagnostic}});
        auto refused = refuse_custom("a custom cleanup directory could not be validated", fault->reason);
        refused.error().subject_path = written;
        return refused;
      }
      if (!exists) {
        missing.insert(rule_normalize_path(dialect, root));
        log::info(kCustomRulesLogTarget, "custom_cleanup_root_skipped",
                  {{"rule_index", i}, {"root_index", j}, {"reason", "notFound"}});
        continue;
      }
      kept.roots.push_back(written);
    }
    if (!kept.roots.empty()) result.rules.push_back(std::move(kept));
  }
  result.missing_root_count = missing.size();
  return result;
}

CustomRootProtection CustomRootChecker::protection_of(std::string_view /*root*/) const {
  return CustomRootProtection::system;
}

std::vector<CustomRootRefusal> check_custom_cleanup_roots(std::span<const std::string> roots,
                                                          const CustomRootChecker& checker) {
  const auto dialect = checker.dialect();
  std::vector<CustomRootRefusal> refused;
  for (const auto& written : roots) {
    const std::string root(trim_unicode_space(written));
    // Not a whole path: the rule's own check says so when it is saved.
    if (!rule_path_is_absolute(dialect, root) || has_dot_dot(dialect, root)) continue;
    bool exists = true;
    if (auto fault = root_chain_fault(checker, root, exists); fault) {
      refused.push_back({written, fault->reason, std::nullopt});
      continue;
    }
    if (!exists) continue;
    auto checked = checker.validate_for_execution(root);
    if (checked) continue;
    CustomRootRefusal refusal{written, checked.error().reason, std::nullopt};
    if (refusal.reason == CoreErrorReason::CustomRootProtected) refusal.protection = checker.protection_of(root);
    refused.push_back(std::move(refusal));
  }
  return refused;
}

std::expected<CompiledCleanupRule, CoreError> compile_custom_cleanup_rule(const CustomCleanupRule& rule,
                                                                          std::set<std::string>& seen_ids,
                                                                          const CustomRootChecker& checker) {
  if (auto valid = validate_custom_cleanup_rule(rule, seen_ids); !valid) return std::unexpected(valid.error());
  const auto dialect = checker.dialect();
  CompiledCleanupRule compiled;
  compiled.matcher = custom_matcher(rule);
  for (const auto& written : rule.roots) {
    auto canonical = checker.validate_for_execution(trim_unicode_space(written));
    if (!canonical) {
      canonical.error().subject_path = written;
      return std::unexpected(std::move(canonical.error()));
    }
    const bool nested = std::any_of(compiled.roots.begin(), compiled.roots.end(), [&](const std::string& kept) {
      return rule_path_is_within(dialect, *canonical, kept);
    });
    if (nested) continue;
    std::erase_if(compiled.roots,
                  [&](const std::string& kept) { return rule_path_is_within(dialect, kept, *canonical); });
    compiled.roots.push_back(std::move(*canonical));
  }
  if (compiled.roots.empty()) return refuse_custom("a custom cleanup rule requires an available directory");
  compiled.id = "custom." + rule.id;
  compiled.applicability = {DeclarativeApplicabilitySource{}};
  compiled.evidence = "user-authored local cleanup rule";
  compiled.verified_at = "runtime";
  compiled.lifecycle = SourceLifecycle::verified;
  compiled.schema_version = 3;
  compiled.rule_version = 1;
  compiled.execution = ExecutionKind::delete_matching_contents;
  compiled.remove_empty_directories = rule.remove_empty_directories;
  compiled.risk = SourceRisk::recoverable;
  compiled.category = CleanupCategory::custom;
  return compiled;
}

std::expected<std::vector<CompiledCleanupRule>, CoreError> compile_custom_cleanup_rules(
    std::span<const CustomCleanupRule> rules, const CustomRootChecker& checker) {
  if (rules.size() > kMaxCustomRules) return refuse_custom("too many custom cleanup rules");
  std::set<std::string> seen_ids;
  std::vector<CompiledCleanupRule> compiled;
  for (const auto& rule : rules) {
    auto one = compile_custom_cleanup_rule(rule, seen_ids, checker);
    if (!one) return std::unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  return compiled;
}

}  // namespace quillmere::core::cleanup::rules
