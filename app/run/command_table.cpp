#include "app/run/command_table.h"

#include <algorithm>

namespace quillmere::app::run {

namespace {

template <class Tuple>
constexpr auto rows_of(const Tuple& commands) {
  return std::apply(
      [](const auto&... command) { return std::array<dispatch::CommandRow, sizeof...(command)>{command.row...}; },
      commands);
}

constexpr auto kProductRows = rows_of(table::kProductCommands);
constexpr auto kHostRows = rows_of(table::kHostCommands);

constexpr bool names_are_unique() {
  std::array<std::string_view, kProductRows.size() + kHostRows.size()> names{};
  std::size_t n = 0;
  for (const auto& row : kProductRows) names[n++] = row.name;
  for (const auto& row : kHostRows) names[n++] = row.name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}
static_assert(names_are_unique());

}  // namespace

std::span<const dispatch::CommandRow> command_table() noexcept { return kProductRows; }

const dispatch::CommandRow* find_command(std::string_view name) noexcept {
  // Exact bytes and length: no folding, trimming or prefix matching.
  if (const auto it = std::ranges::find(kProductRows, name, &dispatch::CommandRow::name); it != kProductRows.end()) {
    return &*it;
  }
  const auto host = std::ranges::find(kHostRows, name, &dispatch::CommandRow::name);
  return host == kHostRows.end() ? nullptr : &*host;
}

}  // namespace quillmere::app::run
