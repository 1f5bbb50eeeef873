#pragma once

// The browser tests point the update and feedback services at a local stand-in over HTTPS.
// Only the debug build reads these variables; every other build compiles the reader out, so the
// shipped program always talks to the services of its build settings and trusts only the
// system's certificate authorities.

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere::app::product {

inline constexpr const char* kUpdateEndpointVariable = "QUILLMERE_TEST_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePublicKeyVariable = "QUILLMERE_TEST_UPDATE_PUBKEY";
inline constexpr const char* kFeedbackOriginVariable = "QUILLMERE_TEST_FEEDBACK_ORIGIN";
inline constexpr const char* kServiceCaFileVariable = "QUILLMERE_TEST_SERVICE_CA_FILE";

struct ServiceOverrides {
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_public_key;
  std::optional<std::string> feedback_origin;
  // An extra certificate authority to trust beside the system's; verification stays on.
  std::optional<std::filesystem::path> ca_file;
};

// Empty outside the debug build, and for every variable that is unset or empty.
ServiceOverrides service_overrides();

}  // namespace quillmere::app::product
