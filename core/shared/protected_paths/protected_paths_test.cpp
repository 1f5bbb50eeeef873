#include <span>

#include <gtest/gtest.h>

#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::shared::protected_paths {
namespace {

using C = ProtectedPathClass;
using M = ProtectionMode;

struct Case {
  std::string path;
  std::string reference;
  // Expected class in modes item, file and directory (mode none is always unprotected).
  C item, file, directory;
};

// Checks every case in every mode; mode none never protects.
template <typename Classify>
void expect_classes(std::span<const Case> cases, Classify classify) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " reference " + c.reference);
    EXPECT_EQ(classify(c, M::none), C::unprotected);
    EXPECT_EQ(classify(c, M::item), c.item);
    EXPECT_EQ(classify(c, M::file), c.file);
    EXPECT_EQ(classify(c, M::directory), c.directory);
  }
}

HostProtectionContext test_context() {
  HostProtectionContext context;
  context.volume_roots = {"/", "/mnt/data"};
  context.home = "/home/ada";
  context.user_folders = {"/home/ada/Documents", "/home/ada/Downloads"};
  return context;
}

TEST(ClassifyProtectedSystemPath, HostPathsByMode) {
  const auto U = C::unprotected;
  const Case cases[] = {
      // Kernel and runtime file systems and the system's binaries: every mode.
      {"/proc/1/mem", "/", C::virtual_file_system, C::virtual_file_system, C::virtual_file_system},
      {"/run/user/1000", "/", C::virtual_file_system, C::virtual_file_system, C::virtual_file_system},
      {"/usr/lib/libc.so.6", "/", C::operating_system_core, C::operating_system_core, C::operating_system_core},
      // Configuration and boot files: an analysis measures them, no file is offered.
      {"/boot/vmlinuz", "/", U, C::boot_files, C::boot_files},
      {"/etc", "/", U, C::operating_system_core, C::operating_system_core},
      // Names are compared byte for byte: another case is another folder.
      {"/ETC/passwd", "/", U, U, U},
      {"/LIB/x", "/", U, U, U},
      // ".." cannot step out of protection.
      {"/home/ada/../../etc/shadow", "/", U, C::operating_system_core, C::operating_system_core},
      {"/home/ada/../../sbin/init", "/", C::operating_system_core, C::operating_system_core, C::operating_system_core},
      // Volume roots and what the system keeps there.
      {"/", "/", C::volume_root, C::volume_root, C::volume_root},
      {"/mnt/data", "/", C::volume_root, C::volume_root, C::volume_root},
      {"/mnt/data/lost+found/#123", "/", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"/mnt/data/.Trash-1000/files/a", "/", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"/mnt/data/.Trash-x", "/", U, U, U},
      // The home and user folders: measured and listed, never removed as a whole.
      {"/home", "/", U, U, C::user_folder},
      {"/home/ada", "/", U, U, C::user_folder},
      {"/home/ada/Documents/", "/", U, U, C::user_folder},
      {"/home/ada/Documents/report.pdf", "/", U, U, U},
      {"/home/ada/.cache/big", "/", U, U, U},
      // File mode: swap files at a volume root, installed programs and their state.
      {"/swapfile", "/", U, C::system_file, C::system_file},
      {"/mnt/data/swap.img", "/", U, C::system_file, C::system_file},
      {"/mnt/data/backup/swapfile", "/", U, U, U},
      {"/usr/share/doc", "/", U, C::system_folder, C::system_folder},
      {"/opt/tool/bin/tool", "/", U, C::system_folder, C::system_folder},
      {"/var/lib/dpkg/status", "/", U, C::system_folder, C::system_folder},
      // Directory mode: temporary and variable system folders, unless the scan is rooted inside them.
      {"/tmp/build", "/", U, U, C::temporary_folder},
      {"/tmp/build", "/tmp", U, U, U},
      {"/var/log/syslog", "/", U, U, C::additional_system_folder},
      {"/var/log/syslog", "/var/log", U, U, U},
      {"/var/tmp/x", "/var/tmp", U, U, U},
      {"/srv/www", "/", U, U, C::additional_system_folder},
  };
  const HostProtectionContext context = test_context();
  expect_classes(
      cases, [&](const Case& c, M mode) { return classify_protected_system_path(c.path, c.reference, mode, context); });
}

TEST(ClassifyProtectedSystemPath, WindowsPathTextsByMode) {
  const auto U = C::unprotected;
  const Case cases[] = {
      {"C:\\System Volume Information\\x", "C:\\", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"d:/$RECYCLE.BIN/S-1-5", "C:\\", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"\\\\?\\C:\\Recovery", "C:\\", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"\\\\server\\share\\$WinREAgent", "C:\\", C::volume_metadata, C::volume_metadata, C::volume_metadata},
      {"C:\\WINDOWS\\System32\\drivers", "C:\\", C::operating_system_core, C::operating_system_core,
       C::operating_system_core},
      {"C:\\Windows\\WinSxS", "C:\\", C::operating_system_core, C::operating_system_core, C::operating_system_core},
      {"C:\\Users\\a\\..\\..\\Windows\\Installer\\x.msi", "C:\\", C::operating_system_core, C::operating_system_core,
       C::operating_system_core},
      {"C:\\Windows\\Temp\\x.tmp", "C:\\", U, C::system_folder, C::system_folder},
      {"C:\\pagefile.sys", "C:\\", U, C::system_file, C::system_file},
      {"E:\\hiberfil.sys", "C:\\", U, C::system_file, C::system_file},
      {"C:\\data\\pagefile.sys", "C:\\", U, U, U},
      {"C:\\Program Files (x86)\\App\\app.exe", "C:\\", U, C::system_folder, C::system_folder},
      {"C:\\ProgramData\\Vendor", "C:\\", U, C::system_folder, C::system_folder},
      {"C:\\PerfLogs\\x", "C:\\", U, U, C::additional_system_folder},
      {"C:\\$Windows.~BT\\Sources", "C:\\", U, U, C::additional_system_folder},
      {"C:\\Users\\ada\\AppData\\Local\\Temp\\x", "C:\\", U, U, C::temporary_folder},
      {"C:\\Users\\ada\\AppData\\Local\\Temp\\x", "C:\\Users\\ada\\AppData\\Local\\Temp", U, U, U},
      {"C:\\Users\\ada\\Documents\\big.iso", "C:\\", U, U, U},
      {"C:\\Windowsx\\a", "C:\\", U, U, U},
  };
  expect_classes(cases,
                 [](const Case& c, M mode) { return classify_protected_windows_path(c.path, c.reference, mode); });
}

}  // namespace
}  // namespace quillmere::core::shared::protected_paths
