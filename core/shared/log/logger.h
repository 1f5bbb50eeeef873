#pragma once

// The process log file: one line per event, written to standard output and to
// "Quillmere.log" in the log folder, which is set aside before it grows past
// its size limit. init() installs it as the sink of base's log front end, so
// every layer's lines reach it. Safe to call from any thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "core/shared/log/bounded_text.h"
#include "platform/host/clock.h"

namespace quillmere::core::shared::log {

// The front end is base's; these names stay reachable here for the callers that also use the
// bounded error texts of this folder.
using base::log::debug;
using base::log::debug_quoted;
using base::log::debug_quoted_list;
using base::log::error;
using base::log::Field;
using base::log::format_event;
using base::log::format_line;
using base::log::info;
using base::log::Level;
using base::log::warn;

struct LogOptions {
  // Folder of "Quillmere.log" and its set-aside files; created when missing.
  // Without a folder (or when it cannot be used) only standard output is written.
  std::optional<std::filesystem::path> folder{};
  bool standard_output = true;
  // The clock whose wall time stamps the lines and names the set-aside files: the program's, so
  // that a test decides both. No default: a log that is not handed a clock does not compile.
  platform::host::Clock clock;
  // What every line's values pass through before they are written (see base::log::InstalledSink).
  base::log::Redactor redact = {};
};

inline constexpr std::string_view kLogFileName = "Quillmere.log";
// A write that would take a non-empty file past this size sets the file aside first.
inline constexpr std::uint64_t kLogFileLimitBytes = 10'485'760;
// Set-aside files ("Quillmere_YYYY-MM-DD_HH-MM-SS.log") kept after a rotation.
inline constexpr std::size_t kKeptSetAsideFiles = 4;

class Logger {
 public:
  explicit Logger(LogOptions options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records below Info are dropped.
  [[nodiscard]] static constexpr bool enabled(Level level) { return level <= Level::Info; }

  // Writes one line whose message is `message` as given.
  void write(Level level, std::string_view target, std::string_view message);
  // Writes "event key=value key=value ..." in the order given.
  void event(Level level, std::string_view target, std::string_view event, std::span<const Field> fields);

  // Whether lines reach the log file (false without a folder or when it could not be opened).
  [[nodiscard]] bool has_file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a new file logger the process sink (base::log::set_sink). Before the first call the
// process logs to standard output only.
void init(LogOptions options);

}  // namespace quillmere::core::shared::log
