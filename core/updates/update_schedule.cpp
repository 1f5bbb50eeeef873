#include "core/updates/update_schedule.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "platform/host/file_system.h"

namespace quillmere::core::updates {

namespace log = base::log;

std::chrono::seconds update_retry_delay(std::uint64_t failures_before) noexcept {
  switch (failures_before) {
    case 0:
      return std::chrono::seconds(60);
    case 1:
      return std::chrono::seconds(300);
    case 2:
      return std::chrono::seconds(1'800);
    default:
      return std::chrono::seconds(3'600);
  }
}

bool record_app_update_check_outcome(UpdateSchedule& schedule, WallTime now,
                                     const UpdateCheckOutcome& outcome) {
  if (!outcome) {
    schedule.next_check_at = now + update_retry_delay(schedule.failures);
    if (schedule.failures != UINT64_MAX) ++schedule.failures;
    return false;
  }
  schedule.failures = 0;
  schedule.next_check_at = now + kCheckInterval;
  const bool changed = !schedule.notice.checked || schedule.notice.version != *outcome;
  schedule.notice.version = *outcome;
  schedule.notice.checked = true;
  if (schedule.notice.revision != UINT64_MAX) ++schedule.notice.revision;
  return changed;
}

bool update_check_due(const UpdateSchedule& schedule, WallTime now) noexcept {
  return now >= schedule.next_check_at || schedule.next_check_at - now > kCheckInterval;
}

std::optional<std::string> validate_system_locale_tag(std::string_view tag) {
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  if (tag.size() < 2 || tag.size() > 32) return std::nullopt;
  for (char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(tag);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_here != (text[i] == '-')) return std::nullopt;
      if (!dash_here) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

std::optional<std::string> install_id_of(const nlohmann::json& identity) {
  if (!identity.is_object()) return std::nullopt;
  const auto version = identity.find("schemaVersion");
  const auto id = identity.find("installId");
  if (version == identity.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return std::nullopt;
  }
  if (id == identity.end() || !id->is_string()) return std::nullopt;
  return canonical_uuid(id->get_ref<const std::string&>());
}

std::string os_version_from_release(std::string_view release) {
  std::string out;
  int numbers = 0;
  std::size_t pos = 0;
  while (numbers < 3) {
    const auto start = pos;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') ++pos;
    if (pos == start) return "Unknown";
    out.append(release.substr(start, pos - start));
    if (++numbers == 3) break;
    if (pos >= release.size() || release[pos] != '.') return "Unknown";
    out += '.';
    ++pos;
  }
  return out;
}

std::string os_version_text() {
  auto release = platform::host::read_file_bounded("/proc/sys/kernel/osrelease", 256);
  if (!release || !*release) return "Unknown";
  return os_version_from_release(**release);
}

std::optional<std::string> native_architecture_of(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  log::warn(kNativeArchLogTarget, "app_update_native_arch_unavailable",
            {{"stage", "map_machine"}, {"native_machine", std::string(machine)}, {"outcome", "header_omitted"}});
  return std::nullopt;
}

}  // namespace quillmere::core::updates
