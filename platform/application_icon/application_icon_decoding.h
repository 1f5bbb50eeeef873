#pragma once

// Icons of installed applications, in batches: each source is resolved to one icon file, answered
// from the application icon cache where it can be, and everything else is rendered by one run of
// an icon decoder that reads a JSON list of files on its standard input and writes a JSON list of
// Base64 PNGs on its standard output. The batch never fails as a whole.
//
// Sources are paths the caller resolved itself (from its own catalogue or process list), never
// text taken from a page as it stands.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "platform/file_icon/icon_decoder.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::application_icon {

struct ApplicationIconData {
  std::string path;
  std::string data_url;
};

struct ApplicationIconBatch {
  std::vector<ApplicationIconData> icons;
  std::uint64_t cache_hits = 0;
  std::uint64_t decoded = 0;
};

using ApplicationIconDecoder = file_icon::IconDecoder;
using file_icon::IconDecodeRequest;
using file_icon::IconDecodeResult;

// The decoder installed beside this program ("quillmere-icon-decoder"), checked; none when absent.
[[nodiscard]] std::optional<ApplicationIconDecoder> installed_application_icon_decoder(const host::Clock& clock);

// The script that does the decoder's work where the desktop's icons come from the shell: it
// reads and writes exactly the decoder's JSON forms.
[[nodiscard]] std::string_view application_icon_decoding_script();

[[nodiscard]] ApplicationIconData application_icon_data_url(std::string_view source, std::string_view png);

// At most 32 sources are meant per batch; the function itself does not cut the list. Windows paths
// among the sources are found through the drive map of the machine `windows`.
[[nodiscard]] ApplicationIconBatch decode_application_icons(const windows::api::WindowsApi& windows,
                                                            const std::vector<std::string>& sources,
                                                            const std::optional<std::filesystem::path>& cache_folder,
                                                            const std::optional<ApplicationIconDecoder>& decoder,
                                                            const host::Clock& clock);

}  // namespace quillmere::platform::application_icon

namespace quillmere::base::json {

template <>
struct Record<platform::application_icon::ApplicationIconData> {
  using T = platform::application_icon::ApplicationIconData;
  static constexpr std::string_view name = "ApplicationIconData";
  static constexpr auto fields = field_list(field("path", &T::path), field("dataUrl", &T::data_url));
};

}  // namespace quillmere::base::json
