#include "desktop/config/application_context.h"

#include <gtest/gtest.h>

namespace quillmere::desktop::config {
namespace {

TEST(ConfiguredWindow, FindsTheDefinitionOrNamesTheMissingOne) {
  ApplicationContext context;
  WindowDefinition panel;
  panel.label = "panel";
  panel.width = 320;
  context.configuration.windows.push_back(panel);

  auto found = configured_window(context, "panel");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 320);
  // The main window's absence has its own text, which the program's start reports as it is.
  EXPECT_EQ(configured_window(context, "main").error(), "main window configuration is missing");
  EXPECT_EQ(configured_window(context, "other").error(), "window configuration `other` is missing");
}

TEST(SemanticVersion, Parsing) {
  EXPECT_EQ(parse_semantic_version("1.1.4"), (SemanticVersion{1, 1, 4}));
  for (const auto* bad : {"", "1.1", "1.1.4.5", "01.1.4", "1.x.4", "1.1.4-beta", "-1.1.4"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere::desktop::config
