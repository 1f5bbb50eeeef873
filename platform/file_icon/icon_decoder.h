#pragma once

// The icon decoder: a program that reads a JSON list of image files on its standard input and
// writes a JSON list of Base64 PNGs on its standard output. Images are decoded in its process,
// never in the program's own, so that a malformed or hostile file can take down only the decoder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.h"
#include "platform/command/controlled_command.h"

namespace quillmere::platform::file_icon {

// One element of the decoder's request and of its answer.
struct IconDecodeRequest {
  std::string source;
  std::optional<std::string> background;
};
struct IconDecodeResult {
  std::string source;
  std::string data;
};

// How the decoder is started: a checked program file (never found through a search path), its
// arguments, and the bounds of one run.
struct IconDecoder {
  command::ControlledExecutable executable{};
  std::vector<std::string> arguments{};
  std::chrono::milliseconds timeout{30'000};
  std::uint64_t output_limit = 96ull << 20;
  // The clock a run's time-out is measured on: the program's.
  host::Clock clock;
};

// The decoder installed beside this program ("quillmere-icon-decoder"), checked, its runs timed on
// `clock`; none when absent.
[[nodiscard]] std::optional<IconDecoder> installed_icon_decoder(const host::Clock& clock);

// Runs the decoder once on `request`: the PNG bytes it drew that are `acceptable`, by source text; none
// when the run failed as a whole (it did not start, ended by its bounds or its exit code, or answered nonsense),
// which `quiet` keeps out of the log.
[[nodiscard]] std::optional<std::unordered_map<std::string, std::string>> run_icon_decoder(
    const IconDecoder& decoder, const std::vector<IconDecodeRequest>& request,
    const std::function<bool(std::string_view)>& acceptable, bool quiet = false);

}  // namespace quillmere::platform::file_icon

namespace quillmere::base::json {

template <>
struct Record<platform::file_icon::IconDecodeRequest> {
  using T = platform::file_icon::IconDecodeRequest;
  static constexpr std::string_view name = "IconDecodeRequest";
  static constexpr auto fields = field_list(field("source", &T::source), field("background", &T::background));
};

template <>
struct Record<platform::file_icon::IconDecodeResult> {
  using T = platform::file_icon::IconDecodeResult;
  static constexpr std::string_view name = "IconDecodeResult";
  static constexpr auto fields = field_list(field("source", &T::source), field("data", &T::data));
  // A decoder may say more about an icon than the batch reads.
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

}  // namespace quillmere::base::json
