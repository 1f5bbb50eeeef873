#include "bench/support/bench_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillmere::bench_support {

namespace {

namespace fs = std::filesystem;

// The benchmarks' own folder, made for this user alone. One that already stands there is used
// only when it is a real folder of this user's that nobody else may write to.
fs::path owned_folder() {
  const char* configured = std::getenv("QUILLMERE_BENCH_DIR");
  const fs::path base = configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::path("/tmp");
  fs::create_directories(base);
  const fs::path owned = base / "quillmere-bench";
  if (::mkdir(owned.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + owned.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::lstat(owned.c_str(), &status) != 0) {
    throw std::runtime_error("cannot inspect " + owned.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(owned.string() + " is not a private folder of this user's");
  }
  return owned;
}

}  // namespace

BenchFolder::BenchFolder(std::string_view name) {
  std::string pattern = (owned_folder() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder like " + pattern + ": " + std::strerror(errno));
  }
  path_ = fs::canonical(pattern);
}

BenchFolder::~BenchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path BenchFolder::folder(std::string_view relative) const {
  const fs::path made = path_ / relative;
  fs::create_directories(made);
  return made;
}

std::string numbered_name(std::string_view prefix, std::int64_t number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

}  // namespace quillmere::bench_support
