#include "platform/windows/api/standin/standin_security.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

namespace quillmere::platform::windows::api::standin {
namespace {

constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr std::string_view kOwnerRights = "S-1-3-4";
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kWriteDac = 0x40000;
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kGenericExecute = 0x20000000u;
constexpr std::uint32_t kGenericAll = 0x10000000u;

constexpr std::pair<std::string_view, std::string_view> kSidAliases[] = {
    {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"OW", "S-1-3-4"},      {"IU", "S-1-5-4"},
    {"AU", "S-1-5-11"},     {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
    {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
};

constexpr std::pair<std::string_view, std::uint32_t> kRights[] = {
    {"GA", kGenericAll},  {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", kReadControl}, {"SD", 0x10000},      {"WD", kWriteDac},     {"WO", 0x80000},
    {"FA", 0x1F01FF},     {"FR", 0x120089},     {"FW", 0x120116},      {"FX", 0x1200A0},
    {"KA", 0xF003F},      {"KR", 0x20019},      {"KW", 0x20006},       {"KX", 0x20019},
    {"CC", 0x1},          {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},         {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},
};

std::optional<std::string> parse_sid(std::string_view text) {
  for (const auto& [alias, sid] : kSidAliases) {
    if (text == alias) return std::string(sid);
  }
  if (text.size() < 5 || text.substr(0, 4) != "S-1-") return std::nullopt;
  for (char c : text.substr(4)) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  if (text.back() == '-' || text.find("--") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto code = text.substr(i, 2);
    auto found = std::find_if(std::begin(kRights), std::end(kRights), [&](const auto& r) { return r.first == code; });
    if (found == std::end(kRights)) return std::nullopt;
    mask |= found->second;
  }
  return mask;
}

std::uint32_t map_generic(std::uint32_t mask, const GenericMapping& mapping) {
  std::uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= mapping.read;
  if (mask & kGenericWrite) out |= mapping.write;
  if (mask & kGenericExecute) out |= mapping.execute;
  if (mask & kGenericAll) out |= mapping.all;
  return out;
}

// The text of one component ("O:", "G:", "D:", "S:") up to the next component.
std::string_view component_text(std::string_view sddl, std::size_t& at) {
  std::size_t depth = 0;
  std::size_t end = at;
  for (; end < sddl.size(); ++end) {
    if (sddl[end] == '(') ++depth;
    if (sddl[end] == ')' && depth > 0) --depth;
    if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' &&
        (sddl[end] == 'O' || sddl[end] == 'G' || sddl[end] == 'D' || sddl[end] == 'S') && end > at) {
      break;
    }
  }
  std::string_view text = sddl.substr(at, end - at);
  at = end;
  return text;
}

WinResult<std::vector<AccessEntry>> parse_acl(std::string_view text, bool& null_acl) {
  std::size_t first = text.find('(');
  const std::string_view flags = text.substr(0, first);
  null_acl = flags.find("NO_ACCESS_CONTROL") != std::string_view::npos;
  std::vector<AccessEntry> entries;
  while (first != std::string_view::npos && first < text.size()) {
    if (text[first] != '(') return std::unexpected(security_status::kInvalidAcl);
    const std::size_t close = text.find(')', first);
    if (close == std::string_view::npos) return std::unexpected(security_status::kInvalidAcl);
    std::string_view ace = text.substr(first + 1, close - first - 1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t semi = ace.find(';', start);
      fields.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D")) {
      return std::unexpected(security_status::kInvalidAcl);
    }
    auto mask = parse_rights(fields[2]);
    auto sid = parse_sid(fields[5]);
    if (!mask) return std::unexpected(security_status::kInvalidAcl);
    if (!sid) return std::unexpected(security_status::kInvalidSid);
    // Entries that only pass on to children do not apply to the object itself.
    if (fields[1].find("IO") == std::string_view::npos) entries.push_back({fields[0] == "A", *mask, std::move(*sid)});
    first = close + 1;
    if (first == text.size()) break;
  }
  return entries;
}

struct StandinToken final : AccessToken {
  TokenGroups groups;
  bool elevated = false;
  bool identification = false;
};

struct StandinDescriptor final : SecurityDescriptor {
  ParsedDescriptor parsed;
};

}  // namespace

WinResult<ParsedDescriptor> parse_sddl(std::string_view sddl) {
  ParsedDescriptor out;
  std::size_t at = 0;
  if (sddl.empty()) return std::unexpected(win_status::kInvalidParameter);
  while (at < sddl.size()) {
    if (at + 2 > sddl.size() || sddl[at + 1] != ':') return std::unexpected(win_status::kInvalidParameter);
    const char kind = sddl[at];
    at += 2;
    const std::string_view text = component_text(sddl, at);
    switch (kind) {
      case 'O':
      case 'G': {
        auto sid = parse_sid(text);
        if (!sid) return std::unexpected(security_status::kInvalidSid);
        (kind == 'O' ? out.owner : out.group) = std::move(*sid);
        break;
      }
      case 'D': {
        bool null_acl = false;
        auto entries = parse_acl(text, null_acl);
        if (!entries) return std::unexpected(entries.error());
        if (!null_acl) out.dacl = std::move(*entries);
        break;
      }
      case 'S':
        break;  // auditing does not take part in access checks
      default:
        return std::unexpected(win_status::kInvalidParameter);
    }
  }
  return out;
}

bool descriptor_grants(const ParsedDescriptor& descriptor, const TokenGroups& token, std::uint32_t desired,
                       const GenericMapping& mapping) {
  std::uint32_t remaining = map_generic(desired, mapping);
  if (!descriptor.dacl) return true;
  std::function<bool(const std::string&, bool)> holds = [&](const std::string& sid, bool for_deny) {
    if (sid == token.user_sid) return true;
    // Owner rights entries apply to whoever holds the owner's identity.
    if (sid == kOwnerRights)
      return descriptor.owner.has_value() && *descriptor.owner != kOwnerRights && holds(*descriptor.owner, for_deny);
    if (std::find(token.enabled_groups.begin(), token.enabled_groups.end(), sid) != token.enabled_groups.end()) {
      return true;
    }
    return for_deny &&
           std::find(token.deny_only_groups.begin(), token.deny_only_groups.end(), sid) != token.deny_only_groups.end();
  };
  const bool owner_rights_listed = std::any_of(descriptor.dacl->begin(), descriptor.dacl->end(),
                                               [](const AccessEntry& e) { return e.sid == kOwnerRights; });
  // The owner may read and change the descriptor unless the DACL says otherwise for owners.
  if (descriptor.owner && !owner_rights_listed && holds(*descriptor.owner, false)) {
    remaining &= ~(kReadControl | kWriteDac);
  }
  for (const AccessEntry& entry : *descriptor.dacl) {
    if (remaining == 0) break;
    const std::uint32_t mask = map_generic(entry.mask, mapping);
    if (!holds(entry.sid, !entry.allow)) continue;
    if (!entry.allow) {
      if (mask & remaining) return false;
      continue;
    }
    remaining &= ~mask;
  }
  return remaining == 0;
}

TokenGroups user_token_groups(std::string_view user_sid, bool elevated) {
  TokenGroups groups;
  groups.user_sid = std::string(user_sid);
  groups.enabled_groups = {"S-1-1-0", "S-1-5-4", "S-1-5-11", "S-1-5-32-545", "S-1-2-0"};
  if (elevated) {
    groups.enabled_groups.emplace_back(kAdministrators);
  } else {
    groups.deny_only_groups.emplace_back(kAdministrators);
  }
  return groups;
}

StandinSecurity::StandinSecurity(std::function<std::string()> user_sid,
                                 std::function<std::expected<bool, TokenElevationFailure>()> token_elevation)
    : user_sid_(std::move(user_sid)), token_elevation_(std::move(token_elevation)) {}

WinResult<std::unique_ptr<AccessToken>> StandinSecurity::open_process_token() {
  auto elevation = token_elevation_();
  if (!elevation && elevation.error().stage == TokenElevationFailure::Stage::OpenToken) {
    return std::unexpected(elevation.error().code);
  }
  auto token = std::make_unique<StandinToken>();
  token->elevated = elevation.value_or(false);
  token->groups = user_token_groups(user_sid_(), token->elevated);
  return token;
}

WinResult<TokenElevationType> StandinSecurity::elevation_type(const AccessToken& token) {
  const auto& own = static_cast<const StandinToken&>(token);
  if (auto elevation = token_elevation_(); !elevation) return std::unexpected(elevation.error().code);
  return own.elevated ? TokenElevationType::Full : TokenElevationType::Limited;
}

WinResult<std::unique_ptr<AccessToken>> StandinSecurity::linked_token(const AccessToken& token) {
  const auto& own = static_cast<const StandinToken&>(token);
  auto linked = std::make_unique<StandinToken>();
  linked->elevated = !own.elevated;
  linked->groups = user_token_groups(own.groups.user_sid, linked->elevated);
  return linked;
}

WinResult<std::unique_ptr<AccessToken>> StandinSecurity::duplicate_for_identification(const AccessToken& token) {
  auto copy = std::make_unique<StandinToken>(static_cast<const StandinToken&>(token));
  copy->identification = true;
  return copy;
}

WinResult<std::unique_ptr<SecurityDescriptor>> StandinSecurity::descriptor_from_sddl(std::string_view sddl) {
  auto parsed = parse_sddl(sddl);
  if (!parsed) return std::unexpected(parsed.error());
  auto descriptor = std::make_unique<StandinDescriptor>();
  descriptor->parsed = std::move(*parsed);
  return descriptor;
}

WinResult<bool> StandinSecurity::access_check(const SecurityDescriptor& descriptor, const AccessToken& token,
                                              std::uint32_t desired, const GenericMapping& mapping) {
  const auto& own = static_cast<const StandinToken&>(token);
  if (!own.identification) return std::unexpected(security_status::kNoImpersonationToken);
  const auto& parsed = static_cast<const StandinDescriptor&>(descriptor).parsed;
  if (!parsed.owner || !parsed.group) return std::unexpected(win_status::kInvalidParameter);
  return descriptor_grants(parsed, own.groups, desired, mapping);
}

}  // namespace quillmere::platform::windows::api::standin
