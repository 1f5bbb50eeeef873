#include "catalog/embedded_documents.h"

#include <gtest/gtest.h>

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

TEST(LabelDocuments, AllLanguagesHaveTheSameKeysAndPlaceholders) {
  std::map<std::string, Leaves> by_language;
  std::vector<std::string> top_level_order;
  for (const auto& document : label_documents()) {
    SCOPED_TRACE(std::string(document.name));
    auto parsed = nlohmann::ordered_json::parse(document.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "does not parse";
    ASSERT_TRUE(parsed.is_object());
    std::vector<std::string> order;
    for (const auto& [section, value] : parsed.items()) order.push_back(section);
    if (top_level_order.empty()) top_level_order = order;
    EXPECT_EQ(order, top_level_order) << "sections in another order";

    Leaves leaves;
    std::vector<std::string> problems;
    collect(nlohmann::json(parsed), "", 1, leaves, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    by_language.emplace(document.name, std::move(leaves));
  }

  const auto& reference = by_language.at("en-US");
  for (const auto& [language, leaves] : by_language) {
    SCOPED_TRACE(language);
    for (const auto& [pointer, text] : reference) {
      auto it = leaves.find(pointer);
      if (it == leaves.end()) {
        ADD_FAILURE() << "missing " << pointer;
        continue;
      }
      EXPECT_EQ(placeholders(it->second), placeholders(text)) << pointer;
    }
    for (const auto& [pointer, text] : leaves) {
      EXPECT_TRUE(reference.contains(pointer)) << "not in en-US: " << pointer;
    }
  }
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
