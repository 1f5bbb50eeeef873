#pragma once

// Version information of Windows executables, read from the PE image itself:
// the version resource (the VS_VERSIONINFO block) is found through the
// resource directory, and values are looked up in it by sub-block path as the
// system's version query does ("\", "\VarFileInfo\Translation",
// "\StringFileInfo\040904b0\ProductName"). Every offset and length of the image
// and of the block is checked, so a truncated or malformed file gives an error
// or an absent value, never a read outside the data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::windows::version_info {

struct VersionInfoError {
  enum class Kind { Io, NotAnImage, NoVersionResource, Malformed };
  Kind kind = Kind::Malformed;
  std::string message;
};

// Version resources larger than this are refused, as the system's reader refuses them.
inline constexpr std::uint32_t kMaximumVersionResourceSize = 16u * 1024 * 1024;

// The version resource of an image held in memory, or of an image file (read
// piece by piece, so large executables are not loaded whole).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VersionInfoError> extract_version_resource(
    std::span<const std::uint8_t> image);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VersionInfoError> read_version_resource(
    const std::filesystem::path& file);

// One value of a version block. `length` is what the system's query reports:
// UTF-16 units (with the terminating zero when stored) for text values, bytes
// for binary ones; `data` holds the value's bytes.
struct VersionValue {
  std::span<const std::uint8_t> data;
  std::uint32_t length = 0;
  bool text = false;
};

// Sub-block names are compared without regard to ASCII case; "\" (or "") is the root value.
[[nodiscard]] std::optional<VersionValue> query_version_value(std::span<const std::uint8_t> block,
                                                              std::string_view sub_block);

struct FixedFileInfo {
  std::uint64_t file_version = 0;     // four 16-bit parts, most significant first
  std::uint64_t product_version = 0;  // likewise
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0;
  std::uint32_t file_type = 0;
};

// The root value when it is a well-formed fixed file information record.
[[nodiscard]] std::optional<FixedFileInfo> fixed_file_info(std::span<const std::uint8_t> block);

// "a.b.c.d" of a version number from fixed file information.
[[nodiscard]] std::string version_number_text(std::uint64_t version);

struct Translation {
  std::uint16_t language = 0x0409;
  std::uint16_t code_page = 0x04B0;
};

// The first entry of "\VarFileInfo\Translation", else US English with the Unicode code page.
[[nodiscard]] Translation first_translation(std::span<const std::uint8_t> block);

// A string of the string table of one translation ("ProductName", ...): the
// stored text without its terminator and trimmed of white space; nothing when
// missing or blank.
[[nodiscard]] std::optional<std::string> version_string(std::span<const std::uint8_t> block, Translation translation,
                                                        std::string_view name);

struct VersionStrings {
  std::optional<std::string> product_name;
  std::optional<std::string> file_description;
  std::optional<std::string> company_name;
  std::optional<std::string> product_version;
  std::optional<std::string> file_version;
};

// The descriptive strings of the first translation.
[[nodiscard]] VersionStrings read_version_strings(std::span<const std::uint8_t> block);

}  // namespace quillmere::platform::windows::version_info
