#include "desktop/config/application_context.h"

#include <fmt/format.h>

#include <charconv>

namespace quillmere::desktop::config {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto digits = text.substr(pos, end - pos);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    pos = end + 1;
  }
  return version;
}

std::expected<WindowDefinition, std::string> configured_window(const ApplicationContext& context,
                                                               std::string_view label) {
  for (const auto& window : context.configuration.windows) {
    if (window.label == label) return window;
  }
  if (label == "main") return std::unexpected("main window configuration is missing");
  return std::unexpected(fmt::format("window configuration `{}` is missing", label));
}

}  // namespace quillmere::desktop::config
