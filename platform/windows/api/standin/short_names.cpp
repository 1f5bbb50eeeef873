#include "platform/windows/api/standin/short_names.h"

#include <algorithm>
#include <set>

namespace quillmere::platform::windows::api::standin {
namespace {

bool is_plain_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper case; blanks and dots dropped; anything else outside the 8.3 set becomes "_".
std::string clean(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '.') continue;
    out += is_plain_char(c) ? upper(c) : '_';
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

bool is_short_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  const std::size_t dot = name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  return std::all_of(base.begin(), base.end(), is_plain_char) && std::all_of(ext.begin(), ext.end(), is_plain_char);
}

std::vector<std::pair<std::string, std::string>> short_name_aliases(const std::vector<std::string>& sorted_names) {
  std::set<std::string> taken;
  for (const auto& name : sorted_names) {
    if (is_short_name(name)) {
      std::string upper_name;
      for (char c : name) upper_name += upper(c);
      taken.insert(std::move(upper_name));
    }
  }
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& name : sorted_names) {
    if (is_short_name(name)) continue;
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    std::string base = clean(has_ext ? std::string_view(name).substr(0, dot) : std::string_view(name));
    std::string ext = has_ext ? clean(std::string_view(name).substr(dot + 1)).substr(0, 3) : std::string();
    if (base.empty()) base.push_back('_');
    for (int number = 1; number < 1000000; ++number) {
      const std::string suffix = std::string("~").append(std::to_string(number));
      std::string alias = base.substr(0, std::min<std::size_t>(6, 8 - suffix.size())) + suffix;
      if (!ext.empty()) alias += "." + ext;
      if (taken.insert(alias).second) {
        aliases.emplace_back(name, alias);
        break;
      }
    }
  }
  return aliases;
}

std::optional<std::string> long_name_for_alias(const std::vector<std::string>& sorted_names, std::string_view alias) {
  for (const auto& [name, short_name] : short_name_aliases(sorted_names)) {
    if (iequals(short_name, alias)) return name;
  }
  return std::nullopt;
}

}  // namespace quillmere::platform::windows::api::standin
