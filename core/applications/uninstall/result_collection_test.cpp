#include "core/applications/uninstall/result_collection.h"

#include <gtest/gtest.h>

#include <ranges>

namespace quillmere::core::applications::uninstall {
namespace {

// Each routine over a table of inputs; `looked_at` counts the elements the
// walk reached, so a failure shows it stopped where it failed.
TEST(ResultCollectionTest, DirectoryEntriesBecomeFullPathsOrTheFirstErrorText) {
  const std::filesystem::path folder = "/models";
  using Item = DirectoryEnumerationItem<std::string>;
  const struct {
    std::string_view name;
    std::vector<Item> enumeration;
    std::expected<std::vector<std::filesystem::path>, std::string> expected;
    std::size_t looked_at;
  } cases[] = {
      {"empty directory", {}, std::vector<std::filesystem::path>{}, 0},
      // The enumeration's own order, never sorted.
      {"entries in order", {Item("b.bin"), Item("a")}, std::vector<std::filesystem::path>{"/models/b.bin", "/models/a"}, 2},
      {"error at the third entry",
       {Item("a"), Item("b"), Item(std::unexpect, "Permission denied (os error 13)"), Item("d")},
       std::unexpected(std::string("Permission denied (os error 13)")),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t looked_at = 0;
    const auto counted = c.enumeration | std::views::transform([&](const Item& item) -> const Item& {
                           ++looked_at;
                           return item;
                         });
    EXPECT_EQ(collect_directory_entry_paths(folder, counted), c.expected);
    EXPECT_EQ(looked_at, c.looked_at);
  }
}

TEST(ResultCollectionTest, PathComponentsGiveTheirComparisonTextsOrNoResultAtAll) {
  const std::string unpaired_surrogate = "\xED\xA0\x80";  // how such a name reads once converted
  const struct {
    std::string_view name;
    std::vector<std::string> components;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"no components", {}, std::vector<std::string>{}},
      {"names and a parent", {"Cache", "..", "Temp"}, std::vector<std::string>{"cache", "..", "temp"}},
      {"current directory and a non-ASCII name", {".", "ÄPFEL"}, std::vector<std::string>{".", "äpfel"}},
      {"one invalid component among fine ones", {"a", unpaired_surrogate, "b"}, std::nullopt},
      {"an invalid last component", {"a", "b", "c" + unpaired_surrogate}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_path_component_comparison_texts(c.components), c.expected);
  }
  // A caller with another comparison form gets it for every component.
  EXPECT_EQ(collect_path_component_comparison_texts(std::vector<std::string>{"A", "B"},
                                                    [](std::string_view text) { return std::string(text) + "!"; }),
            (std::vector<std::string>{"A!", "B!"}));
}

TEST(ResultCollectionTest, RootEntriesExpandInOrderUntilTheFirstFailure) {
  // An entry is its answer: paths separated by ';', or a failure after '!'.
  const auto expand_entry = [](std::string_view entry) -> std::expected<std::vector<std::string>, std::string> {
    if (entry.starts_with('!')) return std::unexpected(std::string(entry.substr(1)));
    std::vector<std::string> paths;
    for (const auto part : std::views::split(entry, ';')) paths.emplace_back(std::string_view(part));
    return paths;
  };
  const struct {
    std::string_view name;
    std::vector<std::string> roots;
    std::expected<std::vector<std::vector<std::string>>, std::string> expected;
    std::size_t expanded;
  } cases[] = {
      {"no roots", {}, std::vector<std::vector<std::string>>{}, 0},
      {"one list per entry",
       {"C:\\A", "C:\\B\\x;C:\\B\\y"},
       std::vector<std::vector<std::string>>{{"C:\\A"}, {"C:\\B\\x", "C:\\B\\y"}},
       2},
      {"second entry fails",
       {"C:\\A", "!failed to resolve controlled system path variable ProgramFiles", "C:\\C"},
       std::unexpected(
           std::string("Declarative rule app.cache: failed to resolve controlled system path variable ProgramFiles")),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t expanded = 0;
    const auto result = collect_declarative_root_expansions(c.roots, "app.cache", [&](const std::string& entry) {
      ++expanded;
      return expand_entry(entry);
    });
    // The failure is compared as it is shown.
    const std::expected<std::vector<std::vector<std::string>>, std::string> shown =
        result ? decltype(shown)(*result) : decltype(shown)(std::unexpect, result.error().text());
    EXPECT_EQ(shown, c.expected);
    if (!result) {
      EXPECT_EQ(result.error().rule_id, "app.cache");
    }
    EXPECT_EQ(expanded, c.expanded);
  }
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
