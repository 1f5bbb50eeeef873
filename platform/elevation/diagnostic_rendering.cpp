#include "platform/elevation/diagnostic_rendering.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <array>

#include "blake3.h"

namespace quillmere::platform::elevation {
namespace {

template <std::size_t N>
std::string_view rendering_name(const std::array<std::string_view, N>& names, auto value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("Unknown");
}

bool rendering_escapes(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

std::string rendering_quote(std::string_view text, bool path) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) {
      for (std::int32_t b = start; b < i; ++b) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[static_cast<std::size_t>(b)]));
      }
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '\'':
        out += path ? "\\'" : "'";
        continue;
      default:
        break;
    }
    if (rendering_escapes(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string rendering_u128(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::optional<std::string> rendering_optional_u128(const std::optional<unsigned __int128>& value) {
  return value ? std::optional(rendering_u128(*value)) : std::nullopt;
}

}  // namespace

std::string render_text(std::string_view text) { return rendering_quote(text, false); }
std::string render_path(const std::filesystem::path& path) { return rendering_quote(path.native(), true); }

std::string render_optional(const std::optional<std::string>& rendered) {
  return rendered ? "Some(" + *rendered + ")" : "None";
}

std::string render_sequence(std::span<const std::string> rendered, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i != 0) out += ", ";
    out += rendered[i];
  }
  out += close;
  return out;
}

std::string render(const PlatformFileId& id) {
  return fmt::format("PlatformFileId {{ volume_serial_number: {}, file_index: {} }}", id.volume_serial_number,
                     id.file_index);
}

std::string render(const PlatformExecutableIdentity& identity) {
  return fmt::format("ExecutableIdentity {{ length: {}, modified_ns: {}, created_ns: {}, platform_file_id: {} }}",
                     identity.length, render_optional(rendering_optional_u128(identity.modified_ns)),
                     render_optional(rendering_optional_u128(identity.created_ns)), render(identity.platform_file_id));
}

std::string render(const PlatformControlledExecutable& executable) {
  return fmt::format("ControlledExecutable {{ canonical_path: {}, identity: {} }}",
                     render_path(executable.canonical_path), render(executable.identity));
}

std::string render(const PlatformStartupTarget& target) {
  std::vector<std::string> arguments;
  for (const auto& argument : target.arguments) arguments.push_back(render_text(argument));
  return fmt::format(
      "PlatformStartupTarget {{ kind: {}, identity_key: {}, path: {}, executable_name: {}, arguments: {} }}",
      render(target.kind), render_text(target.identity_key),
      render_optional(target.path ? std::optional(render_path(*target.path)) : std::nullopt),
      render_optional(target.executable_name ? std::optional(render_text(*target.executable_name)) : std::nullopt),
      render_sequence(arguments, '[', ']'));
}

std::string_view render(StartupConfiguredState value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames{"Enabled", "Disabled", "Unknown", "NotApplicable"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupScope value) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"CurrentUser", "User", "AllUsers", "Machine", "System"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupSourceKind value) noexcept {
  static constexpr std::array<std::string_view, 11> kNames{
      "RegistryRun",  "StartupFolder", "ScheduledTask",  "Service",      "PackagedStartupTask", "LaunchAgent",
      "LaunchDaemon", "LoginItem",     "BackgroundTask", "EmbeddedItem", "AdvancedAutoRun"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupControlCapability value) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"Toggleable",    "ElevationRequired", "RemoveOnly",
                                                          "SystemManaged", "PolicyManaged",     "ViewOnly"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupTrigger value) noexcept {
  static constexpr std::array<std::string_view, 8> kNames{"Boot",      "UserLogon", "Scheduled",         "Event",
                                                          "KeepAlive", "ShellLoad", "ApplicationLaunch", "Unknown"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupDiagnosticCode value) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"AccessDenied",  "InvalidData",      "MissingIdentity",
                                                          "MissingTarget", "StateUnavailable", "UnsupportedFormat"};
  return rendering_name(kNames, value);
}
std::string_view render(StartupTargetKind value) noexcept {
  static constexpr std::array<std::string_view, 7> kNames{"Executable", "Application", "Script", "Service",
                                                          "Task",       "Other",       "Unknown"};
  return rendering_name(kNames, value);
}
std::string_view render(CpuCounterSource value) noexcept {
  static constexpr std::array<std::string_view, 2> kNames{"ProcessorTime", "ProcessorUtility"};
  return rendering_name(kNames, value);
}

std::string_view render_registry_view(std::uint32_t value) noexcept { return value == 0 ? "Registry32" : "Registry64"; }

std::string rendering_digest(std::string_view rendering) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, rendering.data(), rendering.size());
  std::array<unsigned char, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace quillmere::platform::elevation
