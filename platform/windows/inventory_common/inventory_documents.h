#pragma once

// Documents other programs write for the inventory: the packaged-application
// inventory our PowerShell script prints, and the export file of the Windows
// package manager. Members not listed are skipped; every listed one is checked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/document.h"

namespace quillmere::platform::windows::inventory {

struct PackagedApplicationRecord {
  bool systemSigned = false;
  std::string packageFamilyName;
  std::string packageFullName;
  std::string name;
  std::string version;
  std::string publisher;
  std::string installLocation;
  std::string executable;
  std::string icon;
};

struct PackagedApplicationInventory {
  std::uint32_t schemaVersion = 0;
  std::vector<PackagedApplicationRecord> items;
  std::uint64_t packageCount = 0;
  std::uint64_t excludedCount = 0;
  std::uint64_t frameworkCount = 0;
  std::uint64_t resourceCount = 0;
  std::uint64_t nonRemovableCount = 0;
  std::uint64_t partiallyStagedCount = 0;
};

struct WingetExportPackage {
  std::string PackageIdentifier;
  std::optional<std::string> Version;
};
struct WingetExportSource {
  std::vector<WingetExportPackage> Packages;
};
struct WingetExport {
  std::vector<WingetExportSource> Sources;
};

[[nodiscard]] std::expected<PackagedApplicationInventory, base::json::ReadError> parse_packaged_application_inventory(
    std::string_view text);
[[nodiscard]] std::expected<WingetExport, base::json::ReadError> parse_winget_export(std::string_view text);

}  // namespace quillmere::platform::windows::inventory
