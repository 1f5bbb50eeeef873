#pragma once

// The process log's front end: every layer writes its lines through here, and the program
// installs one sink at start (the log file, see core's logger); tests install a capture.
//
//   namespace log = quillmere::base::log;
//   log::info("quillmere_core::storage::large_files::service", "large_file_history_save_failed",
//             {{"operation_id", id}, {"error", error_text}});
//
// hands the sink the message "large_file_history_save_failed operation_id=... error=...".
// Values are written as they stand: a value from outside (a path, captured output) is bounded
// by the caller (base/text/bounded_text.h). Lines that want a quoted form build it with
// debug_quoted() or debug_quoted_list().

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::base::log {

// Ordered from the most to the least severe: a sink that keeps `level` keeps every level before it.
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

// Receives each kept line: its level, its origin (a module path) and its message. Called from
// any thread, possibly from several at once.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the process sink; lines more detailed than `most_detailed` are dropped before they
// are formatted. An empty sink restores the default, which writes Info and above to standard
// output. Answers the sink it replaced (empty for the default).
// Gives a text as it may stand in the log: a secret the program was handed (a key, a token, a
// password, another process's command line) replaced.
using Redactor = std::function<std::string(std::string_view text)>;
struct InstalledSink {
  Sink sink;
  Level most_detailed = Level::Info;
  // When set, every field's value (and a message written whole) passes through it before the
  // sink, or a watch, sees the line; an event's name and its keys are the program's own.
  Redactor redact = {};
};
InstalledSink set_sink(Sink sink, Level most_detailed = Level::Info);
InstalledSink set_sink(InstalledSink sink);

// While it lives, every line the calling thread writes, at any level, is also handed to
// `watcher` (on that thread), whatever the process sink keeps: for a check of what one thread
// logs while other threads log beside it. The innermost watch of a thread has the lines; it must
// end on the thread it began on.
class ThreadLineWatch {
 public:
  explicit ThreadLineWatch(Sink watcher);
  ~ThreadLineWatch();
  ThreadLineWatch(const ThreadLineWatch&) = delete;
  ThreadLineWatch& operator=(const ThreadLineWatch&) = delete;

 private:
  Sink watcher_;
  const Sink* outer_;
};

// Whether a line of `level` reaches the sink (or the calling thread's watch).
[[nodiscard]] bool enabled(Level level);

// One line whose message is `message` as given.
void write(Level level, std::string_view target, std::string_view message);
// "event key=value key=value ..." in the order given.
void event(Level level, std::string_view target, std::string_view event, std::span<const Field> fields);
void event(Level level, std::string_view target, std::string_view event, std::initializer_list<Field> fields);

void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

// "event key=value key=value": the message part of a line.
[[nodiscard]] std::string format_event(std::string_view event, std::span<const Field> fields);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" with the time in UTC, without the line end.
// Target and message are written with escape_line_text().
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point time, std::string_view target, Level level,
                                      std::string_view message);
// Ill-formed UTF-8 becomes U+FFFD, and control characters and line separators are written
// escaped (\n, \u{1b}, ...), so outside text can never end a line early or forge another.
[[nodiscard]] std::string escape_line_text(std::string_view text);

// A text in double quotes with backslashes, double quotes and control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);
// ["a", "b"]: each text quoted, separated by a comma and a blank.
[[nodiscard]] std::string debug_quoted_list(std::span<const std::string> texts);

}  // namespace quillmere::base::log
