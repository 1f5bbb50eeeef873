#include "desktop/window_mode/window_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_app.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::desktop::window_mode {
namespace {

namespace fs = std::filesystem;

// What the folder holds under the module's name, and what the loader must say of it.
struct Case {
  const char* what;
  std::optional<fs::path> copy_of;  // none: nothing; empty path: a file that is no library
  const char* reason;
};

std::expected<const WindowModule*, platform::error::PlatformError> load_from(const test_support::TempFolder& folder, const Case& c) {
  const auto target = folder.path() / kWindowModuleFile;
  if (c.copy_of && c.copy_of->empty()) {
    std::ofstream(target) << "not a library\n";
  } else if (c.copy_of) {
    fs::copy_file(*c.copy_of, target);
  }
  return load_window_module(folder.path());
}

std::vector<Case> refused_modules() {
  return {
      {"missing", std::nullopt, "cannot be loaded"},
      {"not a library", fs::path(), "cannot be loaded"},
      {"without the entry point", fs::path(QUILLMERE_WINDOW_STUB_NO_ENTRY), "has no entry point quillmere_window_module"},
      {"from another build", fs::path(QUILLMERE_WINDOW_STUB_OTHER_BUILD), "is from 0.0.0-other"},
  };
}

TEST(WindowModule, AModuleThatCannotServeIsRefusedWithItsReason) {
  for (const auto& c : refused_modules()) {
    test_support::TempFolder folder;
    const auto loaded = load_from(folder, c);
    ASSERT_FALSE(loaded) << c.what;
    const auto& text = loaded.error().diagnostic;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.what << ": " << text;
  }
}

// A display named and browser mode not asked for, while it lives; the variables are put back.
class WindowsAskedFor {
 public:
  WindowsAskedFor() {
    for (const char* name : {"DISPLAY", "QUILLMERE_BROWSER_MODE"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("DISPLAY", ":987", 1);
    ::unsetenv("QUILLMERE_BROWSER_MODE");
  }
  ~WindowsAskedFor() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Window mode asked for with a display, but the toolkit's module refused: the pages go to a
// browser, and one line says why.
TEST(WindowModule, WithoutAUsableModuleTheHostServesBrowsersAndSaysWhyInOneLine) {
  const WindowsAskedFor windows;
  for (const auto& c : refused_modules()) {
    test_support::TempFolder folder;
    testing::TestApp app;
    PageHostOptions options;
    options.browser.announce = [](const std::string&) {};
    options.window_module = [&] { return load_from(folder, c); };
    std::vector<std::string> lines;
    std::expected<std::unique_ptr<PageHost>, std::string> host;
    {
      test_support::LogCapture log;
      host = start_page_host(app.handle(), assets::fixture_asset_table(), options);
      for (auto& message : log.messages()) {
        if (!message.starts_with("browser_mode_page")) lines.push_back(std::move(message));
      }
    }
    ASSERT_TRUE(host) << c.what << ": " << host.error();
    EXPECT_EQ((*host)->mode(), PageHost::Mode::Browser) << c.what;
    (*host)->stop();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("windows cannot be opened (the window module"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("falling back to browser mode"), std::string::npos) << lines[0];
  }
}

// The module built with these tests loads beside them and is of their build.
TEST(WindowModule, TheModuleBesideTheProgramLoadsAndIsOfItsBuild) {
  const auto loaded = program_window_module();
  ASSERT_TRUE(loaded) << loaded.error().diagnostic;
  EXPECT_EQ((*loaded)->abi, kWindowModuleAbi);
  EXPECT_EQ(std::string_view((*loaded)->build), window_module_build());
  EXPECT_EQ(loaded_window_module(), *loaded);
  // Loaded once: a second call answers with the same table.
  EXPECT_EQ(*program_window_module(), *loaded);
}

}  // namespace
}  // namespace quillmere::desktop::window_mode
