#include "core/shared/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8_text.h"
#include "platform/linux/fs/private_directory.h"

namespace quillmere::core::shared::log {

namespace {

constexpr std::string_view kSetAsidePrefix = "Quillmere_";
constexpr std::string_view kSetAsideSuffix = ".log";
// "YYYY-MM-DD_HH-MM-SS"
constexpr std::size_t kStampLength = 19;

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

std::tm utc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::string set_aside_stamp(std::chrono::system_clock::time_point time) {
  const std::tm t = utc(time);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A set-aside file: "Quillmere_" + stamp + ".log", or with "_N" after the stamp
// when an earlier rotation in the same second already took the plain name.
struct SetAside {
  std::string stamp;
  std::uint64_t sequence = 0;
  std::filesystem::path path;

  bool operator<(const SetAside& other) const {
    return stamp != other.stamp ? stamp < other.stamp : sequence < other.sequence;
  }
};

std::optional<SetAside> parse_set_aside(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with(kSetAsidePrefix) || !name.ends_with(kSetAsideSuffix)) return std::nullopt;
  std::string_view rest(name);
  rest.remove_prefix(kSetAsidePrefix.size());
  rest.remove_suffix(kSetAsideSuffix.size());
  if (rest.size() < kStampLength) return std::nullopt;
  const std::string_view stamp = rest.substr(0, kStampLength);
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const bool separator = i == 4 || i == 7 || i == 13 || i == 16 || i == 10;
    const char expected = i == 10 ? '_' : '-';
    if (separator ? stamp[i] != expected : !is_digit(stamp[i])) return std::nullopt;
  }
  SetAside entry{std::string(stamp), 0, path};
  rest.remove_prefix(kStampLength);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 12 || rest[0] != '_') return std::nullopt;
    rest.remove_prefix(1);
    for (const char c : rest) {
      if (!is_digit(c)) return std::nullopt;
      entry.sequence = entry.sequence * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return entry;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // logging is best effort
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The escapes of debug_quoted: \n, \r, \t, \0, else \u{hex}.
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

// Applied to the target and message of every line.
std::string escape_line_text(std::string_view text) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  const std::string valid = base::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (std::size_t pos = 0; pos < valid.size();) {
    if (plain(valid[pos])) {
      out.push_back(valid[pos++]);
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = std::max<std::size_t>(base::text::decode_utf8_at(valid, pos, code), 1);
    if (breaks_a_line(code)) {
      append_escaped(out, code);
    } else {
      out.append(valid, pos, length);
    }
    pos += length;
  }
  return out;
}

}  // namespace

struct Logger::State {
  LogOptions options;
  std::mutex mutex;
  int fd = -1;
  std::filesystem::path file;

  std::chrono::system_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }

  // The log names the user's files (deleted ones among them): owner-only, also
  // when an older version created it more open.
  void open_file() {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && (status.st_mode & 077) != 0) ::fchmod(fd, status.st_mode & 0700);
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::uint64_t file_size() const {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
  }

  // Removes the oldest set-aside files until one fewer than the kept number
  // remain, then moves the full file aside and begins a new one.
  void rotate() {
    const std::filesystem::path& folder = *options.folder;
    std::vector<SetAside> earlier;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto entry = parse_set_aside(it->path())) earlier.push_back(std::move(*entry));
    }
    std::sort(earlier.begin(), earlier.end());
    for (std::size_t i = 0; i + (kKeptSetAsideFiles - 1) < earlier.size(); ++i) {
      std::filesystem::remove(earlier[i].path, ec);
    }

    // Never replace a set-aside file: two rotations within one second get distinct names.
    const std::string stamp = set_aside_stamp(now());
    std::filesystem::path target = folder / fmt::format("{}{}{}", kSetAsidePrefix, stamp, kSetAsideSuffix);
    for (std::uint64_t sequence = 1; std::filesystem::exists(target, ec) || ec; ++sequence) {
      if (ec) return;
      target = folder / fmt::format("{}{}_{}{}", kSetAsidePrefix, stamp, sequence, kSetAsideSuffix);
    }
    close_file();
    std::filesystem::rename(file, target, ec);
    open_file();
  }

  void write_line(std::string_view line) {
    std::lock_guard lock(mutex);
    if (fd >= 0) {
      const std::uint64_t size = file_size();
      if (size > 0 && size + line.size() > kLogFileLimitBytes) rotate();
      if (fd >= 0) write_all(fd, line);
    }
    if (options.standard_output) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
};

Logger::Logger(LogOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  if (state_->options.folder) {
    const std::error_code ec = platform::linux::fs::create_private_directories(*state_->options.folder);
    state_->file = *state_->options.folder / kLogFileName;
    if (!ec) state_->open_file();
  }
}

Logger::~Logger() { state_->close_file(); }

bool Logger::has_file() const {
  std::lock_guard lock(state_->mutex);
  return state_->fd >= 0;
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_line(state_->now(), escape_line_text(target), level, escape_line_text(message));
  line.push_back('\n');
  state_->write_line(line);
}

void Logger::event(Level level, std::string_view target, std::string_view event, std::span<const Field> fields) {
  if (!enabled(level)) return;
  write(level, target, format_event(event, fields));
}

namespace {

std::atomic<std::shared_ptr<Logger>>& process_logger() {
  static std::atomic<std::shared_ptr<Logger>> instance{std::make_shared<Logger>(LogOptions{})};
  return instance;
}

void log_event(Level level, std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  if (!Logger::enabled(level)) return;
  const std::shared_ptr<Logger> current = process_logger().load();
  current->event(level, target, event, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace

void init(LogOptions options) { process_logger().store(std::make_shared<Logger>(std::move(options))); }

std::shared_ptr<Logger> logger() { return process_logger().load(); }

void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  log_event(Level::Error, target, event, fields);
}
void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  log_event(Level::Warn, target, event, fields);
}
void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  log_event(Level::Info, target, event, fields);
}
void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  log_event(Level::Debug, target, event, fields);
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
  const std::tm t = utc(time);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, target, level_name(level), message);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c))));
        } else {
          out.push_back(c);
        }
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

}  // namespace quillmere::core::shared::log
