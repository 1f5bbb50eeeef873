#pragma once

// Builds shortcut files byte by byte, for tests and fuzz seeds: a header, an
// optional target ID list (This PC, a drive, file entries with long names),
// link information for a local or a network target, string data and an
// environment block. Texts are UTF-8; ANSI texts are written byte for byte.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/binary/little_endian_bytes.h"
#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::shell_link::test_bytes {

using binary::Bytes;
using binary::put16;
using binary::put32;
using binary::set16;
using binary::set32;
inline constexpr std::size_t kHeaderSize = 0x4C;

inline void put_ansi_z(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

inline void put_utf16(Bytes& out, std::string_view text) {
  for (char16_t unit : path::utf8_to_utf16(text)) put16(out, unit);
}

inline void put_utf16_z(Bytes& out, std::string_view text) {
  put_utf16(out, text);
  put16(out, 0);
}

class LinkBuilder {
 public:
  LinkBuilder& unicode(bool on) {
    unicode_ = on;
    return *this;
  }

  // parts: "C:\\" followed by the names of the folders and the file.
  LinkBuilder& id_list(std::initializer_list<std::string_view> parts) {
    id_list_ = Bytes{};
    auto item = [&](const Bytes& data) {
      put16(*id_list_, static_cast<std::uint32_t>(data.size() + 2));
      id_list_->insert(id_list_->end(), data.begin(), data.end());
    };
    item({0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D});
    bool first = true;
    for (std::string_view part : parts) {
      Bytes data;
      if (first) {
        data.push_back(0x2F);
        put_ansi_z(data, part);
        data.resize(23, 0);
        first = false;
      } else {
        data = {0x32, 0x00};
        put32(data, 1234);
        put32(data, 0);
        put16(data, 0x20);
        put_ansi_z(data, "SHORT~1");
        if (data.size() % 2 == 1) data.push_back(0);
        Bytes extension;
        put16(extension, 0);  // size, set below
        put16(extension, 9);
        put32(extension, 0xBEEF0004);
        put32(extension, 0);
        put32(extension, 0);
        put16(extension, 0x2E);
        put16(extension, 0);
        extension.resize(extension.size() + 16, 0);
        put16(extension, 0);
        put32(extension, 0);
        put32(extension, 0);
        put_utf16_z(extension, part);
        put16(extension, 14);
        extension[0] = static_cast<std::uint8_t>(extension.size());
        extension[1] = static_cast<std::uint8_t>(extension.size() >> 8);
        data.insert(data.end(), extension.begin(), extension.end());
      }
      item(data);
    }
    put16(*id_list_, 0);
    return *this;
  }

  // A list rooted in a virtual folder (Control Panel), which spells no path.
  LinkBuilder& id_list_virtual_root() {
    id_list_ = Bytes{};
    const Bytes root = {0x1F, 0x70, 0x20, 0x20, 0xEC, 0x21, 0xEA, 0x3A, 0x69,
                        0x10, 0xA2, 0xDD, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
    put16(*id_list_, static_cast<std::uint32_t>(root.size() + 2));
    id_list_->insert(id_list_->end(), root.begin(), root.end());
    put16(*id_list_, 0);
    return *this;
  }

  LinkBuilder& link_info_local(std::string_view base_path, std::string_view label, bool unicode_offsets = false) {
    const std::uint32_t header = unicode_offsets ? 0x24 : 0x1C;
    Bytes info(header, 0);
    set32(info, 4, header);
    set32(info, 8, 1);
    set32(info, 12, header);
    Bytes volume;
    put32(volume, 0);
    put32(volume, 3);
    put32(volume, 0x1234ABCD);
    put32(volume, 0x10);
    put_ansi_z(volume, label);
    set32(volume, 0, static_cast<std::uint32_t>(volume.size()));
    info.insert(info.end(), volume.begin(), volume.end());
    set32(info, 16, static_cast<std::uint32_t>(info.size()));
    put_ansi_z(info, unicode_offsets ? std::string_view("?") : base_path);
    set32(info, 24, static_cast<std::uint32_t>(info.size()));
    put_ansi_z(info, "");
    if (unicode_offsets) {
      set32(info, 28, static_cast<std::uint32_t>(info.size()));
      put_utf16_z(info, base_path);
      set32(info, 32, static_cast<std::uint32_t>(info.size()));
      put_utf16_z(info, "");
    }
    set32(info, 0, static_cast<std::uint32_t>(info.size()));
    link_info_ = std::move(info);
    return *this;
  }

  LinkBuilder& link_info_network(std::string_view net_name, std::string_view device, std::string_view suffix) {
    Bytes info(0x1C, 0);
    set32(info, 4, 0x1C);
    set32(info, 8, 2);
    set32(info, 20, 0x1C);
    Bytes network;
    put32(network, 0);
    put32(network, 1);
    put32(network, 0x14);
    put32(network, 0);
    put32(network, 0x20000);
    put_ansi_z(network, net_name);
    set32(network, 12, static_cast<std::uint32_t>(network.size()));
    put_ansi_z(network, device);
    set32(network, 0, static_cast<std::uint32_t>(network.size()));
    info.insert(info.end(), network.begin(), network.end());
    set32(info, 24, static_cast<std::uint32_t>(info.size()));
    put_ansi_z(info, suffix);
    set32(info, 0, static_cast<std::uint32_t>(info.size()));
    link_info_ = std::move(info);
    return *this;
  }

  LinkBuilder& name(std::string_view text) { return string(0x4, text); }
  LinkBuilder& relative_path(std::string_view text) { return string(0x8, text); }
  LinkBuilder& working_dir(std::string_view text) { return string(0x10, text); }
  LinkBuilder& arguments(std::string_view text) { return string(0x20, text); }
  LinkBuilder& icon_location(std::string_view text) { return string(0x40, text); }

  LinkBuilder& environment(std::string_view target) {
    environment_ = std::string(target);
    return *this;
  }

  [[nodiscard]] Bytes build() const {
    std::uint32_t flags = unicode_ ? 0x80 : 0;
    if (id_list_) flags |= 0x1;
    if (link_info_) flags |= 0x2;
    for (const auto& [flag, text] : strings_) flags |= flag;
    if (environment_) flags |= 0x200;

    Bytes out;
    put32(out, kHeaderSize);
    const std::uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    out.insert(out.end(), clsid, clsid + 16);
    put32(out, flags);
    put32(out, 0x20);
    out.resize(kHeaderSize, 0);
    set32(out, 60, 1);  // show normal
    if (id_list_) {
      put16(out, static_cast<std::uint32_t>(id_list_->size()));
      out.insert(out.end(), id_list_->begin(), id_list_->end());
    }
    if (link_info_) out.insert(out.end(), link_info_->begin(), link_info_->end());
    for (const auto& [flag, text] : strings_) {
      if (unicode_) {
        put16(out, static_cast<std::uint32_t>(path::utf8_to_utf16(text).size()));
        put_utf16(out, text);
      } else {
        put16(out, static_cast<std::uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
      }
    }
    if (environment_) {
      Bytes block;
      put32(block, 0x314);
      put32(block, 0xA0000001);
      Bytes ansi(260, 0);
      for (std::size_t i = 0; i < environment_->size() && i < 259; ++i) {
        const char c = (*environment_)[i];
        ansi[i] = static_cast<unsigned char>(c) < 0x80 ? static_cast<std::uint8_t>(c) : '?';
      }
      block.insert(block.end(), ansi.begin(), ansi.end());
      Bytes wide;
      put_utf16(wide, *environment_);
      wide.resize(520, 0);
      block.insert(block.end(), wide.begin(), wide.end());
      out.insert(out.end(), block.begin(), block.end());
    }
    put32(out, 0);
    return out;
  }

 private:
  LinkBuilder& string(std::uint32_t flag, std::string_view text) {
    strings_[flag] = std::string(text);
    return *this;
  }

  bool unicode_ = true;
  std::optional<Bytes> id_list_;
  std::optional<Bytes> link_info_;
  std::map<std::uint32_t, std::string> strings_;  // in flag order, which is the file's order
  std::optional<std::string> environment_;
};

}  // namespace quillmere::platform::windows::shell_link::test_bytes
