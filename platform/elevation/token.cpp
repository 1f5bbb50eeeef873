#include "platform/elevation/token.h"

#include <openssl/crypto.h>

namespace quillmere::platform::elevation {

bool tokens_equal(std::string_view expected, std::string_view given) noexcept {
  if (expected.size() != given.size()) return false;
  if (expected.empty()) return true;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace quillmere::platform::elevation
