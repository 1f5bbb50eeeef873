#pragma once

// The line protocol between the application and its elevated broker: one JSON
// object per line over a loopback connection. Both sides read with the record
// kernel, so a message is refused with the same words wherever it is read.
//
// This header stays free of <expected>: the fuzz target is built with a
// compiler whose library support for it differs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"

namespace quillmere::platform::elevation {

// A line, its line feed included, never exceeds this many bytes.
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kReaderBufferBytes = 8192;
inline constexpr std::string_view kProtocolLabel = "quillmere-elevation-v1";
// The error code a failure without its own code is reported with.
inline constexpr std::uint32_t kBrokenPipeCode = 109;

// A path an elevated helper reads or writes. Held as the operating system's
// path; a path that is not valid Unicode cannot be sent.
struct HelperPath {
  std::filesystem::path value;
  friend bool operator==(const HelperPath&, const HelperPath&) = default;
};

// --- Uninstall requests, carried out by the broker itself ------------------

struct MsiUninstall {
  std::string product_code{};
  friend bool operator==(const MsiUninstall&, const MsiUninstall&) = default;
};
struct RegisteredUninstall {
  std::string key_name;
  bool registry32 = false;
  std::string digest;
  friend bool operator==(const RegisteredUninstall&, const RegisteredUninstall&) = default;
};
struct ChocolateyUninstall {
  std::string package_name;
  HelperPath install_root;
  std::string marker_digest;
  std::string executable_digest;
  friend bool operator==(const ChocolateyUninstall&, const ChocolateyUninstall&) = default;
};
struct UninstallRequest : std::variant<MsiUninstall, RegisteredUninstall, ChocolateyUninstall> {
  using variant::variant;
};

// --- Launch requests: which privileged helper to start -----------------------

struct MaintenanceLaunch {
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const MaintenanceLaunch&, const MaintenanceLaunch&) = default;
};
struct SettingsLaunch {
  HelperPath request;
  HelperPath response;
  std::string digest;
  // The key the helper signs its response with; the broker hands it to the
  // helper on standard input, so no other process can learn it.
  std::optional<std::string> key{};
  friend bool operator==(const SettingsLaunch&, const SettingsLaunch&) = default;
};
// Carries the request file's digest like the settings launch, so the elevated
// helper can tell that the file it reads is the one the application wrote.
struct StartupLaunch {
  HelperPath request;
  HelperPath response;
  std::string digest;
  // As the settings launch's: the key the helper signs its response with.
  std::optional<std::string> key{};
  friend bool operator==(const StartupLaunch&, const StartupLaunch&) = default;
};
struct DiskCleanupLaunch {
  bool execute = false;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t parent_pid = 0;
  friend bool operator==(const DiskCleanupLaunch&, const DiskCleanupLaunch&) = default;
};
struct RegistrationRemovalLaunch {
  std::string id;
  std::string digest;
  // Where the helper answers, as a settings or startup helper does: the
  // request the caller left for this removal, the response not yet there and
  // the key on standard input. All three or none.
  std::optional<HelperPath> request{};
  std::optional<HelperPath> response{};
  std::optional<std::string> key{};
  friend bool operator==(const RegistrationRemovalLaunch&, const RegistrationRemovalLaunch&) = default;
};
struct LaunchRequest : std::variant<MaintenanceLaunch, SettingsLaunch, StartupLaunch, DiskCleanupLaunch,
                                    RegistrationRemovalLaunch, UninstallRequest> {
  using variant::variant;
};

enum class LaunchCapability : std::uint8_t {
  maintenance,
  settings,
  startup,
  disk_cleanup,
  registration_removal,
  uninstall
};

// --- Client to broker ----------------------------------------------------------

struct PingRequest {
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};
struct LaunchMessage {
  std::uint64_t request_id = 0;
  LaunchRequest request;
  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};
struct ElevationRequest : std::variant<PingRequest, LaunchMessage> {
  using variant::variant;
};

// --- Broker to client ----------------------------------------------------------

enum class LaunchRejectionReason : std::uint8_t { native, item_changed };

struct BootstrapFailedResponse {
  std::uint32_t code = 0;
  friend bool operator==(const BootstrapFailedResponse&, const BootstrapFailedResponse&) = default;
};
struct HelloResponse {
  std::string protocol;
  std::string token;
  friend bool operator==(const HelloResponse&, const HelloResponse&) = default;
};
struct PongResponse {
  friend bool operator==(const PongResponse&, const PongResponse&) = default;
};
struct LaunchedResponse {
  std::uint64_t request_id = 0;
  std::uint64_t handle = 0;
  std::uint32_t process_id = 0;
  friend bool operator==(const LaunchedResponse&, const LaunchedResponse&) = default;
};
struct RejectedResponse {
  std::uint64_t request_id = 0;
  std::uint32_t code = 0;
  LaunchRejectionReason reason = LaunchRejectionReason::native;
  friend bool operator==(const RejectedResponse&, const RejectedResponse&) = default;
};
struct ElevationResponse
    : std::variant<BootstrapFailedResponse, HelloResponse, PongResponse, LaunchedResponse, RejectedResponse> {
  using variant::variant;
};

// --- Transport -----------------------------------------------------------------

enum class IoFailureKind : std::uint8_t { invalid_data, unexpected_end, socket };

struct IoFailure {
  IoFailureKind kind = IoFailureKind::invalid_data;
  std::uint32_t code = 0;  // the socket's error code (socket failures only)
  std::string message;
};

// One connected stream. Implementations report the socket's error code on failure.
class LineTransport {
 public:
  virtual ~LineTransport() = default;
  // Sends some of `bytes`; sets `sent` (at least 1 on success).
  virtual bool send_some(std::string_view bytes, std::size_t& sent, std::uint32_t& error_code) = 0;
  // Receives up to `buffer.size()` bytes; 0 received means the peer closed.
  virtual bool receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t& error_code) = 0;
};

// Buffered reading over one connection. It lives as long as the connection:
// bytes after a line feed stay for the next read.
class LineReader {
 public:
  explicit LineReader(LineTransport& transport) : transport_(&transport) {}

  // Reads one line, its line feed included.
  bool read_line(std::string& line, IoFailure& failure);

 private:
  LineTransport* transport_;
  std::array<char, kReaderBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Compact JSON text of a message, without the line feed. False with the
// writer's message when a path cannot be written.
bool write_message_text(const ElevationRequest& request, std::string& text, std::string& error);
bool write_message_text(const ElevationResponse& response, std::string& text, std::string& error);

// Parses one line (line feed included). Text that ends inside a JSON value is
// an unexpected end; every other fault is invalid data.
bool parse_request_line(std::string_view line, ElevationRequest& out, IoFailure& failure);
bool parse_response_line(std::string_view line, ElevationResponse& out, IoFailure& failure);

bool write_elevation_request(LineTransport& connection, const ElevationRequest& request, IoFailure& failure);
bool write_elevation_response(LineTransport& connection, const ElevationResponse& response, IoFailure& failure);
bool read_elevation_request(LineReader& reader, ElevationRequest& out, IoFailure& failure);
bool read_elevation_response(LineReader& reader, ElevationResponse& out, IoFailure& failure);

[[nodiscard]] LaunchCapability capability_of(const LaunchRequest& request);

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

namespace elevation = quillmere::platform::elevation;

template <>
struct Codec<elevation::HelperPath> {
  static bool decode(const Val& v, elevation::HelperPath& out, ReadError& error);
  static void encode(JsonWriter& writer, const elevation::HelperPath& path);
};

template <>
struct Enum<elevation::LaunchRejectionReason> {
  static constexpr std::string_view name = "LaunchRejectionReason";
  static constexpr std::array<std::string_view, 2> names{"native", "itemChanged"};
};

template <>
struct Enum<elevation::LaunchCapability> {
  static constexpr std::string_view name = "LaunchCapability";
  static constexpr std::array<std::string_view, 6> names{"maintenance",         "settings", "startup", "diskCleanup",
                                                         "registrationRemoval", "uninstall"};
};

template <>
struct Record<elevation::MsiUninstall> {
  static constexpr std::string_view name = "Msi";
  static constexpr auto fields = field_list(field("product_code", &elevation::MsiUninstall::product_code));
};
template <>
struct Record<elevation::RegisteredUninstall> {
  static constexpr std::string_view name = "Registered";
  static constexpr auto fields = field_list(
      field("key_name", &elevation::RegisteredUninstall::key_name),
      field("registry32", &elevation::RegisteredUninstall::registry32),
      field("digest", &elevation::RegisteredUninstall::digest));
};
template <>
struct Record<elevation::ChocolateyUninstall> {
  static constexpr std::string_view name = "Chocolatey";
  static constexpr auto fields = field_list(
      field("package_name", &elevation::ChocolateyUninstall::package_name),
      field("install_root", &elevation::ChocolateyUninstall::install_root),
      field("marker_digest", &elevation::ChocolateyUninstall::marker_digest),
      field("executable_digest", &elevation::ChocolateyUninstall::executable_digest));
};
template <>
struct Union<elevation::UninstallRequest> {
  static constexpr std::string_view name = "UninstallRequest";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"msi", "registered", "chocolatey"};
};

template <>
struct Record<elevation::MaintenanceLaunch> {
  static constexpr std::string_view name = "Maintenance";
  static constexpr auto fields = field_list(
      field("port", &elevation::MaintenanceLaunch::port),
      field("token", &elevation::MaintenanceLaunch::token));
};
template <>
struct Record<elevation::SettingsLaunch> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = field_list(
      field("request", &elevation::SettingsLaunch::request),
      field("response", &elevation::SettingsLaunch::response),
      field("digest", &elevation::SettingsLaunch::digest),
      field("key", &elevation::SettingsLaunch::key, omit_if_absent));
};
template <>
struct Record<elevation::StartupLaunch> {
  static constexpr std::string_view name = "Startup";
  static constexpr auto fields = field_list(
      field("request", &elevation::StartupLaunch::request),
      field("response", &elevation::StartupLaunch::response),
      field("digest", &elevation::StartupLaunch::digest),
      field("key", &elevation::StartupLaunch::key, omit_if_absent));
};
template <>
struct Record<elevation::DiskCleanupLaunch> {
  static constexpr std::string_view name = "DiskCleanup";
  static constexpr auto fields = field_list(
      field("execute", &elevation::DiskCleanupLaunch::execute),
      field("port", &elevation::DiskCleanupLaunch::port),
      field("token", &elevation::DiskCleanupLaunch::token),
      field("parent_pid", &elevation::DiskCleanupLaunch::parent_pid));
};
template <>
struct Record<elevation::RegistrationRemovalLaunch> {
  static constexpr std::string_view name = "RegistrationRemoval";
  static constexpr auto fields = field_list(
      field("id", &elevation::RegistrationRemovalLaunch::id),
      field("digest", &elevation::RegistrationRemovalLaunch::digest),
      field("request", &elevation::RegistrationRemovalLaunch::request, omit_if_absent),
      field("response", &elevation::RegistrationRemovalLaunch::response, omit_if_absent),
      field("key", &elevation::RegistrationRemovalLaunch::key, omit_if_absent));
};

// Hand-written: the uninstall capability carries its request's own tag and
// members in the same object, which the generic tagged form cannot express.
template <>
struct Codec<elevation::LaunchRequest> {
  static bool decode(const Val& v, elevation::LaunchRequest& out, ReadError& error);
  static void encode(JsonWriter& writer, const elevation::LaunchRequest& request);
};

template <>
struct Record<elevation::LaunchMessage> {
  static constexpr std::string_view name = "Launch";
  static constexpr auto fields = field_list(
      field("request_id", &elevation::LaunchMessage::request_id),
      field("request", &elevation::LaunchMessage::request));
};
template <>
struct Union<elevation::ElevationRequest> {
  static constexpr std::string_view name = "ElevationRequest";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> names{"ping", "launch"};
};

template <>
struct Record<elevation::BootstrapFailedResponse> {
  static constexpr std::string_view name = "BootstrapFailed";
  static constexpr auto fields = field_list(field("code", &elevation::BootstrapFailedResponse::code));
};
template <>
struct Record<elevation::HelloResponse> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = field_list(
      field("protocol", &elevation::HelloResponse::protocol),
      field("token", &elevation::HelloResponse::token));
};
template <>
struct Record<elevation::LaunchedResponse> {
  static constexpr std::string_view name = "Launched";
  static constexpr auto fields = field_list(
      field("request_id", &elevation::LaunchedResponse::request_id),
      field("handle", &elevation::LaunchedResponse::handle),
      field("process_id", &elevation::LaunchedResponse::process_id));
};
template <>
struct Record<elevation::RejectedResponse> {
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = field_list(
      field("request_id", &elevation::RejectedResponse::request_id),
      field("code", &elevation::RejectedResponse::code),
      field("reason", &elevation::RejectedResponse::reason));
};
template <>
struct Union<elevation::ElevationResponse> {
  static constexpr std::string_view name = "ElevationResponse";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> names{"bootstrapFailed", "hello", "pong", "launched", "rejected"};
};

}  // namespace quillmere::base::json
