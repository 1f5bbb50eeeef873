#include "platform/system_resources/program_hosts.h"

#include <algorithm>
#include <array>

namespace quillmere::platform::system_resources {
namespace {

constexpr std::array<std::string_view, 18> kShells{
    "sh", "bash", "rbash", "dash", "ash", "zsh", "fish", "ksh", "mksh", "pdksh", "oksh", "osh", "tcsh", "csh", "yash",
    "busybox", "nu", "elvish"};

constexpr std::array<std::string_view, 19> kInterpreters{
    "python", "pypy", "perl", "ruby", "node", "nodejs", "deno", "bun", "php", "lua", "luajit", "tclsh", "wish",
    "java", "dotnet", "mono", "rscript", "guile", "gjs"};

// "python3.11" → "python", "guile-3.0" → "guile", "lua5.4" → "lua"; a name of digits only stays.
std::string_view without_version(std::string_view name) {
  auto end = name.size();
  while (end > 0) {
    const char c = name[end - 1];
    if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      --end;
    } else {
      break;
    }
  }
  return end == 0 ? name : name.substr(0, end);
}

bool lower_equal(std::string_view name, std::string_view listed) {
  return std::equal(name.begin(), name.end(), listed.begin(), listed.end(), [](char a, char b) {
    const char lower = a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a;
    return lower == b;
  });
}

bool listed_in(std::string_view name, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view listed) { return lower_equal(name, listed); });
}

}  // namespace

ProgramHostKind program_host_kind_of_name(std::string_view file_name) {
  const auto base = without_version(file_name);
  if (listed_in(base, kShells)) return ProgramHostKind::Shell;
  if (listed_in(base, kInterpreters)) return ProgramHostKind::Interpreter;
  return ProgramHostKind::None;
}

ProgramHostKind program_host_kind(const std::filesystem::path& executable) {
  if (!executable.has_filename()) return ProgramHostKind::None;
  return program_host_kind_of_name(executable.filename().native());
}

}  // namespace quillmere::platform::system_resources
