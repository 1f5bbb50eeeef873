#pragma once

// The elevated processes keep no log of their own: what a helper writes on its standard output
// and error reaches the broker through a pipe, the broker hands it on over its own standard
// output marked with the helper's name, and the application writes it into its log. A relay is
// the reading end of one such hop: it reads lines from the descriptors it was given, on a thread
// of its own, and hands each whole line to its receiver. Every line is bounded, and so is what
// one source may send in all, so that no helper can fill the application's log.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::elevation {

// The most one line keeps; the rest of a longer line is dropped up to its end.
inline constexpr std::size_t kRelayLineLimit = 4096;
// The most lines one helper hands on; after them one line says the rest was dropped.
inline constexpr std::size_t kRelayLinesPerSource = 10'000;
// The most lines the application takes from one broker, which serves a session's helpers one
// after another, each within its own share: a hundred helpers' full shares.
inline constexpr std::size_t kRelayLinesPerBroker = 100 * kRelayLinesPerSource;
// What a source's last line says once its share is used up.
inline constexpr std::string_view kRelayDroppedLine = "further output dropped";

// How the broker marks a helper's line on its standard output: "helper:<name> <line>". Lines
// without the mark are the broker's own.
inline constexpr std::string_view kRelayHelperMark = "helper:";

class LineRelay {
 public:
  // Receives one line of `source`, without its line end, on the relay's thread.
  using Receiver = std::function<void(std::string_view source, std::string_view line)>;

  // Starts the relay's thread; `line_limit` bounds each line (at most kRelayLineLimit plus a mark)
  // and `lines_per_source` the lines of each source.
  [[nodiscard]] static std::expected<std::unique_ptr<LineRelay>, error::PlatformError> start(
      std::string thread_name, Receiver receiver, std::size_t line_limit = kRelayLineLimit,
      std::size_t lines_per_source = kRelayLinesPerSource);
  // Stops reading and joins the thread: what was not yet read is dropped.
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // Reads `descriptor` (the reading end of a pipe) until its writers are gone, its lines marked
  // with `source`.
  void add(std::string source, host::UniqueDescriptor descriptor);

  struct State;

 private:
  explicit LineRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "helper:<name> <line>" as the broker wrote it: the helper's name and its line; none for a line
// of the broker's own. A name is 1 to 32 lower-case letters, digits and underscores.
struct RelayedHelperLine {
  std::string_view helper;
  std::string_view line;
};
[[nodiscard]] std::optional<RelayedHelperLine> parse_relayed_helper_line(std::string_view text);

// Writes one relayed line into the process log: a line in the log's own form keeps its origin
// and level and is marked "helper=<name>"; anything else (a tool's or the runtime's words) is
// written as it came, under the relay's own event.
void log_relayed_line(std::string_view helper, std::string_view line);

}  // namespace quillmere::platform::elevation
