#pragma once

// The registry as Windows logic sees it: predefined roots, 64- and 32-bit
// views, keys opened by path and closed on destruction, typed values with raw
// data, enumeration by index, key metadata, deletion and kernel transactions.
// Every failure is a Windows status code (windows_status.h).
//
// Names and paths are UTF-8; value data is raw bytes as Windows stores them
// (UTF-16LE for the text types, see registry_value.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// The view flag given to an open: default (the 64-bit view of a 64-bit process),
// or one view chosen explicitly.
enum class RegistryView : std::uint32_t { Default = 0, Key64 = 0x100, Key32 = 0x200 };

// Access rights of an opened key.
namespace registry_access {
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValue = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kNotify = 0x0010;
inline constexpr std::uint32_t kCreateLink = 0x0020;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kRead = kReadControl | kQueryValue | kEnumerateSubKeys | kNotify;
inline constexpr std::uint32_t kWrite = kReadControl | kSetValue | kCreateSubKey;
inline constexpr std::uint32_t kAllAccess = 0xF003F;
// Rights that change the registry.
inline constexpr std::uint32_t kModifying = kSetValue | kCreateSubKey | kCreateLink | kDelete;
}  // namespace registry_access

enum class RegistryValueType : std::uint32_t {
  None = 0,
  String = 1,
  ExpandString = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiString = 7,
  ResourceList = 8,
  FullResourceDescriptor = 9,
  ResourceRequirementsList = 10,
  Qword = 11,
};

struct RegistryValue {
  std::string name;
  RegistryValueType type = RegistryValueType::None;
  std::vector<std::uint8_t> data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

struct RegistryKeyInfo {
  std::uint32_t subkey_count = 0;
  std::uint32_t value_count = 0;
  // 100-nanosecond intervals since 1601-01-01 UTC, as Windows stores key times.
  std::uint64_t last_write_time = 0;
};

// A kernel transaction. Keys opened inside it read and change the registry as
// the transaction sees it; nothing is visible to others until commit. A
// transaction destroyed without a commit is rolled back.
class RegistryTransaction {
 public:
  virtual ~RegistryTransaction() = default;
  virtual WinStatus commit() = 0;
};

struct RegistryOpenOptions {
  std::uint32_t access = registry_access::kRead;
  RegistryView view = RegistryView::Default;
  // Open a link key itself instead of the key it points to.
  bool open_link = false;
  // Open inside this transaction; operations through the key then belong to it.
  RegistryTransaction* transaction = nullptr;
};

class RegistryKey;
using RegistryKeyPtr = std::unique_ptr<RegistryKey>;

// An opened key; destroying it closes it. Operations on a key that another
// handle deleted fail with kKeyDeleted.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Opens a key below this one ("" opens this key again). Missing: kFileNotFound.
  virtual WinResult<RegistryKeyPtr> open_subkey(std::string_view path, const RegistryOpenOptions& options) = 0;
  // Opens or creates a key below this one, creating missing intermediate keys.
  // `created` (optional) tells whether the final key is new.
  virtual WinResult<RegistryKeyPtr> create_subkey(std::string_view path, const RegistryOpenOptions& options,
                                                  bool* created = nullptr) = 0;
  // Subkeys are enumerated in the registry's order (by upper-cased name);
  // kNoMoreItems past the end.
  virtual WinResult<std::string> enum_key(std::uint32_t index) = 0;
  // Values are enumerated in the order they were first set; kNoMoreItems past the end.
  virtual WinResult<RegistryValue> enum_value(std::uint32_t index) = 0;
  // "" names the default value. Missing: kFileNotFound.
  virtual WinResult<RegistryValue> query_value(std::string_view name) = 0;
  virtual WinResult<RegistryKeyInfo> query_info() = 0;
  // Replacing a value keeps its place in the enumeration order.
  virtual WinStatus set_value(std::string_view name, RegistryValueType type, std::span<const std::uint8_t> data) = 0;
  virtual WinStatus delete_value(std::string_view name) = 0;
  // Deletes one key below this one (in the given view); refused with
  // kAccessDenied while that key has subkeys.
  virtual WinStatus delete_subkey(std::string_view path, RegistryView view = RegistryView::Default) = 0;
  // Deletes a key below this one with all its values and subkeys; with an
  // empty path, deletes every value and subkey of this key and keeps the key.
  virtual WinStatus delete_tree(std::string_view path) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  virtual WinResult<RegistryKeyPtr> open_key(RegistryRoot root, std::string_view path,
                                             const RegistryOpenOptions& options) = 0;
  virtual WinResult<RegistryKeyPtr> create_key(RegistryRoot root, std::string_view path,
                                               const RegistryOpenOptions& options, bool* created = nullptr) = 0;
  virtual WinResult<std::unique_ptr<RegistryTransaction>> create_transaction() = 0;
  // Loads a private application hive from a file (a Windows path) and returns its root key.
  virtual WinResult<RegistryKeyPtr> load_app_key(std::string_view hive_file, std::uint32_t access) = 0;
  // A token, read in one step, that differs whenever any key, value or outcome of this registry
  // may have changed since it was last read; nothing when the registry keeps no such token.
  // Readers that digest many keys keep their digest while the token is unchanged.
  [[nodiscard]] virtual std::optional<std::string> change_token() { return std::nullopt; }
};

}  // namespace quillmere::platform::windows::api
