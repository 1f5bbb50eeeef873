// libFuzzer target for the elevation line reader and message readers: the input
// is a byte stream arriving in chunks; every line read is parsed as a request
// and as a response, and whatever reads must write and read back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/elevation/protocol.h"

namespace {

using namespace quillmere::platform::elevation;

class ChunkedStream final : public LineTransport {
 public:
  ChunkedStream(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  bool send_some(std::string_view bytes, std::size_t& sent, std::uint32_t&) override {
    sent = bytes.size();
    return true;
  }
  bool receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t&) override {
    received = std::min({chunk_, buffer.size(), bytes_.size()});
    std::memcpy(buffer.data(), bytes_.data(), received);
    bytes_.remove_prefix(received);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

template <class T, class Parse>
void check_round_trip(std::string_view line, Parse parse) {
  T first;
  IoFailure failure;
  if (!parse(line, first, failure)) return;
  std::string text;
  std::string error;
  // Everything read came from JSON strings, so it is valid Unicode and fits again.
  if (!write_message_text(first, text, error)) __builtin_trap();
  T second;
  if (!parse(text + "\n", second, failure)) __builtin_trap();
  if (!(second == first)) __builtin_trap();
  std::string again;
  if (!write_message_text(second, again, error) || again != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 97;
  ChunkedStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  LineReader reader(stream);
  std::string line;
  IoFailure failure;
  while (reader.read_line(line, failure)) {
    if (line.empty() || line.back() != '\n' || line.size() > kMaxLineBytes) __builtin_trap();
    check_round_trip<ElevationRequest>(line, parse_request_line);
    check_round_trip<ElevationResponse>(line, parse_response_line);
  }
  return 0;
}
