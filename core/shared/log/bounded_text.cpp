#include "core/shared/log/bounded_text.h"

#include "platform/error/bounded_text.h"

namespace quillmere::core::shared::log {

static_assert(kBoundedTextCharacters == platform::error::kLogTextLimit);
static_assert(kTruncationMarker == platform::error::kTruncationMarker);

// One bounding rule for the whole program: the platform layer's, which helper responses use too.
std::string bounded_error_text(std::string_view text) { return platform::error::bounded_message_text(text); }

std::string bounded_error_text(const std::exception& error) {
  return bounded_error_text(std::string_view(error.what()));
}

std::string bounded_error_text(const std::error_code& error) { return bounded_error_text(error.message()); }

}  // namespace quillmere::core::shared::log
