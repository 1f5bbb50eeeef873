#include "platform/linux/processes/proc_text.h"

#include <fstream>
#include <iterator>

namespace quillmere::platform::linux::processes {

std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto begin = text.find_first_not_of(separators);
    if (begin == std::string_view::npos) break;
    text = text.substr(begin);
    const auto end = text.find_first_of(separators);
    fields.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  return fields;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  return text;
}

}  // namespace quillmere::platform::linux::processes
