#include "catalog/embedded_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quillmere::catalog {
namespace {

using Leaves = std::map<std::string, std::string>;

// Every text by its JSON pointer; anything that is not an object or a string is reported
// under the pointer where it sits.
void collect(const nlohmann::json& node, const std::string& pointer, int depth, Leaves& leaves,
             std::vector<std::string>& problems) {
  for (const auto& [name, value] : node.items()) {
    auto path = pointer + "/" + name;
    if (name.find_first_of("/~") != std::string::npos) problems.push_back("member name needs escaping: " + path);
    if (value.is_object()) {
      collect(value, path, depth + 1, leaves, problems);
    } else if (value.is_string()) {
      if (depth > 4) problems.push_back("text deeper than four members: " + path);
      leaves.emplace(path, value.get<std::string>());
    } else {
      problems.push_back("not a text: " + path);
    }
  }
}

std::set<std::string> placeholders(const std::string& text) {
  static const std::regex pattern(R"(\{([A-Za-z]+)\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

std::size_t plural_forms(const std::string& text) {
  std::size_t forms = 1;
  for (auto at = text.find(" | "); at != std::string::npos; at = text.find(" | ", at + 3)) ++forms;
  return forms;
}

// The placeholder names the interface fills in; a text that names another one is never filled.
const std::set<std::string>& known_placeholders() {
  static const std::set<std::string> names{
      "count",        "name",      "size",      "failed",    "changed",     "total",     "version",    "files",
      "application",  "completed", "folders",   "items",     "reclaimable", "available", "item",       "minutes",
      "percent",      "selected",  "source",    "component", "label",       "processes", "seconds",    "time",
      "applications", "bytes",     "checked",   "column",    "current",     "direction", "downloaded", "id",
      "index",        "limit",     "locations", "path",      "pending",     "position",  "profile",    "protected",
      "remaining",    "url",       "used",      "skipped",   "value"};
  return names;
}

// A brace that does not open or close a "{name}" placeholder breaks the message compiler.
bool braces_well_formed(const std::string& text) {
  static const std::regex placeholder(R"(\{[A-Za-z]+\})");
  auto rest = std::regex_replace(text, placeholder, "");
  return rest.find_first_of("{}") == std::string::npos;
}

// Everything that keeps a set of label documents (the first one is the reference language) from
// being one catalog: the same sections in the same order, the same key paths, and for each key
// the same placeholders and the same number of plural forms; every text non-empty and well formed,
// naming only known placeholders.
std::vector<std::string> catalog_problems(const std::vector<std::pair<std::string, std::string>>& documents) {
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, Leaves>> by_language;
  std::vector<std::string> top_level_order;
  for (const auto& [language, text] : documents) {
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      problems.push_back(language + ": not a JSON object");
      continue;
    }
    std::vector<std::string> order;
    for (const auto& [section, value] : parsed.items()) order.push_back(section);
    if (top_level_order.empty()) top_level_order = order;
    if (order != top_level_order) problems.push_back(language + ": sections in another order");
    Leaves leaves;
    std::vector<std::string> found;
    collect(nlohmann::json(parsed), "", 1, leaves, found);
    for (const auto& problem : found) problems.push_back(language + ": " + problem);
    for (const auto& [pointer, leaf] : leaves) {
      if (leaf.empty()) problems.push_back(language + ": empty text " + pointer);
      if (!braces_well_formed(leaf)) problems.push_back(language + ": malformed placeholder " + pointer);
      for (const auto& name : placeholders(leaf))
        if (!known_placeholders().contains(name))
          problems.push_back(language + ": unknown placeholder {" + name + "} " + pointer);
    }
    by_language.emplace_back(language, std::move(leaves));
  }
  if (by_language.empty()) return problems;
  const auto& [reference_language, reference] = by_language.front();
  for (const auto& [language, leaves] : by_language) {
    for (const auto& [pointer, text] : reference) {
      auto it = leaves.find(pointer);
      if (it == leaves.end()) {
        problems.push_back(language + ": missing " + pointer);
        continue;
      }
      if (placeholders(it->second) != placeholders(text))
        problems.push_back(language + ": placeholders differ " + pointer);
      if (plural_forms(it->second) != plural_forms(text))
        problems.push_back(language + ": plural forms differ " + pointer);
    }
    for (const auto& [pointer, text] : leaves) {
      if (!reference.contains(pointer)) problems.push_back(language + ": not in " + reference_language + " " + pointer);
    }
  }
  return problems;
}

TEST(LabelDocuments, AreTheCatalogFilesInLanguageOrder) {
  auto documents = label_documents();
  std::vector<std::string_view> names;
  for (const auto& document : documents) names.push_back(document.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR"}));

  // Embedded byte for byte: the front end reads the very same files.
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const auto& document : documents) {
    std::ifstream in(std::string(source) + "/catalog/labels/" + std::string(document.name) + ".json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), document.text) << document.name;
  }
  EXPECT_EQ(find_document(documents, "ja-JP")->text, documents[3].text);
  EXPECT_FALSE(find_document(documents, "ja").has_value());
}

TEST(LabelDocuments, FormOneCatalogInEveryLanguage) {
  std::vector<std::pair<std::string, std::string>> documents;
  for (const auto& document : label_documents()) documents.emplace_back(document.name, document.text);
  EXPECT_EQ(catalog_problems(documents), std::vector<std::string>{});
}

TEST(LabelDocuments, ParityCheckNamesEachWayTwoLanguagesDrift) {
  const std::string reference =
      R"({"a": {"files": "{count} file | {count} files", "title": "Title", "path": "Open {path}"}, "b": {"x": "X"}})";
  struct Case {
    const char* other;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"a": {"files": "{count} 件", "title": "題", "path": "{path} を開く"}, "b": {"x": "X"}})",
       "ja-JP: plural forms differ /a/files"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": "題", "path": "{url} を開く"}, "b": {"x": "X"}})",
       "ja-JP: placeholders differ /a/path"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "path": "{path} を開く"}, "b": {"x": "X"}})",
       "ja-JP: missing /a/title"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": "題", "path": "{path} を開く", "more": "余"}, "b": {"x": "X"}})",
       "ja-JP: not in en-US /a/more"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": "", "path": "{path} を開く"}, "b": {"x": "X"}})",
       "ja-JP: empty text /a/title"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": "題", "path": "{path を開く"}, "b": {"x": "X"}})",
       "ja-JP: malformed placeholder /a/path"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": 7, "path": "{path} を開く"}, "b": {"x": "X"}})",
       "ja-JP: not a text: /a/title"},
      {R"({"b": {"x": "X"}, "a": {"files": "{count} 件 | {count} 件", "title": "題", "path": "{path} を開く"}})",
       "ja-JP: sections in another order"},
      {R"({"a": {"files": "{count} 件 | {count} 件", "title": "{rate} 題", "path": "{path} を開く"}, "b": {"x": "X"}})",
       "ja-JP: unknown placeholder {rate} /a/title"},
  };
  for (const auto& c : cases) {
    auto problems = catalog_problems({{"en-US", reference}, {"ja-JP", c.other}});
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << c.problem << " not among " << testing::PrintToString(problems);
  }
  const auto agreeing =
      R"({"a": {"path": "{path} を開く", "files": "{count} 件 | {count} 件", "title": "題"}, "b": {"x": "X"}})";
  EXPECT_EQ(catalog_problems({{"en-US", reference}, {"ja-JP", agreeing}}), std::vector<std::string>{});
}

// Native code reads these texts outside any web view; every language must carry them.
TEST(LabelDocuments, CarryTheTextsNativeCodeReads) {
  const std::vector<std::string> keys = {"/webviewRuntime/updateRequired",
                                         "/webviewRuntime/update",
                                         "/webviewRuntime/exit",
                                         "/webviewRuntime/openFailed",
                                         "/systemStatus/cpu",
                                         "/systemStatus/memory",
                                         "/systemStatus/network",
                                         "/systemStatus/disk",
                                         "/systemStatus/loading",
                                         "/systemStatus/ready",
                                         "/systemStatus/stale",
                                         "/systemStatus/disconnected",
                                         "/systemStatus/unsupported",
                                         "/systemStatus/failed",
                                         "/systemStatus/systemDisk",
                                         "/systemStatus/openMain",
                                         "/systemStatus/settings",
                                         "/systemStatus/quit"};
  for (const auto& document : label_documents()) {
    auto parsed = nlohmann::json::parse(document.text);
    for (const auto& key : keys) {
      auto pointer = nlohmann::json::json_pointer(key);
      EXPECT_TRUE(parsed.contains(pointer) && parsed.at(pointer).is_string()) << document.name << " " << key;
    }
    EXPECT_NE(parsed.at("/webviewRuntime/openFailed"_json_pointer).get<std::string>().find("\n{url}"),
              std::string::npos)
        << document.name;
  }
}

}  // namespace
}  // namespace quillmere::catalog
