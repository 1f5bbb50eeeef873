#pragma once

// The process log: one line per event, written to standard output and to
// "Quillmere.log" in the log folder, which is set aside before it grows past
// its size limit. Safe to call from any thread.
//
//   namespace log = quillmere::core::shared::log;   (inside namespace quillmere)
//   log::info("quillmere_core::storage::large_files::service", "large_file_history_save_failed",
//             {{"operation_id", id}, {"error", log::bounded_error_text(error)}});
//
// writes "[2026-09-25][02:37:03][quillmere_core::storage::large_files::service][INFO]
// large_file_history_save_failed operation_id=... error=...". Values are written as
// they stand (a text with blanks stays as it is); lines that ask for a quoted form
// build it with debug_quoted() or debug_quoted_list(). Whatever a line carries,
// ill-formed UTF-8 becomes U+FFFD and control characters and line separators
// are written escaped (\n, \u{1b}, ...), so outside text can never end a line early
// or forge another.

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

#include "core/shared/log/bounded_text.h"

namespace quillmere::core::shared::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// One key=value pair of an event line.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  // Exactly bool: pointers and numbers must not turn into "true" by conversion.
  template <std::same_as<bool> B>
  Field(std::string_view k, B v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  // The shortest text that reads back as the same number ("0.5", "2").
  template <std::floating_point T>
  Field(std::string_view k, T v) : key(k), value(format_number(static_cast<double>(v))) {}

  std::string_view key;
  std::string value;

 private:
  static std::string format_number(double value);
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LogOptions {
  // Folder of "Quillmere.log" and its set-aside files; created when missing.
  // Without a folder (or when it cannot be used) only standard output is written.
  std::optional<std::filesystem::path> folder;
  bool standard_output = true;
  // Tests replace the clock to control line stamps and set-aside names.
  Clock clock;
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

// Replaces the process logger. Before the first call the process logs to
// standard output only.
void init(LogOptions options);
// The current process logger; holding it keeps it alive across a later init().
[[nodiscard]] std::shared_ptr<Logger> logger();

void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
// Dropped by the level filter; kept so call sites can state their level.
void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});

// "event key=value key=value": the message part of a line.
[[nodiscard]] std::string format_event(std::string_view event, std::span<const Field> fields);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" with the time in UTC, without the line end.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point time, std::string_view target, Level level,
                                      std::string_view message);

// A text in double quotes with backslashes, double quotes and control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);
// ["a", "b"]: each text quoted, separated by a comma and a blank.
[[nodiscard]] std::string debug_quoted_list(std::span<const std::string> texts);

}  // namespace quillmere::core::shared::log
