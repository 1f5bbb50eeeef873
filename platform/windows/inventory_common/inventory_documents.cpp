#include "platform/windows/inventory_common/inventory_documents.h"

#include "base/json/codec.h"
#include "base/json/record.h"

namespace quillmere::base::json {

using platform::windows::inventory::PackagedApplicationInventory;
using platform::windows::inventory::PackagedApplicationRecord;
using platform::windows::inventory::WingetExport;
using platform::windows::inventory::WingetExportPackage;
using platform::windows::inventory::WingetExportSource;

template <>
struct Record<PackagedApplicationRecord> {
  static constexpr std::string_view name = "PackagedApplicationRecord";
  static constexpr auto fields = field_list(
      field("systemSigned", &PackagedApplicationRecord::systemSigned),
      field("packageFamilyName", &PackagedApplicationRecord::packageFamilyName),
      field("packageFullName", &PackagedApplicationRecord::packageFullName),
      field("name", &PackagedApplicationRecord::name),
      field("version", &PackagedApplicationRecord::version),
      field("publisher", &PackagedApplicationRecord::publisher),
      field("installLocation", &PackagedApplicationRecord::installLocation),
      field("executable", &PackagedApplicationRecord::executable),
      field("icon", &PackagedApplicationRecord::icon));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<PackagedApplicationInventory> {
  static constexpr std::string_view name = "PackagedApplicationInventory";
  static constexpr auto fields = field_list(
      field("schemaVersion", &PackagedApplicationInventory::schemaVersion),
      field("items", &PackagedApplicationInventory::items),
      field("packageCount", &PackagedApplicationInventory::packageCount),
      field("excludedCount", &PackagedApplicationInventory::excludedCount),
      field("frameworkCount", &PackagedApplicationInventory::frameworkCount),
      field("resourceCount", &PackagedApplicationInventory::resourceCount),
      field("nonRemovableCount", &PackagedApplicationInventory::nonRemovableCount),
      field("partiallyStagedCount", &PackagedApplicationInventory::partiallyStagedCount));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<WingetExportPackage> {
  static constexpr std::string_view name = "WingetExportPackage";
  static constexpr auto fields = field_list(
      field("PackageIdentifier", &WingetExportPackage::PackageIdentifier),
      field("Version", &WingetExportPackage::Version));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<WingetExportSource> {
  static constexpr std::string_view name = "WingetExportSource";
  static constexpr auto fields = field_list(field("Packages", &WingetExportSource::Packages));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<WingetExport> {
  static constexpr std::string_view name = "WingetExport";
  static constexpr auto fields = field_list(field("Sources", &WingetExport::Sources));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

}  // namespace quillmere::base::json

namespace quillmere::platform::windows::inventory {

std::expected<PackagedApplicationInventory, base::json::ReadError> parse_packaged_application_inventory(
    std::string_view text) {
  return base::json::read_json<PackagedApplicationInventory>(text);
}

std::expected<WingetExport, base::json::ReadError> parse_winget_export(std::string_view text) {
  return base::json::read_json<WingetExport>(text);
}

}  // namespace quillmere::platform::windows::inventory
