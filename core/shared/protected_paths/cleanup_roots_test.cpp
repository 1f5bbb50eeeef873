#include <gtest/gtest.h>

#include "core/shared/protected_paths/cleanup_roots.h"

#include <filesystem>

#include "test_support/temp_folder.h"

namespace quillmere::core::shared::protected_paths {
namespace {

struct RootCase {
  std::string root;
  std::string cleanup;   // "" when accepted
  std::string deletion;  // "" when accepted
};

template <typename Validate>
std::string outcome(Validate validate) {
  auto result = validate();
  return result ? std::string() : result.error().diagnostic;
}

TEST(ValidateCleanupRoot, HostRoots) {
  HostProtectionContext context;
  context.volume_roots = {"/", "/mnt/data"};
  context.home = "/home/ada";
  context.user_folders = {"/home/ada/Documents", "/home/ada/Pictures"};
  const std::string volume = "cleanup root is a volume root";
  const std::string system = "cleanup root is system protected";
  const std::string user = "cleanup root contains user content";
  const std::string install = "cleanup root is an application installation directory";
  const RootCase cases[] = {
      {"/home/ada/.cache", "", ""},
      {"/tmp", "", ""},
      {"/var/cache/apt/archives", "", ""},
      {"/", volume, volume},
      {"/mnt/data", volume, volume},
      {"/etc/apt", system, system},
      {"/proc/self", system, system},
      {"/home", user, user},
      {"/home/ada", user, user},
      {"/home/ada/Pictures", user, user},
      {"/mnt/data/backup", "", ""},
      {"/opt/app/cache", "", install},
      {"/usr/share/doc", "", install},
      {"/var/lib/apt/lists", "", ""},
      {"/home/ada/.local/share/flatpak/app/org.x", "", install},
      {"/home/ada/Applications", "", install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(outcome([&] { return validate_cleanup_root(c.root, context); }), c.cleanup);
    EXPECT_EQ(outcome([&] { return validate_cleanup_deletion_root(c.root, context); }), c.deletion);
  }
}

TEST(ValidateCleanupRoot, WindowsRoots) {
  const std::string profile = "C:\\Users\\ada";
  const std::string install = "cleanup root is an application installation directory";
  const RootCase cases[] = {
      {"C:\\Windows\\Temp", "", ""},
      {"C:\\Users\\ada\\AppData\\Local\\Temp", "", ""},
      {"C:\\", "cleanup root is a volume root", "cleanup root is a volume root"},
      {"C:\\Windows\\System32\\LogFiles", "cleanup root is system protected", "cleanup root is system protected"},
      {"c:\\users\\ADA", "cleanup root contains user content", "cleanup root contains user content"},
      {"C:\\Users", "cleanup root contains user content", "cleanup root contains user content"},
      {"C:\\Users\\ada\\AppData\\Local\\Programs\\Tool", "", install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(outcome([&] { return validate_windows_cleanup_root(c.root, profile); }), c.cleanup);
    EXPECT_EQ(outcome([&] { return validate_windows_cleanup_deletion_root(c.root, profile); }), c.deletion);
  }
}

TEST(ResolveCleanupRootAncestors, FollowsLinkedAncestorsButNeverTheRootItself) {
  const test_support::TempFolder folder{"quillmere-cleanup-root-links"};
  const auto base = std::filesystem::canonical(folder.path());
  std::filesystem::create_directories(base / "real" / "cache" / "pip");
  std::filesystem::create_directory_symlink(base / "real", base / "home");
  std::filesystem::create_directory_symlink(base / "real" / "cache" / "pip", base / "real" / "cache" / "pip-link");
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases{
      {base / "home" / "cache" / "pip", base / "real" / "cache" / "pip"},
      {base / "home" / "cache" / "pip-link", base / "real" / "cache" / "pip-link"},
      {base / "home" / "missing" / "deeper", base / "real" / "missing" / "deeper"},
      {base / "real" / "cache" / "pip" / "", base / "real" / "cache" / "pip"},
      {"relative/path", "relative/path"},
      {"/", "/"},
  };
  for (const auto& [root, resolved] : cases) {
    EXPECT_EQ(resolve_cleanup_root_ancestors(root), resolved) << root;
  }
}

}  // namespace
}  // namespace quillmere::core::shared::protected_paths
