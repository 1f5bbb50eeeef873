#pragma once

// Whether a compiled matcher selects one entry below a rule root. Runs for
// every entry a cleanup walk visits, on many threads: it keeps no state and
// allocates nothing in the usual case (a path spelled as its root was).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/cleanup/rules/compiled_rule.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::rules {

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

struct EntryMetadata {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t size = 0;
  // When the entry last arrived or changed: the newest of the times that say so (its last write,
  // and the moment its status last changed or it was created). A file unpacked from an archive
  // keeps the archive's write time, yet arrived just now. Ages are counted from this time.
  platform::host::WallTime last_change{};
  // The last changes of the folders the entry lies in, outermost first and ending with its own
  // folder, as far up as the walk that met it knows them (at least up to the rule's root). A
  // folder moved in brings old files with it: only the folder's own status change tells when
  // they arrived. An age counts from the newest change of the entry and of every folder between
  // it and the rule's root (the root itself excluded).
  std::span<const platform::host::WallTime> folder_changes{};
};

// `now` is the moment ages are counted to: the caller's clock, read once per walk.
[[nodiscard]] bool evaluate_cleanup_matcher(PathDialect dialect, std::string_view root, std::string_view entry,
                                            const EntryMetadata& metadata, const CompiledMatcher& matcher,
                                            platform::host::WallTime now);

// The deepest level below a rule root its matcher can still select, if any.
[[nodiscard]] std::optional<std::uint64_t> matcher_max_depth_limit(const CompiledMatcher& matcher);

// Unicode scalar values, "*" and "?" only, A-Z folded; exposed for its tests.
[[nodiscard]] bool name_glob_matches(std::string_view pattern, std::string_view name);

}  // namespace quillmere::core::cleanup::rules
