#pragma once

// Collections that walk a sequence once, in its own order, turn each element
// into a value and stop at the first failure. A failure ends the walk at once:
// the elements after it are not looked at and the values gathered so far are
// dropped, so a caller never acts on half a list. An empty input gives an
// empty list; nothing is sorted here.

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere::core::applications::uninstall {

// The common walk: `step` answers std::expected<value, failure> for each element.
template <std::ranges::input_range Input, class Step>
[[nodiscard]] auto collect_until_first_failure(Input&& input, Step&& step) {
  using Answer = std::invoke_result_t<Step&, std::ranges::range_reference_t<Input>>;
  using Value = typename Answer::value_type;
  using Failure = typename Answer::error_type;
  std::vector<Value> values;
  for (auto&& element : input) {
    auto answer = step(std::forward<decltype(element)>(element));
    if (!answer) return std::expected<std::vector<Value>, Failure>(std::unexpect, std::move(answer.error()));
    values.push_back(std::move(*answer));
  }
  return std::expected<std::vector<Value>, Failure>(std::move(values));
}

// One item of a directory's enumeration: an entry's file name, or the error the
// enumeration reported in its place, in whatever form the enumeration has it.
template <class Failure>
using DirectoryEnumerationItem = std::expected<std::string, Failure>;

// The full paths of the entries of `directory` (already opened by the caller,
// whose failure to open it is its own to report), in enumeration order; or the
// first error the enumeration reported.
template <std::ranges::input_range Entries,
          class Item = std::remove_cvref_t<std::ranges::range_reference_t<Entries>>>
  requires std::same_as<typename Item::value_type, std::string>
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, typename Item::error_type>
collect_directory_entry_paths(const std::filesystem::path& directory, Entries&& entries) {
  return collect_until_first_failure(
      std::forward<Entries>(entries),
      [&](const Item& item) -> std::expected<std::filesystem::path, typename Item::error_type> {
        if (!item) return std::unexpected(item.error());
        return directory / *item;
      });
}

// The comparison form a component text gets once it is known to be valid text.
[[nodiscard]] std::string windows_component_comparison_form(std::string_view text);
// Valid UTF-8: the text of a name holding an unpaired surrogate is not.
[[nodiscard]] bool is_valid_component_text(std::string_view text);

// The comparison texts of a path's components, in path order (a prefix as
// written, the root as "\", "." and ".." as such, names as they are). A
// component that is not valid text gives no result at all: such a path has no
// comparison texts, rather than some of them.
template <std::ranges::input_range Components, class ComparisonForm = decltype(&windows_component_comparison_form)>
  requires std::convertible_to<std::ranges::range_reference_t<Components>, std::string_view>
[[nodiscard]] std::optional<std::vector<std::string>> collect_path_component_comparison_texts(
    Components&& components, ComparisonForm comparison_form = &windows_component_comparison_form) {
  auto texts = collect_until_first_failure(
      std::forward<Components>(components), [&](std::string_view text) -> std::expected<std::string, std::monostate> {
        if (!is_valid_component_text(text)) return std::unexpected(std::monostate{});
        return std::string(comparison_form(text));
      });
  if (!texts) return std::nullopt;
  return std::move(*texts);
}

// The failure of a rule whose root entry did not expand: the rule and the
// expansion's own reason; shown as "Declarative rule <id>: <text>".
struct DeclarativeRootFailure {
  std::string rule_id;
  std::string failure;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const DeclarativeRootFailure&, const DeclarativeRootFailure&) = default;
};

// The root paths each of a rule's root entries stands for, one list per entry
// in entry order; `expand` answers one entry's paths or its failure text. The
// first entry that fails ends the expansion of the rule; the ones after it are
// never expanded.
template <std::ranges::input_range Roots, class Expand>
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, DeclarativeRootFailure>
collect_declarative_root_expansions(Roots&& roots, std::string_view rule_id, Expand&& expand) {
  return collect_until_first_failure(
      std::forward<Roots>(roots),
      [&](const auto& root) -> std::expected<std::vector<std::string>, DeclarativeRootFailure> {
        auto paths = expand(root);
        if (!paths) return std::unexpected(DeclarativeRootFailure{std::string(rule_id), std::string(paths.error())});
        return std::move(*paths);
      });
}

}  // namespace quillmere::core::applications::uninstall
