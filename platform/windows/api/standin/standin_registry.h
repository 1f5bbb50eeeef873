#pragma once

// The stand-in registry: one SQLite database per stand-in machine (and one per
// private application hive), shared by every process that opens the machine.
//
// HKEY_CURRENT_USER is HKEY_USERS\<user SID> and HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. The 32-bit view redirects
// HKEY_LOCAL_MACHINE\SOFTWARE\<x> to SOFTWARE\WOW6432Node\<x>, and the COM
// class folders under the Classes keys to Classes\WOW6432Node. A process that
// is not elevated may not change the machine's keys or another user's keys.
// A tree deletion checks every key first and then deletes all or nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/clock.h"
#include "platform/windows/api/registry.h"

namespace quillmere::platform::windows::api::standin {

struct StandinRegistryContext {
  std::filesystem::path database;
  std::string user_sid = "S-1-5-21-1000-1000-1000-1001";
  // Whether the calling process may change machine-wide keys.
  std::function<bool()> is_elevated = [] { return false; };
  // Key times are stamped from its wall time (stored in 100-nanosecond intervals since 1601).
  platform::host::Clock clock;
  // Maps a Windows path (an application hive file) to a host file; nothing when unmapped.
  std::function<std::optional<std::filesystem::path>(std::string_view)> map_windows_path;
};

// A fault with this code makes the call never return, as a hung system call
// does: only ending the process from outside stops it (a test that kills the
// program in the middle of a batch of changes).
inline constexpr WinStatus kHangingCallFault = 0x7FFF'FFF0;
// What a call given that fault does: it blocks its thread for good (no time passes for it, so it
// reads no clock); only the process's end gets past it.
[[noreturn]] void hang_as_a_stuck_call();

// Operation names of injected faults: "open", "create", "enumerate", "query",
// "set", "delete" (a value or a key), "load" (an application hive, named by the
// Windows path of its file), or "any".
struct RegistryFault {
  // The full physical path from the hive ("HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\X"),
  // or the hive file of a "load" fault.
  std::string key_path;
  std::optional<std::string> value_name{};  // a value of that key, or the key itself
  std::string operation = "any";
  WinStatus code = win_status::kAccessDenied;
};

class StandinRegistry final : public Registry {
 public:
  // Opens (creating when missing) the database. Nothing when it cannot be opened.
  static std::unique_ptr<StandinRegistry> open(StandinRegistryContext context);
  ~StandinRegistry() override;

  WinResult<RegistryKeyPtr> open_key(RegistryRoot root, std::string_view path,
                                     const RegistryOpenOptions& options) override;
  WinResult<RegistryKeyPtr> create_key(RegistryRoot root, std::string_view path, const RegistryOpenOptions& options,
                                       bool* created = nullptr) override;
  WinResult<std::unique_ptr<RegistryTransaction>> create_transaction() override;
  WinResult<RegistryKeyPtr> load_app_key(std::string_view hive_file, std::uint32_t access) override;
  // The database's identity, the user's SID and a count of every row any process
  // has written; application hives are files of their own and are not counted.
  [[nodiscard]] std::optional<std::string> change_token() override;

  // Faults are stored with the registry, so they reach every process of the machine.
  bool inject_fault(const RegistryFault& fault);
  bool clear_faults();

  // Sets a key's last-write time (100-nanosecond intervals since 1601), for
  // worlds that fix their key times.
  bool set_last_write_time(RegistryRoot root, std::string_view path, RegistryView view, std::uint64_t filetime);
  [[nodiscard]] std::vector<RegistryFault> faults() const;

  // Creates an empty application hive file (the stand-in's hive format), its root's key time from `clock`.
  static bool create_app_hive(const std::filesystem::path& file, const platform::host::Clock& clock);

  struct Shared;

 private:
  explicit StandinRegistry(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Upper-cases a key or value name per character, as the registry compares names.
[[nodiscard]] std::string registry_name_fold(std::string_view name);

// 100-nanosecond intervals since 1601 for a Unix time in milliseconds.
[[nodiscard]] std::uint64_t filetime_from_unix_ms(std::int64_t unix_ms);
[[nodiscard]] std::int64_t unix_ms_from_filetime(std::uint64_t filetime);

}  // namespace quillmere::platform::windows::api::standin
