#include "core/cleanup/rules/root_validation.h"

#include <algorithm>
#include <array>

#include <unicode/utf8.h>

#include "core/shared/protected_paths/cleanup_root_names.h"

namespace quillmere::core::cleanup::rules {

namespace {

std::unexpected<shared::error::CoreError> refuse(std::string text,
                                                 std::optional<shared::error::CoreErrorReason> reason = {}) {
  auto error = shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(text));
  error.reason = reason;
  return std::unexpected(std::move(error));
}

}  // namespace

bool is_safe_whole_root_path(const ParsedRootTemplate& parsed) {
  using V = ControlledPathVariable;
  if (parsed.segments.empty()) return false;
  if (contains_sensitive_segment(parsed.segments)) return false;
  switch (parsed.variable) {
    case V::local_app_data:
    case V::roaming_app_data:
    case V::user_library:
    case V::application_support:
      return true;
    case V::home:
      return !is_home_user_content_name(parsed.segments[0]);
    default:
      return false;
  }
}

bool is_explicit_cache_location(const ParsedRootTemplate& parsed) {
  using V = ControlledPathVariable;
  const auto& s = parsed.segments;
  if (parsed.variable == V::program_data && s.size() >= 4 && ascii_iequals(s[0], "microsoft") &&
      ascii_iequals(s[1], "windows") && ascii_iequals(s[2], "wer") &&
      (ascii_iequals(s[3], "temp") || ascii_iequals(s[3], "reportqueue") || ascii_iequals(s[3], "reportarchive"))) {
    return true;
  }
  if (parsed.variable == V::local_app_data && !s.empty() &&
      (ascii_iequals(s[0], "crashdumps") || ascii_lower(s[0]).find("cache") != std::string::npos)) {
    return true;
  }
  if (s.empty()) return false;
  if (contains_sensitive_segment(s)) return false;
  switch (parsed.variable) {
    case V::temp:
    case V::system_root:
    case V::program_files:
    case V::program_data:
      return false;
    case V::home:
      if (is_home_user_content_name(s[0])) return false;
      return segments_name_cache_location(s);
    case V::local_app_data:
    case V::roaming_app_data:
    case V::user_library:
    case V::application_support:
      return segments_name_cache_location(s);
    case V::darwin_user_cache:
      return true;
  }
  return false;
}

std::expected<std::optional<std::vector<std::string>>, shared::error::CoreError> home_relative_segments(
    PathDialect dialect, std::string_view root, std::string_view home) {
  auto components = rule_relative_components(dialect, root, home);
  if (!components) return std::optional<std::vector<std::string>>{};
  for (const auto& part : *components) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data());
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(part.size());
    while (i < size) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, size, c);
      if (c < 0) return refuse("cleanup policy requires Unicode path roots");
    }
    if (part == "." || part == "..") return refuse("cleanup policy requires normalized path roots");
    if (part.find(':') != std::string::npos && dialect == PathDialect::windows) {
      return refuse("cleanup policy requires a relative path");
    }
  }
  return std::optional<std::vector<std::string>>(std::move(*components));
}

namespace {

struct RootRefusals {
  std::string_view home_itself;
  std::string_view protected_content;
};

std::expected<void, shared::error::CoreError> validate_root(PathDialect dialect, std::string_view root,
                                                            std::string_view home, const RootRefusals& refusals,
                                                            bool custom) {
  auto segments = home_relative_segments(dialect, root, home);
  if (!segments) return std::unexpected(segments.error());
  if (!segments->has_value()) return {};
  const auto& list = **segments;
  // The user is told why a folder of their own rules is refused; the catalog's roots are ours.
  const auto reason = custom ? std::optional(shared::error::CoreErrorReason::CustomRootProtected) : std::nullopt;
  if (list.empty()) return refuse(std::string(refusals.home_itself), reason);
  if (custom ? is_protected_home_path_for_custom(list) : is_protected_home_path(list)) {
    return refuse(std::string(refusals.protected_content), reason);
  }
  return {};
}

}  // namespace

std::expected<void, shared::error::CoreError> validate_automatic_cleanup_root(PathDialect dialect,
                                                                              std::string_view root,
                                                                              std::string_view home) {
  return validate_root(
      dialect, root, home,
      {"automatic cleanup cannot own the user home directory", "automatic cleanup cannot own protected user content"},
      false);
}

std::expected<void, shared::error::CoreError> validate_custom_cleanup_root(PathDialect dialect, std::string_view root,
                                                                           std::string_view home) {
  return validate_root(
      dialect, root, home,
      {"custom cleanup cannot own the user home directory", "custom cleanup cannot own protected user content"}, true);
}

}  // namespace quillmere::core::cleanup::rules
