#include "base/log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8_text.h"

namespace quillmere::base::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

namespace {

// The escapes of both line text and quoted text: \n, \r, \t, \0, else \u{hex}.
void append_escaped(std::string& out, std::uint32_t code) {
  switch (code) {
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case 0:
      out.append("\\0");
      break;
    default:
      out.append(fmt::format("\\u{{{:x}}}", code));
  }
}

// C0, DEL, C1 (NEL among them) and the Unicode line and paragraph separators:
// everything some reader of the file takes as a line break or a terminal command.
bool breaks_a_line(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

void write_to_standard_output(Level level, std::string_view target, std::string_view message) {
  std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// An empty sink stands for the default. Never destroyed: threads and child
// processes still write lines while the process runs its exit handlers, and a
// destroyed slot would be read after it was freed.
std::atomic<std::shared_ptr<const InstalledSink>>& process_sink() {
  static auto* const instance =
      new std::atomic<std::shared_ptr<const InstalledSink>>{std::make_shared<const InstalledSink>()};
  return *instance;
}

void deliver(const InstalledSink& to, Level level, std::string_view target, std::string_view message) {
  if (to.sink) {
    to.sink(level, target, message);
  } else {
    write_to_standard_output(level, target, message);
  }
}

// The calling thread's innermost watch; none mostly.
const Sink*& thread_watch() {
  thread_local const Sink* watch = nullptr;
  return watch;
}

}  // namespace

ThreadLineWatch::ThreadLineWatch(Sink watcher)
    : watcher_(std::move(watcher)), outer_(std::exchange(thread_watch(), &watcher_)) {}

ThreadLineWatch::~ThreadLineWatch() { thread_watch() = outer_; }

InstalledSink set_sink(Sink sink, Level most_detailed) {
  return set_sink(InstalledSink{.sink = std::move(sink), .most_detailed = most_detailed});
}

InstalledSink set_sink(InstalledSink sink) {
  if (!sink.sink) sink.most_detailed = Level::Info;
  return *process_sink().exchange(std::make_shared<const InstalledSink>(std::move(sink)));
}

bool enabled(Level level) { return thread_watch() != nullptr || level <= process_sink().load()->most_detailed; }

void write(Level level, std::string_view target, std::string_view message) {
  const auto current = process_sink().load();
  const std::string redacted = current->redact ? current->redact(message) : std::string();
  if (current->redact) message = redacted;
  if (const Sink* watch = thread_watch()) (*watch)(level, target, message);
  if (level <= current->most_detailed) deliver(*current, level, target, message);
}

void event(Level level, std::string_view target, std::string_view event, std::span<const Field> fields) {
  const Sink* watch = thread_watch();
  const auto current = process_sink().load();
  const bool kept = level <= current->most_detailed;
  if (!kept && watch == nullptr) return;
  std::vector<Field> redacted;
  if (current->redact) {
    redacted.reserve(fields.size());
    for (const Field& field : fields) redacted.emplace_back(field.key, current->redact(field.value));
    fields = redacted;
  }
  const std::string message = format_event(event, fields);
  if (watch != nullptr) (*watch)(level, target, message);
  if (kept) deliver(*current, level, target, message);
}

void event(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  event(level, target, name, std::span<const Field>(fields.begin(), fields.size()));
}

void error(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  event(Level::Error, target, name, fields);
}
void warn(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  event(Level::Warn, target, name, fields);
}
void info(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  event(Level::Info, target, name, fields);
}
void debug(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  event(Level::Debug, target, name, fields);
}

std::string Field::format_number(double value) { return fmt::format("{}", value); }

std::string format_event(std::string_view event, std::span<const Field> fields) {
  std::string message(event);
  for (const Field& field : fields) {
    message.push_back(' ');
    message.append(field.key);
    message.push_back('=');
    message.append(field.value);
  }
  return message;
}

std::string format_line(std::chrono::system_clock::time_point time, std::string_view target, Level level,
                        std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, escape_line_text(target), level_name(level),
                     escape_line_text(message));
}

std::string escape_line_text(std::string_view text) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  const std::string valid = text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (std::size_t pos = 0; pos < valid.size();) {
    if (plain(valid[pos])) {
      out.push_back(valid[pos++]);
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = std::max<std::size_t>(text::decode_utf8_at(valid, pos, code), 1);
    if (breaks_a_line(code)) {
      append_escaped(out, code);
    } else {
      out.append(valid, pos, length);
    }
    pos += length;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      append_escaped(out, byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(debug_quoted(texts[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace quillmere::base::log
