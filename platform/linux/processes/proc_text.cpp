#include "platform/linux/processes/proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Plain reads: a process can end while its /proc files are read, and the read then fails
// (ESRCH); that is an ordinary "gone", never an exception.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  return read_file_start(path, std::string::npos);
}

std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = text.size() >= limit ? 0 : ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
  }
}

}  // namespace quillmere::platform::linux::processes
