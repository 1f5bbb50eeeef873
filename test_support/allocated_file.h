#pragma once

#include <cstdint>
#include <filesystem>

namespace quillmere::test_support {

// Creates (or truncates) `path`, reserves `allocated` bytes of real blocks without writing them
// and sets its length to `logical`: files whose size on disk and length differ. Creates the
// parent folders. False when any step fails.
[[nodiscard]] bool write_allocated_file(const std::filesystem::path& path, std::uint64_t logical,
                                        std::uint64_t allocated);

}  // namespace quillmere::test_support
