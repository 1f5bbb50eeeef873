#include "platform/elevation/line_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "platform/error/io_error.h"
#include "platform/host/named_thread.h"

namespace quillmere::platform::elevation {
namespace {

namespace log = base::log;

constexpr std::string_view kRelayLogTarget = "quillmere_platform::elevation";

bool is_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

std::optional<log::Level> level_named(std::string_view name) {
  for (const auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                           log::Level::Trace}) {
    if (log::level_name(level) == name) return level;
  }
  return std::nullopt;
}

bool digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(at + count), [](char c) { return c >= '0' && c <= '9'; });
}

struct LogFormLine {
  std::string_view target;
  log::Level level;
  std::string_view message;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", the form of every process's default log.
std::optional<LogFormLine> parse_log_form(std::string_view line) {
  constexpr std::string_view kShape = "[0000-00-00][00:00:00][";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !digits_at(line, i, 1) : line[i] != kShape[i]) return std::nullopt;
  }
  const std::size_t target_end = line.find("][", kShape.size());
  if (target_end == std::string_view::npos || target_end == kShape.size()) return std::nullopt;
  const std::size_t level_start = target_end + 2;
  const std::size_t level_end = line.find("] ", level_start);
  if (level_end == std::string_view::npos) return std::nullopt;
  const auto level = level_named(line.substr(level_start, level_end - level_start));
  if (!level) return std::nullopt;
  return LogFormLine{line.substr(kShape.size(), target_end - kShape.size()), *level, line.substr(level_end + 2)};
}

}  // namespace

struct LineRelay::State {
  // One descriptor being read, with the part of a line that has no end yet. A member of the state
  // rather than of this file's unnamed namespace: the state's own linkage is the class's.
  struct RelaySource {
    std::string name;
    host::UniqueDescriptor descriptor;
    std::string pending;
    // The rest of an overlong line is being dropped up to its end.
    bool skipping = false;
    std::size_t lines = 0;
  };

  Receiver receiver;
  std::size_t line_limit = kRelayLineLimit;
  std::size_t lines_per_source = kRelayLinesPerSource;
  host::UniqueDescriptor wake;
  std::mutex mutex;
  bool stopping = false;
  std::vector<RelaySource> added;
  host::NamedThread thread;

  void deliver(RelaySource& source, std::string_view line) {
    if (source.lines > lines_per_source) return;
    if (++source.lines > lines_per_source) {
      receiver(source.name, kRelayDroppedLine);
      return;
    }
    receiver(source.name, line);
  }

  // Hands on every whole line `bytes` completes; keeps the unfinished rest, bounded.
  void take(RelaySource& source, std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!source.skipping) {
        const std::size_t room = line_limit - source.pending.size();
        source.pending.append(piece.substr(0, room));
        if (piece.size() > room) {
          deliver(source, source.pending);
          source.pending.clear();
          source.skipping = true;
        }
      }
      if (end == std::string_view::npos) return;
      if (!source.skipping) deliver(source, source.pending);
      source.pending.clear();
      source.skipping = false;
      bytes.remove_prefix(end + 1);
    }
  }

  void run() {
    std::vector<RelaySource> sources;
    std::vector<pollfd> watched;
    for (;;) {
      watched.assign(1, pollfd{wake.get(), POLLIN, 0});
      for (const auto& source : sources) watched.push_back(pollfd{source.descriptor.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
        std::lock_guard lock(mutex);
        for (auto& source : added) sources.push_back(std::move(source));
        added.clear();
        if (stopping) {
          drain(sources);
          return;
        }
      }
      read_ready(sources, watched);
    }
  }

  // Reads once from every source `watched` found ready (its entry 0 is the wake descriptor).
  void read_ready(std::vector<RelaySource>& sources, const std::vector<pollfd>& watched) {
    std::array<char, 8192> buffer{};
    // Backwards, so that a finished source can be erased without skipping its neighbour.
    for (std::size_t i = watched.size() - 1; i >= 1; --i) {
      if (watched[i].revents == 0) continue;
      RelaySource& source = sources[i - 1];
      const ssize_t got = ::read(source.descriptor.get(), buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        take(source, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        continue;
      }
      // Its writers are gone: a last line without an end is a line all the same.
      if (!source.skipping && !source.pending.empty()) deliver(source, source.pending);
      sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }

  // On the way out: what is already waiting in the pipes is still handed on, but a writer that
  // goes on writing does not hold the end back.
  void drain(std::vector<RelaySource>& sources) {
    constexpr int kDrainRounds = 64;
    std::vector<pollfd> watched;
    for (int round = 0; round < kDrainRounds && !sources.empty(); ++round) {
      watched.assign(1, pollfd{-1, 0, 0});
      for (const auto& source : sources) watched.push_back(pollfd{source.descriptor.get(), POLLIN, 0});
      const int ready = ::poll(watched.data(), watched.size(), 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      read_ready(sources, watched);
    }
    for (auto& source : sources) {
      if (!source.skipping && !source.pending.empty()) deliver(source, source.pending);
    }
  }

  void signal() {
    const std::uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

LineRelay::LineRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<LineRelay>, error::PlatformError> LineRelay::start(std::string thread_name,
                                                                                 Receiver receiver,
                                                                                 std::size_t line_limit,
                                                                                 std::size_t lines_per_source) {
  auto state = std::make_shared<State>();
  state->receiver = std::move(receiver);
  state->line_limit = std::max<std::size_t>(line_limit, 1);
  state->lines_per_source = lines_per_source;
  state->wake = host::UniqueDescriptor(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return std::unexpected(error::platform_error_from_errno("start output relay", errno));
  auto thread = host::NamedThread::start(std::move(thread_name), [raw = state.get()] { raw->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  state->thread = std::move(*thread);
  return std::unique_ptr<LineRelay>(new LineRelay(std::move(state)));
}

LineRelay::~LineRelay() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->signal();
  state_->thread.join();
}

void LineRelay::add(std::string source, host::UniqueDescriptor descriptor) {
  {
    std::lock_guard lock(state_->mutex);
    state_->added.push_back(State::RelaySource{std::move(source), std::move(descriptor), {}, false, 0});
  }
  state_->signal();
}

std::optional<RelayedHelperLine> parse_relayed_helper_line(std::string_view text) {
  if (!text.starts_with(kRelayHelperMark)) return std::nullopt;
  const std::string_view rest = text.substr(kRelayHelperMark.size());
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank > 32) return std::nullopt;
  const std::string_view name = rest.substr(0, blank);
  if (!std::all_of(name.begin(), name.end(), is_name_byte)) return std::nullopt;
  return RelayedHelperLine{name, rest.substr(blank + 1)};
}

void log_relayed_line(std::string_view helper, std::string_view line) {
  if (const auto form = parse_log_form(line)) {
    log::write(form->level, form->target, std::string(form->message) + " helper=" + std::string(helper));
    return;
  }
  log::warn(kRelayLogTarget, "elevated_helper_output", {{"helper", helper}, {"line", line}});
}

}  // namespace quillmere::platform::elevation
