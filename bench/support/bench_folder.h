#pragma once

// A private folder for one benchmark run: coordinator runtime folders, fixture homes, generated
// trees and journals all go below it, and it is removed with everything in it when the run ends.
//
// Runs are made below a folder the benchmarks own, "quillmere-bench" in $QUILLMERE_BENCH_DIR
// (default /tmp), never below the process's temporary folder: a benchmark may point TMPDIR into
// the fixture it measures, and a fixed or pid-derived name in a shared folder can be taken over
// by whoever makes it first.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::bench_support {

class BenchFolder {
 public:
  // The folder's name starts with `name`; throws when the owned folder is not a folder of this
  // user's or no run folder could be made.
  explicit BenchFolder(std::string_view name);
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder();

  // Canonical: the code under measurement refuses paths that pass through links.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // `relative` below the run folder, made with its parents.
  [[nodiscard]] std::filesystem::path folder(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// `prefix` followed by `number` ("d12"), a fixture's numbered name. Appended, not written
// `"d" + std::to_string(n)`: for that insertion at the start of a string GCC 12 at -O3 warns
// (-Wrestrict) that the copy of a one-character text may overlap, which it never does.
[[nodiscard]] std::string numbered_name(std::string_view prefix, std::int64_t number);

}  // namespace quillmere::bench_support
