#pragma once

// The line protocol between the taskbar status window and its layout helper:
// one request line from the program, one reply line from the helper, strictly
// alternating over the helper's standard input and output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"

namespace quillmere::platform::windows::taskbar {

inline constexpr std::uint32_t kLayoutProtocolVersion = 1;
// One record, its line feed included, never takes more bytes than this.
inline constexpr std::size_t kMaxRecordBytes = 4096;

// Screen pixels; right and bottom are exclusive.
struct Bounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  [[nodiscard]] std::int32_t width() const { return right - left; }
  [[nodiscard]] std::int32_t height() const { return bottom - top; }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

enum class TaskbarEdge : std::uint8_t { left, right };

enum class FailureStage : std::uint8_t { spawn, channel, protocol, host, geometry, space, position, xaml, shared_host };

struct Failure {
  FailureStage stage = FailureStage::spawn;
  // A Windows error number or an HRESULT, as its 32 bits read unsigned (0x8007007A is
  // 2147942522 on the line); 0 when the failing step has none. A negative number or one
  // past 32 bits makes the reply unreadable.
  std::uint32_t code = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Takes an HRESULT as the signed value Windows declares it with, keeping its bits.
[[nodiscard]] inline Failure failure(FailureStage stage, std::uint32_t code = 0) { return {stage, code}; }

struct Request {
  std::uint32_t version = kLayoutProtocolVersion;
  std::uint64_t shell = 0;
  std::uint64_t parent = 0;
  Bounds host;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t gap = 0;
  TaskbarEdge edge = TaskbarEdge::right;
  friend bool operator==(const Request&, const Request&) = default;
};

// {"Ok": Bounds} or {"Err": Failure}.
struct LayoutResult : std::variant<Bounds, Failure> {
  using variant::variant;
};

struct Reply {
  std::uint32_t version = kLayoutProtocolVersion;
  LayoutResult result;
};

// The request line as written: compact JSON and one line feed.
[[nodiscard]] std::expected<std::string, std::string> request_line(const Request& request);
[[nodiscard]] std::expected<std::string, std::string> reply_line(const Reply& reply);
// The text of one line, its line feed included; only whitespace may follow the value.
[[nodiscard]] std::expected<Request, base::json::ReadError> read_request(std::string_view line);
[[nodiscard]] std::expected<Reply, base::json::ReadError> read_reply(std::string_view line);

// What the program makes of one exchange's reply: an unreadable line is a
// broken channel, another version a protocol failure, anything else the
// helper's own result.
[[nodiscard]] LayoutResult exchange_outcome(const std::expected<Reply, base::json::ReadError>& reply);
// Stages after which the conversation with that helper is over.
[[nodiscard]] bool ends_conversation(const LayoutResult& result);

[[nodiscard]] std::string_view stage_name(FailureStage stage);
[[nodiscard]] std::string_view edge_name(TaskbarEdge edge);

enum class LineError : std::uint8_t { end_of_stream, unterminated, too_long, read_failed, timed_out };

// Reads one record line at a time from a byte stream, never holding more
// than one record's bound of bytes and never reading past that bound.
class RecordLineReader {
 public:
  // Fills the span and answers the count read, 0 at the end of the stream;
  // kSourceTimedOut when nothing came within the source's own time.
  static constexpr int kSourceTimedOut = -1;
  using Source = std::function<std::expected<std::size_t, int>(std::span<char>)>;
  explicit RecordLineReader(Source source) : source_(std::move(source)) {}

  // The next line with its line feed.
  [[nodiscard]] std::expected<std::string, LineError> next();

 private:
  Source source_;
  std::string pending_;
};

}  // namespace quillmere::platform::windows::taskbar

namespace quillmere::base::json {

template <>
struct Record<platform::windows::taskbar::Bounds> {
  using T = platform::windows::taskbar::Bounds;
  static constexpr std::string_view name = "Bounds";
  static constexpr auto fields = field_list(field("left", &T::left), field("top", &T::top), field("right", &T::right),
                                            field("bottom", &T::bottom));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Enum<platform::windows::taskbar::TaskbarEdge> {
  static constexpr std::string_view name = "TaskbarEdge";
  static constexpr std::array<std::string_view, 2> names{"Left", "Right"};
};
template <>
struct Enum<platform::windows::taskbar::FailureStage> {
  static constexpr std::string_view name = "FailureStage";
  static constexpr std::array<std::string_view, 9> names{"Spawn", "Channel",  "Protocol", "Host",      "Geometry",
                                                         "Space", "Position", "Xaml",     "SharedHost"};
};
template <>
struct Record<platform::windows::taskbar::Failure> {
  using T = platform::windows::taskbar::Failure;
  static constexpr std::string_view name = "Failure";
  static constexpr auto fields = field_list(field("stage", &T::stage), field("code", &T::code));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Union<platform::windows::taskbar::LayoutResult> {
  static constexpr std::string_view name = "LayoutResult";
  static constexpr std::string_view tag = "";
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};
template <>
struct Record<platform::windows::taskbar::Request> {
  using T = platform::windows::taskbar::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = field_list(
      field("version", &T::version), field("shell", &T::shell),   field("parent", &T::parent), field("host", &T::host),
      field("width", &T::width),     field("height", &T::height), field("gap", &T::gap),       field("edge", &T::edge));
};
template <>
struct Record<platform::windows::taskbar::Reply> {
  using T = platform::windows::taskbar::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = field_list(field("version", &T::version), field("result", &T::result));
};

}  // namespace quillmere::base::json
