#include "platform/windows/taskbar/xaml_host_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/windows/path/utf16.h"
#include "platform/windows/taskbar/layout_helper.h"
#include "platform/windows/taskbar/xaml_host_library.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::taskbar {
namespace {

namespace fs = std::filesystem;

// Stands in for the host library image the program carries.
const std::vector<std::uint8_t> kImage = {'M', 'Z', 0x90, 0x00, 'q', 'u', 'i', 'l', 'l', 0xFF, 0x00, 0x01};

std::vector<std::uint8_t> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LibraryCalls {
  int loads = 0;
  int releases = 0;
  int unloads = 0;
  std::vector<std::uint8_t> loaded_content;
  std::vector<TaskbarPlacement> placements;
  std::u16string attach_data;
};

class FakeLibrary final : public HostLibrary {
 public:
  FakeLibrary(LibraryCalls& calls, bool entry_points, api::HResult answer)
      : calls_(calls), entry_points_(entry_points), answer_(answer) {}
  ~FakeLibrary() override { ++calls_.unloads; }
  bool has_entry_points() const override { return entry_points_; }
  api::HResult apply(std::uint32_t, std::uint32_t, std::uint32_t, TaskbarPlacement placement,
                     std::u16string_view attach_data, Bounds* out) override {
    calls_.placements.push_back(placement);
    calls_.attach_data = attach_data;
    *out = {10, 20, 110, 60};
    return answer_;
  }
  void release() override { ++calls_.releases; }

 private:
  LibraryCalls& calls_;
  bool entry_points_;
  api::HResult answer_;
};

class FakeLoader final : public HostLibraryLoader {
 public:
  explicit FakeLoader(LibraryCalls& calls) : calls_(calls) {}
  std::expected<std::unique_ptr<HostLibrary>, std::int32_t> load(const fs::path& file) override {
    ++calls_.loads;
    calls_.loaded_content = contents(file);
    if (load_error != 0) return std::unexpected(load_error);
    return std::make_unique<FakeLibrary>(calls_, entry_points, answer);
  }
  std::int32_t load_error = 0;
  bool entry_points = true;
  api::HResult answer = 0;

 private:
  LibraryCalls& calls_;
};

class FakeShell final : public XamlShellView {
 public:
  bool shares_host(std::uint64_t) override { return shared; }
  TaskbarLayoutKind layout_kind() override { return kind; }
  bool shared = false;
  TaskbarLayoutKind kind = TaskbarLayoutKind::windows11_centered;
};

struct LoaderFixture {
  test_support::TempFolder folder;
  fs::path log = folder.path() / "data" / "logs" / "Quillmere.log";
  fs::path own = folder.path() / "data" / "taskbar-layout";
  LibraryCalls calls;
  FakeLoader loader{calls};
};

TEST(XamlHostLoader, WritesTheImageUnderItsDigestAndLoadsExactlyThat) {
  LoaderFixture f;
  const std::string name = host_library_file_name(kImage);
  ASSERT_EQ(name.size(), 5u + 64u + 4u);
  EXPECT_TRUE(name.starts_with("xaml-") && name.ends_with(".dll"));
  // Older copies go, whatever else lies there stays.
  fs::create_directories(f.own);
  for (const char* other : {"xaml-old.dll", "xaml-old.DLL", "notes.dll", "xaml-1.tmp"}) {
    test_support::write_file(f.own / other, "x");
  }
  // A damaged copy under the right name is replaced.
  test_support::write_file(f.own / name, "damaged");

  auto host = load_taskbar_xaml_host(kImage, f.log, f.loader);
  ASSERT_TRUE(host) << stage_name(host.error().stage) << " " << host.error().code;
  EXPECT_EQ(f.calls.loaded_content, kImage);
  EXPECT_EQ(contents(f.own / name), kImage);
  EXPECT_FALSE(fs::exists(f.own / "xaml-old.dll"));
  for (const char* kept : {"xaml-old.DLL", "notes.dll", "xaml-1.tmp"}) EXPECT_TRUE(fs::exists(f.own / kept)) << kept;
  // Only the program's user may write where the library is loaded from.
  EXPECT_EQ(fs::status(f.own).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(XamlHostLoader, FailuresAnswerStageXaml) {
  {
    LoaderFixture f;
    EXPECT_EQ(load_taskbar_xaml_host(kImage, "/Quillmere.log", f.loader).error(), failure(FailureStage::xaml));
    EXPECT_EQ(f.calls.loads, 0);
  }
  {
    LoaderFixture f;
    f.loader.entry_points = false;
    EXPECT_EQ(load_taskbar_xaml_host(kImage, f.log, f.loader).error(), failure(FailureStage::xaml, kEntryPointMissing));
    EXPECT_EQ(f.calls.unloads, 1);
    EXPECT_EQ(f.calls.releases, 0);
  }
  {
    LoaderFixture f;
    f.loader.load_error = 193;
    EXPECT_EQ(load_taskbar_xaml_host(kImage, f.log, f.loader).error(), failure(FailureStage::xaml, 193));
  }
  {
    // A folder reached through a link could be anybody's: nothing is written or loaded there.
    LoaderFixture f;
    fs::create_directories(f.folder.path() / "elsewhere");
    fs::create_directories(f.log.parent_path());
    fs::create_directory_symlink(f.folder.path() / "elsewhere", f.own);
    EXPECT_EQ(load_taskbar_xaml_host(kImage, f.log, f.loader).error().stage, FailureStage::xaml);
    EXPECT_EQ(f.calls.loads, 0);
    EXPECT_TRUE(fs::is_empty(f.folder.path() / "elsewhere"));
  }
}

TEST(XamlHostLoader, RequestsGoThroughTheLibraryAndReleaseOnEnd) {
  LoaderFixture f;
  FakeShell shell;
  Request request;
  request.width = 100;
  request.height = 40;
  request.gap = 4;
  request.edge = TaskbarEdge::left;
  {
    auto host = load_taskbar_xaml_host(kImage, f.log, f.loader);
    ASSERT_TRUE(host);
    XamlLayoutMethod method(std::move(*host), shell);
    EXPECT_EQ(method.apply(request), LayoutResult(Bounds{10, 20, 110, 60}));
    EXPECT_EQ(f.calls.placements.back(), TaskbarPlacement::bar_left);
    // The library learns the log file and the session key, the same for every helper of the program.
    const auto attach = decode_attach_data(f.calls.attach_data);
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->log_path, path::utf8_to_utf16(f.log.string()));
    const auto key_file = *helper_files_folder(f.log) / "session.key";
    EXPECT_EQ(read_or_create_session_key(key_file), attach->key);
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A damaged key file gives way to a new key.
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << "abc";
    const auto renewed = read_or_create_session_key(key_file);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, attach->key);
    EXPECT_EQ(fs::file_size(key_file), kSessionKeyBytes);
    shell.kind = TaskbarLayoutKind::windows11_left_aligned;
    (void)method.apply(request);
    EXPECT_EQ(f.calls.placements.back(), TaskbarPlacement::after_start);
    // Another program hosting a window in the taskbar: room is given back at once.
    shell.shared = true;
    EXPECT_EQ(method.apply(request), LayoutResult(failure(FailureStage::shared_host)));
    EXPECT_EQ(f.calls.releases, 1);
    EXPECT_EQ(f.calls.placements.size(), 2u);
  }
  EXPECT_EQ(f.calls.releases, 2);
  EXPECT_EQ(f.calls.unloads, 1);
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
