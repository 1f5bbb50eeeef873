#include "core/applications/uninstall/result_collection.h"

#include "base/text/utf8_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::applications::uninstall {

std::string windows_component_comparison_form(std::string_view text) {
  return platform::windows::path::normalize_windows_path(text);
}

bool is_valid_component_text(std::string_view text) { return base::text::is_valid_utf8(text); }

std::string DeclarativeRootFailure::text() const {
  std::string text = "Declarative rule ";
  text += rule_id;
  text += ": ";
  text += failure;
  return text;
}

}  // namespace quillmere::core::applications::uninstall
