#include "platform/windows/shell_link/shell_link_format.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::shell_link {
namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::array<std::uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The shell's "This PC" folder, the root of ID lists that spell drive paths.
constexpr std::array<std::uint8_t, 16> kMyComputerClsid = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                                           0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::uint32_t kEnvironmentBlock = 0xA0000001;
constexpr std::uint32_t kIconEnvironmentBlock = 0xA0000007;
constexpr std::uint32_t kEnvironmentBlockSize = 0x314;
constexpr std::uint32_t kFileEntryExtension = 0xBEEF0004;

using Bytes = std::span<const std::uint8_t>;

// The failure of an internal step; converts into any Outcome.
struct Failure {
  ShellLinkError error;
};

// A value or the failure that prevented it (kept free of <expected>, which the
// fuzzing compiler's library lacks).
template <typename T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(Failure failure) : error_(std::move(failure.error)) {}
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  [[nodiscard]] const ShellLinkError& error() const { return error_; }

 private:
  std::optional<T> value_;
  ShellLinkError error_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failed_(true), error_(std::move(failure.error)) {}
  explicit operator bool() const { return !failed_; }
  [[nodiscard]] const ShellLinkError& error() const { return error_; }

 private:
  bool failed_ = false;
  ShellLinkError error_;
};

Failure format_error(std::string message) {
  return Failure{ShellLinkError{ShellLinkError::Kind::Format, std::move(message)}};
}

std::uint16_t u16_at(Bytes data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

std::uint32_t u32_at(Bytes data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) | (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) | (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

std::uint64_t u64_at(Bytes data, std::size_t offset) {
  return static_cast<std::uint64_t>(u32_at(data, offset)) |
         (static_cast<std::uint64_t>(u32_at(data, offset + 4)) << 32);
}

bool fits(Bytes data, std::size_t offset, std::size_t length) {
  return offset <= data.size() && length <= data.size() - offset;
}

std::string utf16_text(Bytes data) {
  std::u16string units(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(u16_at(data, 2 * i));
  return path::utf16_to_utf8(units);
}

// A NUL-terminated ANSI text starting at `offset`; nothing without a terminator inside `data`.
std::optional<std::string> ansi_z(Bytes data, std::size_t offset) {
  for (std::size_t i = offset; i < data.size(); ++i) {
    if (data[i] == 0)
      return ansi_to_utf8(std::string_view(reinterpret_cast<const char*>(data.data()) + offset, i - offset));
  }
  return std::nullopt;
}

// A NUL-terminated UTF-16 text starting at `offset`; nothing without a terminator inside `data`.
std::optional<std::string> utf16_z(Bytes data, std::size_t offset) {
  for (std::size_t i = offset; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) return utf16_text(data.subspan(offset, i - offset));
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The long name of a file entry, from its 0xBEEF0004 extension block.
std::optional<std::string> file_entry_long_name(Bytes block) {
  if (block.size() < 8 || u32_at(block, 4) != kFileEntryExtension) return std::nullopt;
  const std::size_t size = std::min<std::size_t>(u16_at(block, 0), block.size());
  const std::uint16_t version = u16_at(block, 2);
  std::size_t name_offset = 0;
  if (version >= 9) {
    name_offset = 46;
  } else if (version == 8) {
    name_offset = 42;
  } else if (version == 7) {
    name_offset = 38;
  } else if (version >= 3) {
    name_offset = 20;
  } else {
    return std::nullopt;
  }
  return non_empty(utf16_z(block.first(size), name_offset));
}

// The name of a file entry item (`item` without its size field): the long name
// when the extension block gives one, else the primary name.
std::optional<std::string> file_entry_name(Bytes item) {
  constexpr std::size_t kPrimaryName = 12;
  if (item.size() <= kPrimaryName) return std::nullopt;
  const bool unicode = (item[0] & 0x04) != 0;
  const std::size_t unit = unicode ? 2 : 1;
  std::size_t end = kPrimaryName;
  while (end + unit <= item.size() && (item[end] != 0 || (unicode && item[end + 1] != 0))) end += unit;
  if (end + unit > item.size()) return std::nullopt;
  const Bytes name_bytes = item.subspan(kPrimaryName, end - kPrimaryName);
  std::optional<std::string> primary =
      unicode ? utf16_text(name_bytes)
              : ansi_to_utf8(std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
  end += unit;
  // Items are aligned on even offsets counted from the size field, which this span omits.
  if (end % 2 == 1) ++end;
  if (end < item.size()) {
    if (auto long_name = file_entry_long_name(item.subspan(end))) return long_name;
  }
  return non_empty(std::move(primary));
}

std::optional<std::string> path_from_items(const std::vector<Bytes>& items) {
  std::string out;
  bool have_drive = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Bytes item = items[i];
    if (item.empty()) return std::nullopt;
    const std::uint8_t type = item[0];
    if (type == 0x1F) {
      if (i != 0 || item.size() < 18 ||
          !std::equal(kMyComputerClsid.begin(), kMyComputerClsid.end(), item.begin() + 2)) {
        return std::nullopt;
      }
    } else if ((type & 0x70) == 0x20) {
      auto drive = ansi_z(item, 1);
      if (!drive || drive->size() < 2 || (*drive)[1] != ':') return std::nullopt;
      out = drive->substr(0, 2) + "\\";
      have_drive = true;
    } else if ((type & 0x70) == 0x30) {
      if (!have_drive) return std::nullopt;
      auto name = file_entry_name(item);
      if (!name) return std::nullopt;
      if (out.back() != '\\') out += '\\';
      out += *name;
    } else {
      return std::nullopt;
    }
  }
  if (!have_drive) return std::nullopt;
  return out;
}

Outcome<std::optional<std::string>> read_id_list(Bytes list) {
  std::vector<Bytes> items;
  std::size_t offset = 0;
  while (true) {
    if (!fits(list, offset, 2)) return format_error("target ID list is not terminated");
    const std::uint16_t size = u16_at(list, offset);
    if (size == 0) break;
    if (size < 2 || !fits(list, offset, size)) return format_error("target ID list item overruns the list");
    items.push_back(list.subspan(offset + 2, size - 2));
    offset += size;
  }
  return path_from_items(items);
}

Outcome<LinkInfo> read_link_info(Bytes info) {
  const std::uint32_t header_size = u32_at(info, 4);
  if (header_size < 0x1C || header_size > info.size()) return format_error("link information header is malformed");
  const std::uint32_t flags = u32_at(info, 8);
  const bool unicode_offsets = header_size >= 0x24;
  LinkInfo out;
  auto text_at = [&](std::uint32_t offset, bool unicode) -> Outcome<std::string> {
    if (offset >= info.size()) return format_error("link information offset is outside the block");
    auto text = unicode ? utf16_z(info, offset) : ansi_z(info, offset);
    if (!text) return format_error("link information text is not terminated");
    return *text;
  };
  auto read_text = [&](std::uint32_t ansi_offset, std::size_t unicode_field,
                       std::optional<std::string>& into) -> Outcome<void> {
    if (unicode_offsets && fits(info, unicode_field, 4) && u32_at(info, unicode_field) != 0) {
      auto text = text_at(u32_at(info, unicode_field), true);
      if (!text) return Failure{text.error()};
      into = std::move(*text);
      return {};
    }
    auto text = text_at(ansi_offset, false);
    if (!text) return Failure{text.error()};
    into = std::move(*text);
    return {};
  };

  if (flags & 0x1) {
    const std::uint32_t volume_offset = u32_at(info, 12);
    if (!fits(info, volume_offset, 16)) return format_error("volume ID is outside the link information");
    const Bytes volume = info.subspan(volume_offset);
    const std::uint32_t volume_size = u32_at(volume, 0);
    if (volume_size < 16 || volume_size > volume.size()) return format_error("volume ID size is malformed");
    out.drive_type = u32_at(volume, 4);
    out.drive_serial_number = u32_at(volume, 8);
    const std::uint32_t label_offset = u32_at(volume, 12);
    const Bytes body = volume.first(volume_size);
    if (label_offset == 0x14 && volume_size >= 0x14) {
      const std::uint32_t unicode_label = u32_at(volume, 16);
      if (unicode_label < volume_size) out.volume_label = utf16_z(body, unicode_label);
    } else if (label_offset < volume_size) {
      out.volume_label = ansi_z(body, label_offset);
    }
    if (auto status = read_text(u32_at(info, 16), 28, out.local_base_path); !status) return Failure{status.error()};
  }
  if (flags & 0x2) {
    const std::uint32_t network_offset = u32_at(info, 20);
    if (!fits(info, network_offset, 20)) return format_error("network link is outside the link information");
    const Bytes network = info.subspan(network_offset);
    const std::uint32_t network_size = u32_at(network, 0);
    if (network_size < 20 || network_size > network.size()) return format_error("network link size is malformed");
    const Bytes body = network.first(network_size);
    const std::uint32_t network_flags = u32_at(body, 4);
    const std::uint32_t name_offset = u32_at(body, 8);
    const std::uint32_t device_offset = u32_at(body, 12);
    const bool unicode_names = name_offset > 0x14 && network_size >= 0x1C;
    std::optional<std::string> name;
    std::optional<std::string> device;
    if (unicode_names) {
      const std::uint32_t name_unicode = u32_at(body, 20);
      const std::uint32_t device_unicode = u32_at(body, 24);
      if (name_unicode < network_size) name = utf16_z(body, name_unicode);
      if ((network_flags & 0x1) && device_unicode < network_size) device = utf16_z(body, device_unicode);
    }
    if (!name && name_offset < network_size) name = ansi_z(body, name_offset);
    if (!device && (network_flags & 0x1) && device_offset < network_size) device = ansi_z(body, device_offset);
    if (!name) return format_error("network link has no share name");
    out.net_name = std::move(name);
    out.device_name = std::move(device);
  }
  if (flags & 0x3) {
    if (auto status = read_text(u32_at(info, 24), 32, out.common_path_suffix); !status) {
      return Failure{status.error()};
    }
  }
  return out;
}

// A fixed-size text field of an environment block, up to its first NUL.
std::string fixed_ansi(Bytes field) {
  std::size_t length = 0;
  while (length < field.size() && field[length] != 0) ++length;
  return ansi_to_utf8(std::string_view(reinterpret_cast<const char*>(field.data()), length));
}

std::string fixed_utf16(Bytes field) {
  std::size_t length = 0;
  while (length + 1 < field.size() && (field[length] != 0 || field[length + 1] != 0)) length += 2;
  return utf16_text(field.first(length));
}

std::optional<std::string> environment_block_target(Bytes block) {
  std::string unicode = fixed_utf16(block.subspan(268, 520));
  if (!unicode.empty()) return unicode;
  return non_empty(fixed_ansi(block.subspan(8, 260)));
}

}  // namespace

std::optional<std::string> LinkInfo::path() const {
  const std::string suffix = common_path_suffix.value_or("");
  if (local_base_path) return *local_base_path + suffix;
  if (net_name) {
    if (suffix.empty()) return *net_name;
    return *net_name + "\\" + suffix;
  }
  return std::nullopt;
}

std::optional<std::string> ShellLink::target_path() const {
  if ((flags & link_flags::kHasExpString) && environment_target) return environment_target;
  if (id_list_path) return id_list_path;
  if (link_info && !(flags & link_flags::kForceNoLinkInfo)) return link_info->path();
  return std::nullopt;
}

std::optional<std::string> ShellLink::icon_path() const {
  if ((flags & link_flags::kHasExpIcon) && icon_environment_target) return icon_environment_target;
  return icon_location;
}

std::string ansi_to_utf8(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("windows-1252", &status), ucnv_close);
  if (U_FAILURE(status)) return std::string(bytes.size(), '?');
  std::u16string units(bytes.size() * 2 + 1, u'\0');
  const std::int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<std::int32_t>(units.size()),
                                            bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::string(bytes.size(), '?');
  units.resize(static_cast<std::size_t>(length));
  return path::utf16_to_utf8(units);
}

namespace {

Outcome<ShellLink> parse(Bytes data) {
  if (data.size() < kHeaderSize) return format_error("shell link header is truncated");
  if (u32_at(data, 0) != kHeaderSize || !std::equal(kLinkClsid.begin(), kLinkClsid.end(), data.begin() + 4)) {
    return format_error("not a shell link file");
  }
  ShellLink link;
  link.flags = u32_at(data, 20);
  link.file_attributes = u32_at(data, 24);
  link.creation_time = u64_at(data, 28);
  link.access_time = u64_at(data, 36);
  link.write_time = u64_at(data, 44);
  link.file_size = u32_at(data, 52);
  link.icon_index = static_cast<std::int32_t>(u32_at(data, 56));
  link.show_command = u32_at(data, 60);
  link.hot_key = u16_at(data, 64);
  std::size_t offset = kHeaderSize;

  if (link.flags & link_flags::kHasTargetIdList) {
    if (!fits(data, offset, 2)) return format_error("target ID list is truncated");
    const std::uint16_t size = u16_at(data, offset);
    if (!fits(data, offset + 2, size)) return format_error("target ID list is truncated");
    auto path = read_id_list(data.subspan(offset + 2, size));
    if (!path) return Failure{path.error()};
    link.id_list_path = std::move(*path);
    offset += 2 + static_cast<std::size_t>(size);
  }

  if (link.flags & link_flags::kHasLinkInfo) {
    if (!fits(data, offset, 0x1C)) return format_error("link information is truncated");
    const std::uint32_t size = u32_at(data, offset);
    if (size < 0x1C || !fits(data, offset, size)) return format_error("link information is truncated");
    auto info = read_link_info(data.subspan(offset, size));
    if (!info) return Failure{info.error()};
    link.link_info = std::move(*info);
    offset += size;
  }

  const bool unicode = (link.flags & link_flags::kIsUnicode) != 0;
  const std::pair<std::uint32_t, std::optional<std::string>*> strings[] = {
      {link_flags::kHasName, &link.name},
      {link_flags::kHasRelativePath, &link.relative_path},
      {link_flags::kHasWorkingDir, &link.working_dir},
      {link_flags::kHasArguments, &link.arguments},
      {link_flags::kHasIconLocation, &link.icon_location},
  };
  for (const auto& [flag, into] : strings) {
    if (!(link.flags & flag)) continue;
    if (!fits(data, offset, 2)) return format_error("string data is truncated");
    const std::size_t count = u16_at(data, offset);
    const std::size_t bytes = unicode ? 2 * count : count;
    if (!fits(data, offset + 2, bytes)) return format_error("string data is truncated");
    const Bytes text = data.subspan(offset + 2, bytes);
    *into =
        unicode ? utf16_text(text) : ansi_to_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), bytes));
    offset += 2 + bytes;
  }

  // Extra data blocks follow until a terminal block (size below 4) or the end of the file.
  while (fits(data, offset, 4)) {
    const std::uint32_t size = u32_at(data, offset);
    if (size < 4) break;
    if (size < 8 || !fits(data, offset, size)) return format_error("extra data block is truncated");
    const Bytes block = data.subspan(offset, size);
    const std::uint32_t signature = u32_at(block, 4);
    if (signature == kEnvironmentBlock || signature == kIconEnvironmentBlock) {
      if (size != kEnvironmentBlockSize) return format_error("environment data block has the wrong size");
      (signature == kEnvironmentBlock ? link.environment_target : link.icon_environment_target) =
          environment_block_target(block);
    }
    offset += size;
  }
  return link;
}

}  // namespace

bool decode_shell_link(Bytes data, ShellLink& link, ShellLinkError& error) {
  auto parsed = parse(data);
  if (!parsed) {
    error = parsed.error();
    return false;
  }
  link = std::move(*parsed);
  return true;
}

}  // namespace quillmere::platform::windows::shell_link
