#pragma once

// The browser tests point the update, feedback and official AI services at a local stand-in over
// HTTPS.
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
inline constexpr const char* kAiServiceOriginVariable = "QUILLMERE_TEST_AI_SERVICE_ORIGIN";
inline constexpr const char* kAiServiceSigningKeyVariable = "QUILLMERE_TEST_AI_SERVICE_SIGNING_KEY";
// The key id and scheme label a test build signs with when its AI service is a stand-in.
inline constexpr const char* kTestAiServiceKeyId = "00000001";
inline constexpr const char* kTestAiServiceSchemeLabel = "QM-TEST-HMAC-V1";

struct ServiceOverrides {
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_public_key;
  std::optional<std::string> feedback_origin;
  // The official AI service's origin and signing key (both, or neither counts).
  std::optional<std::string> ai_service_origin;
  std::optional<std::string> ai_service_signing_key;
  // An extra certificate authority to trust beside the system's; verification stays on.
  std::optional<std::filesystem::path> ca_file;
};

// Empty outside the debug build, and for every variable that is unset or empty.
ServiceOverrides service_overrides();

}  // namespace quillmere::app::product
