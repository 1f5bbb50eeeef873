#include "core/system_resources/resident_preferences.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace quillmere::core::system_resources {
namespace {

using nlohmann::json;

// The default document as written, with its members in their written order.
constexpr std::string_view kDefaultText =
    R"({"schemaVersion":8,"revision":0,"enabled":true,"showIcon":true,"windowsDisplayMode":"taskbar",)"
    R"("taskbarPosition":"auto","taskbarBackground":true,"taskbarCompact":false,"menuBarCompact":false,)"
    R"("usageColors":true,"usageWarningPercent":70,"usageCriticalPercent":90,"metrics":[)"
    R"({"id":"cpu","enabled":true},{"id":"memory","enabled":true},{"id":"disk","enabled":false},)"
    R"({"id":"network","enabled":false}],"networkInterface":null,"diskVolume":null})";

json current(json changes = json::object()) {
  auto document = json::parse(kDefaultText);
  document.merge_patch(changes);
  return document;
}

// An older layout: the current document without the members that layout did not know.
json older(std::uint32_t version, std::initializer_list<std::string_view> unknown, json changes = json::object()) {
  auto document = current(changes);
  for (const auto key : unknown) document.erase(std::string(key));
  document["schemaVersion"] = version;
  return document;
}

const std::initializer_list<std::string_view> kAddedIn8{"menuBarCompact", "usageColors", "usageWarningPercent",
                                                        "usageCriticalPercent"};

std::string text_of(const std::expected<ResidentPreferences, std::string>& result) {
  if (!result) return result.error();
  return *base::json::write_json(*result);
}

// The default text with some members replaced, in written order (the literal above pins that
// order once), for the expected side.
std::string expected_text(json changes) {
  return *base::json::write_json(*base::json::read_value<ResidentPreferences>(current(std::move(changes))));
}

TEST(ResidentPreferences, StoredDocumentsAreCheckedAndBroughtUpToDate) {
  const json old_order = json::array({{{"id", "cpu"}, {"enabled", true}},
                                      {{"id", "memory"}, {"enabled", true}},
                                      {{"id", "network"}, {"enabled", true}},
                                      {{"id", "disk"}, {"enabled", false}}});
  const json swapped = json::array({{{"id", "cpu"}, {"enabled", true}},
                                    {{"id", "memory"}, {"enabled", true}},
                                    {{"id", "disk"}, {"enabled", false}},
                                    {{"id", "network"}, {"enabled", true}}});
  const json user_order = json::array({{{"id", "network"}, {"enabled", true}},
                                       {{"id", "cpu"}, {"enabled", true}},
                                       {{"id", "memory"}, {"enabled", true}},
                                       {{"id", "disk"}, {"enabled", false}}});
  const std::string interface_1024(1024, 'e');
  auto without_sources = current();
  without_sources.erase("networkInterface");
  without_sources.erase("diskVolume");
  auto sixty_five = current();
  sixty_five["metrics"] = json::array();
  for (int i = 0; i < 65; ++i) sixty_five["metrics"].push_back({{"id", "cpu"}, {"enabled", true}});

  struct Case {
    const char* name;
    json stored;
    std::string expected;
  } cases[] = {
      {"current defaults", current(), std::string(kDefaultText)},
      {"chosen sources may be absent", without_sources, std::string(kDefaultText)},
      {"revision is kept", current({{"revision", 41}}), expected_text({{"revision", 41}})},
      {"an unknown member", current({{"showMemory", true}}), "preferences_invalid"},
      {"a member of the wrong type", current({{"enabled", "yes"}}), "preferences_invalid"},
      {"a newer layout", current({{"schemaVersion", 9}}), "preferences_version"},
      {"no layout",
       [] {
         auto d = current();
         d.erase("schemaVersion");
         return d;
       }(),
       "preferences_version"},
      {"a negative layout", current({{"schemaVersion", -8}}), "preferences_version"},
      {"layout zero", current({{"schemaVersion", 0}}), "preferences_version"},
      {"not an object", json::array({8, 0}), "preferences_version"},
      {"warning equal to critical", current({{"usageWarningPercent", 90}}), "preferences_invalid"},
      {"warning of zero", current({{"usageWarningPercent", 0}}), "preferences_invalid"},
      {"critical above 100", current({{"usageCriticalPercent", 101}}), "preferences_invalid"},
      {"warning beyond a byte", current({{"usageWarningPercent", 300}}), "preferences_invalid"},
      {"the widest thresholds", current({{"usageWarningPercent", 1}, {"usageCriticalPercent", 100}}),
       expected_text({{"usageWarningPercent", 1}, {"usageCriticalPercent", 100}})},
      {"an interface of 1024 bytes", current({{"networkInterface", interface_1024}}),
       expected_text({{"networkInterface", interface_1024}})},
      {"an interface of 1025 bytes", current({{"networkInterface", interface_1024 + "e"}}), "preferences_invalid"},
      {"an empty volume", current({{"diskVolume", ""}}), "preferences_invalid"},
      {"a volume with a NUL", current({{"diskVolume", std::string("/mnt\0x", 6)}}), "preferences_invalid"},
      {"sixty-five metric slots", sixty_five, "preferences_invalid"},
      {"an unknown metric", current({{"metrics", json::array({{{"id", "gpu"}, {"enabled", true}}})}}),
       "preferences_invalid"},
      {"duplicates dropped, missing ids appended",
       current({{"metrics", json::array({{{"id", "disk"}, {"enabled", true}},
                                         {{"id", "cpu"}, {"enabled", true}},
                                         {{"id", "disk"}, {"enabled", false}}})}}),
       expected_text({{"metrics", json::array({{{"id", "disk"}, {"enabled", true}},
                                               {{"id", "cpu"}, {"enabled", true}},
                                               {{"id", "memory"}, {"enabled", false}},
                                               {{"id", "network"}, {"enabled", false}}})}})},
      {"array form of a slot", current({{"metrics", json::array({json::array({"memory", true})})}}),
       expected_text({{"metrics", json::array({{{"id", "memory"}, {"enabled", true}},
                                               {{"id", "cpu"}, {"enabled", false}},
                                               {{"id", "disk"}, {"enabled", false}},
                                               {{"id", "network"}, {"enabled", false}}})}})},
      {"layout 7 in the old default order", older(7, kAddedIn8, {{"metrics", old_order}}),
       expected_text({{"metrics", swapped}})},
      {"layout 7 in the old default order beside a slot without a plain id",
       older(7, kAddedIn8,
             {{"metrics",
               [&] {
                 auto metrics = old_order;
                 metrics.push_back({{"id", {{"disk", nullptr}}}, {"enabled", true}});
                 return metrics;
               }()}}),
       expected_text({{"metrics", swapped}})},
      {"layout 7 in the old default order, slots in array form",
       older(7, kAddedIn8,
             {{"metrics", json::array({json::array({"cpu", true}), json::array({"memory", true}),
                                       json::array({"network", true}), json::array({"disk", false})})}}),
       expected_text({{"metrics", old_order}})},
      {"layout 7 in an order of its own", older(7, kAddedIn8, {{"metrics", user_order}}),
       expected_text({{"metrics", user_order}})},
      {"layout 7 already holding a newer member", older(7, {"menuBarCompact", "usageColors"}), "preferences_invalid"},
      {"layout 6 gains the compact taskbar",
       older(6, {"menuBarCompact", "usageColors", "usageWarningPercent", "usageCriticalPercent", "taskbarCompact"},
             {{"taskbarPosition", "left"}}),
       expected_text({{"taskbarPosition", "left"}})},
      {"layout 6 already compact", older(6, kAddedIn8), "preferences_invalid"},
      {"layout 5 at the automatic side",
       older(5, {"menuBarCompact", "usageColors", "usageWarningPercent", "usageCriticalPercent", "taskbarCompact"}),
       "preferences_invalid"},
      {"layout 4 on the left",
       older(4,
             {"menuBarCompact", "usageColors", "usageWarningPercent", "usageCriticalPercent", "taskbarCompact",
              "taskbarBackground"},
             {{"taskbarPosition", "left"}}),
       expected_text({{"taskbarPosition", "left"}})},
      {"layout 2",
       older(2, {"menuBarCompact", "usageColors", "usageWarningPercent", "usageCriticalPercent", "taskbarCompact",
                 "taskbarBackground", "taskbarPosition", "windowsDisplayMode"}),
       expected_text({{"windowsDisplayMode", "tray"}, {"taskbarPosition", "right"}})},
      {"layout 2 already knowing the display mode",
       older(2, {"menuBarCompact", "usageColors", "usageWarningPercent", "usageCriticalPercent", "taskbarCompact",
                 "taskbarBackground", "taskbarPosition"}),
       "preferences_invalid"},
      {"layout 1", json{{"schemaVersion", 1}, {"enabled", false}, {"showMemory", true}},
       expected_text({{"enabled", false},
                      {"windowsDisplayMode", "tray"},
                      {"taskbarPosition", "right"},
                      {"metrics", json::array({{{"id", "cpu"}, {"enabled", false}},
                                               {{"id", "memory"}, {"enabled", true}},
                                               {{"id", "disk"}, {"enabled", false}},
                                               {{"id", "network"}, {"enabled", false}}})}})},
      {"layout 1 with a later member",
       json{{"schemaVersion", 1}, {"enabled", true}, {"showMemory", true}, {"revision", 3}}, "preferences_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(migrate_resident_preferences_document(c.stored)), c.expected) << c.name;
  }
}

TEST(ResidentPreferences, ARecordOfAnotherLayoutIsRefusedBeforeItsOtherFields) {
  auto record = default_resident_preferences();
  record.schema_version = 7;
  record.usage_warning_percent = 0;
  EXPECT_EQ(check_resident_preferences_fields(record).error(), "preferences_version");
}

}  // namespace
}  // namespace quillmere::core::system_resources
