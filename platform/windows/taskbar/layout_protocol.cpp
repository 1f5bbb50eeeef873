#include "platform/windows/taskbar/layout_protocol.h"

#include <algorithm>

#include "base/json/codec.h"

namespace quillmere::platform::windows::taskbar {

namespace {

template <class T>
std::expected<std::string, std::string> line_of(const T& record) {
  auto text = base::json::write_json(record);
  if (!text) return std::unexpected(text.error().message);
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> request_line(const Request& request) { return line_of(request); }
std::expected<std::string, std::string> reply_line(const Reply& reply) { return line_of(reply); }

std::expected<Request, base::json::ReadError> read_request(std::string_view line) {
  return base::json::read_json<Request>(line);
}
std::expected<Reply, base::json::ReadError> read_reply(std::string_view line) {
  return base::json::read_json<Reply>(line);
}

LayoutResult exchange_outcome(const std::expected<Reply, base::json::ReadError>& reply) {
  if (!reply) return failure(FailureStage::channel);
  if (reply->version != kLayoutProtocolVersion) return failure(FailureStage::protocol);
  return reply->result;
}

bool ends_conversation(const LayoutResult& result) {
  const auto* failed = std::get_if<Failure>(&result);
  return failed != nullptr && (failed->stage == FailureStage::channel || failed->stage == FailureStage::protocol);
}

std::string_view stage_name(FailureStage stage) { return base::json::enum_name(stage); }
std::string_view edge_name(TaskbarEdge edge) { return base::json::enum_name(edge); }

std::expected<std::string, LineError> RecordLineReader::next() {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    if (pending_.size() >= kMaxRecordBytes) return std::unexpected(LineError::too_long);
    // Never ask for more than the rest of one record's bound.
    char chunk[kMaxRecordBytes];
    const auto read = source_(std::span<char>(chunk, kMaxRecordBytes - pending_.size()));
    if (!read) return std::unexpected(read.error() == kSourceTimedOut ? LineError::timed_out : LineError::read_failed);
    if (*read == 0) return std::unexpected(pending_.empty() ? LineError::end_of_stream : LineError::unterminated);
    pending_.append(chunk, *read);
  }
}

}  // namespace quillmere::platform::windows::taskbar
