#include "core/shared/log/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/host/file_append.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/host/clock.h"

namespace quillmere::core::shared::log {

namespace {

constexpr std::string_view kSetAsidePrefix = "Quillmere_";
constexpr std::string_view kSetAsideSuffix = ".log";
// "YYYY-MM-DD_HH-MM-SS"
constexpr std::size_t kStampLength = 19;

std::string set_aside_stamp(platform::host::WallTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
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

// Whether escape_line_text() would change the text: anything outside printable ASCII.
bool log_line_needs_escaping(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return true;
  }
  return false;
}

}  // namespace

struct Logger::State {
  explicit State(LogOptions given) : options(std::move(given)) {}

  LogOptions options;
  std::mutex mutex;
  platform::host::UniqueDescriptor fd;
  std::filesystem::path file;
  std::optional<std::filesystem::path> set_aside_entry;

  platform::host::WallTime now() const { return options.clock.wall_now(); }

  // The log names the user's files (deleted ones among them): owner-only, also
  // when an older version created it more open.
  // A pipe, link or other non-regular entry at the name is set aside first (never written through
  // or waited on); where it went is noted for a line of its own.
  void open_file() {
    std::optional<std::filesystem::path> moved;
    auto opened = platform::host::open_private_append_file(file, &moved);
    fd = opened ? std::move(*opened) : platform::host::UniqueDescriptor();
    if (moved) set_aside_entry = std::move(moved);
  }

  void close_file() { fd.reset(); }

  std::uint64_t file_size() const {
    auto status = platform::host::status_of(fd.get());
    return status ? status->size : 0;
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
      (void)platform::host::remove_at(platform::host::kNoDescriptor, earlier[i].path.c_str(), false);
    }

    // Never replace a set-aside file: two rotations within one second get distinct names.
    const std::string stamp = set_aside_stamp(now());
    close_file();
    std::filesystem::path target = folder / fmt::format("{}{}{}", kSetAsidePrefix, stamp, kSetAsideSuffix);
    for (std::uint64_t sequence = 1;; ++sequence) {
      auto moved = platform::host::rename_no_replace(file, target);
      if (moved || moved.error().kind != platform::error::IoErrorKind::AlreadyExists) break;
      target = folder / fmt::format("{}{}_{}{}", kSetAsidePrefix, stamp, sequence, kSetAsideSuffix);
    }
    open_file();
  }

  void write_line(std::string_view line) {
    std::lock_guard lock(mutex);
    if (fd) {
      const std::uint64_t size = file_size();
      if (size > 0 && size + line.size() > kLogFileLimitBytes) rotate();
      if (fd) (void)platform::host::write_all(fd.get(), line);  // logging is best effort
    }
    if (options.standard_output) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
};

Logger::Logger(LogOptions options) : state_(std::make_unique<State>(std::move(options))) {
  if (state_->options.folder) {
    const std::error_code ec = platform::host::create_private_directories(*state_->options.folder);
    state_->file = *state_->options.folder / kLogFileName;
    if (!ec) state_->open_file();
  }
  if (auto moved = std::exchange(state_->set_aside_entry, std::nullopt)) {
    const Field fields[] = {{"path", state_->file.string()}, {"set_aside_path", moved->string()}};
    event(Level::Warn, "quillmere_lib::log", "log_file_set_aside", fields);
  }
}

Logger::~Logger() { state_->close_file(); }

bool Logger::has_file() const {
  std::lock_guard lock(state_->mutex);
  return state_->fd.is_open();
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The head, then the message joined in one buffer sized up front: a long
  // message is copied once instead of once per formatting step.
  std::string line = format_line(state_->now(), target, level, {});
  if (log_line_needs_escaping(message)) {
    line.append(base::log::escape_line_text(message));
  } else {
    line.reserve(line.size() + message.size() + 1);
    line.append(message);
  }
  line.push_back('\n');
  state_->write_line(line);
}

void Logger::event(Level level, std::string_view target, std::string_view event, std::span<const Field> fields) {
  if (!enabled(level)) return;
  write(level, target, format_event(event, fields));
}

void init(LogOptions options) {
  // The sink owns the logger: base's front end is the one place every layer writes through,
  // so the installed logger lives exactly as long as it stays the sink.
  base::log::Redactor redact = std::move(options.redact);
  auto installed = std::make_shared<Logger>(std::move(options));
  base::log::set_sink(base::log::InstalledSink{
      .sink = [installed](Level level, std::string_view target,
                          std::string_view message) { installed->write(level, target, message); },
      .most_detailed = Level::Info,
      .redact = std::move(redact)});
}

}  // namespace quillmere::core::shared::log
