#include "core/cleanup/toolchains/rust_toolchains.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/cleanup/rust_toolchain_pins.h"
#include "core/shared/known_folders/known_folders.h"
#include "platform/error/bounded_text.h"

namespace quillmere::core::cleanup::toolchains {

namespace fs = std::filesystem;
namespace log = base::log;
namespace command = platform::command;
using base::numeric::saturating_add;
using cleaners::kRustToolchainsLogTarget;
using namespace std::chrono_literals;
using Failure = RustToolchainDiscoveryFailure;

namespace {

constexpr std::uint64_t kRustupStdoutLimit = 2'097'152;
constexpr std::uint64_t kRustupStderrLimit = 262'144;

// Where the user keeps rustup's state and which toolchain the user's environment selects. Without
// them rustup reads another home: it lists no toolchain, or marks another one as active.
const std::vector<std::string>& rustup_environment_variables() {
  static const std::vector<std::string> names{"RUSTUP_HOME", "CARGO_HOME", "RUSTUP_TOOLCHAIN"};
  return names;
}

struct RustupStep {
  std::string_view id;
  std::vector<std::string> arguments;
  std::chrono::seconds timeout;
};

// Standard output of a run that exited with 0, as UTF-8 text.
std::expected<std::string, Failure> run_rustup_step(const RustupStep& step, const ControlledExecutable& rustup,
                                                    const RustCancellation& cancelled,
                                                    const platform::host::Clock& clock) {
  command::ControlledCommandRequest request{.options = {.stdout_limit = kRustupStdoutLimit,
                     .stderr_limit = kRustupStderrLimit,
                     .timeout = step.timeout,
                     .clock = clock}};
  request.command_id = std::string(step.id);
  request.executable = rustup;
  request.arguments = step.arguments;
  request.environment = command::EnvironmentPolicy::Isolated;
  request.kept_variables = rustup_environment_variables();
  request.cancellation = cancelled;
  auto output = command::run_controlled_command(request);
  if (!output) {
    return std::unexpected(output.error() == command::ControlledCommandErrorKind::Cancelled ? Failure::cancelled
                                                                                            : Failure::commandFailed);
  }
  if (output->exit_code != 0) return std::unexpected(Failure::commandFailed);
  if (!base::text::is_valid_utf8(output->stdout_bytes)) return std::unexpected(Failure::invalidOutput);
  return std::move(output->stdout_bytes);
}

const RustupStep& rustup_list_step() {
  static const RustupStep step{"rustup.toolchain-list", {"toolchain", "list", "-v"}, 30s};
  return step;
}

// Length of the Unicode white-space character at `pos`, 0 when there is none.
std::size_t rust_space_length(std::string_view text, std::size_t pos) {
  std::uint32_t code = 0;
  const auto length = base::text::decode_utf8_at(text, pos, code);
  if (length == 0) return 0;
  const bool space = (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
                     (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
                     code == 0x205F || code == 0x3000;
  return space ? length : 0;
}

std::size_t rust_first_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (rust_space_length(text, pos) > 0) return pos;
    const auto length = base::text::utf8_sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return std::string_view::npos;
}

std::string_view rust_trim(std::string_view text) {
  while (!text.empty()) {
    const auto length = rust_space_length(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  // From the end: step back over whole characters.
  for (;;) {
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) break;
    --start;
    const auto length = rust_space_length(text, start);
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

std::vector<std::string_view> rust_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = rust_trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A channel, version or date with an optional target ("stable", "1.75.0-x86_64-unknown-linux-gnu",
// "nightly-2024-05-01") or the name of a linked toolchain: letters, digits, '.', '_', '+' and '-'.
// Sentences ("error: ...", "no installed toolchains") never pass as one name.
bool is_rust_toolchain_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

CleanupRuleScanResult rust_toolchains_entry(ScanItemStatus status, bool available) {
  CleanupRuleScanResult entry;
  entry.rule_id = std::string(kRustToolchainsCleanerId);
  entry.category = CleanupCategory::development;
  entry.group = CleanupRuleGroup::development;
  entry.risk = CleanupRisk::recoverable;
  entry.status = status;
  entry.available = available;
  return entry;
}

CleanupActionResult rust_toolchains_result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                                           std::uint64_t failed = 0) {
  CleanupActionResult result;
  result.rule_id = std::string(kRustToolchainsCleanerId);
  result.action_kind = CleanupActionKind::command;
  result.status = status;
  result.reason_code = reason;
  result.failed_item_count = failed;
  return result;
}

class RustToolchainsCleaner final : public SpecialCleaner {
 public:
  RustToolchainsCleaner(RustupLocator locator, ProjectRootsLoader indexed_roots, platform::host::Clock clock)
      : locator_(std::move(locator)), indexed_roots_(std::move(indexed_roots)), clock_(std::move(clock)) {}

  std::string id() const override { return std::string(kRustToolchainsCleanerId); }
  CleanupActionKind action_kind() const override { return CleanupActionKind::command; }
  CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    return preview_rust_toolchains(locator_, indexed_roots_, context, clock_);
  }
  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    return uninstall_rust_toolchains(locator_, indexed_roots_, context, clock_);
  }

 private:
  RustupLocator locator_;
  ProjectRootsLoader indexed_roots_;
  platform::host::Clock clock_;
};

}  // namespace

std::string_view rust_toolchain_failure_name(Failure failure) noexcept {
  switch (failure) {
    case Failure::cancelled:
      return "cancelled";
    case Failure::commandFailed:
      return "commandFailed";
    case Failure::invalidOutput:
      return "invalidOutput";
    case Failure::projectContextUnavailable:
      return "projectContextUnavailable";
  }
  return "invalidOutput";
}

std::expected<std::vector<RustToolchainEntry>, Failure> parse_rust_toolchain_list(std::string_view output) {
  std::vector<RustToolchainEntry> entries;
  const auto lines = rust_lines(output);
  // rustup's own words for an empty home; any other sentence is no listing.
  if (lines.size() == 1 && lines[0] == "no installed toolchains") return entries;
  for (const auto line : lines) {
    const auto space = rust_first_space(line);
    if (space == std::string_view::npos) return std::unexpected(Failure::invalidOutput);
    RustToolchainEntry entry;
    entry.name = std::string(line.substr(0, space));
    if (!is_rust_toolchain_name(entry.name)) return std::unexpected(Failure::invalidOutput);
    auto rest = rust_trim(line.substr(space));
    if (rest.starts_with('(')) {
      const auto close = rest.find(')');
      if (close == std::string_view::npos) return std::unexpected(Failure::invalidOutput);
      auto flags = rest.substr(1, close - 1);
      while (true) {
        const auto comma = flags.find(',');
        const auto piece = rust_trim(flags.substr(0, comma));
        if (piece == "default") entry.is_default = true;
        if (piece == "active") entry.is_active = true;
        if (comma == std::string_view::npos) break;
        flags = flags.substr(comma + 1);
      }
      rest = rust_trim(rest.substr(close + 1));
    }
    // A toolchain lives in a folder rustup names in full; "no installed toolchains" or an error
    // sentence has words there instead.
    if (!rest.starts_with('/')) return std::unexpected(Failure::invalidOutput);
    entry.path = std::string(rest);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<std::string>, Failure> parse_rust_override_list(std::string_view output) {
  std::vector<std::string> names;
  for (auto line : rust_lines(output)) {
    if (line.find("no overrides") != std::string_view::npos) continue;
    // The last word: back over the final run of non-space characters.
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      const auto space = rust_space_length(line, pos);
      if (space > 0) {
        pos += space;
        start = pos;
        continue;
      }
      const auto length = base::text::utf8_sequence_length(line, pos);
      pos += length == 0 ? 1 : length;
    }
    // "folder name": a line of one word, or one that ends in no toolchain name, is no override.
    if (start == 0 || !is_rust_toolchain_name(line.substr(start))) return std::unexpected(Failure::invalidOutput);
    names.emplace_back(line.substr(start));
  }
  return names;
}

bool rust_toolchain_is_protected(std::string_view name, const std::set<std::string>& protected_names) {
  return std::ranges::any_of(protected_names, [&](const std::string& text) {
    return name == text || (name.size() > text.size() && name.starts_with(text) && name[text.size()] == '-');
  });
}

std::expected<std::vector<RustToolchainEntry>, Failure> list_rust_toolchains(const ControlledExecutable& rustup,
                                                                             const RustCancellation& cancelled,
                                                                             const platform::host::Clock& clock) {
  auto output = run_rustup_step(rustup_list_step(), rustup, cancelled, clock);
  if (!output) return std::unexpected(output.error());
  return parse_rust_toolchain_list(*output);
}

std::expected<std::vector<RustToolchainCandidate>, Failure> discover_rust_toolchain_candidates(
    const RustToolchainDiscovery& discovery) {
  auto entries = list_rust_toolchains(discovery.rustup, discovery.cancelled, discovery.clock);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> protected_names;
  for (const auto& entry : *entries) {
    if (entry.is_default || entry.is_active) protected_names.insert(entry.name);
  }
  static const RustupStep override_step{"rustup.override-list", {"override", "list"}, 30s};
  auto overrides_text = run_rustup_step(override_step, discovery.rustup, discovery.cancelled, discovery.clock);
  if (!overrides_text) return std::unexpected(overrides_text.error());
  auto overrides = parse_rust_override_list(*overrides_text);
  if (!overrides) return std::unexpected(overrides.error());
  protected_names.insert(overrides->begin(), overrides->end());

  std::vector<fs::path> indexed;
  if (discovery.indexed_roots) {
    auto loaded = discovery.indexed_roots();
    if (!loaded) {
      log::warn(kRustToolchainsLogTarget, "rust_toolchain_project_index_load_failed",
                {{"error", platform::error::bounded_error_text(std::string_view(loaded.error()))}});
      return std::unexpected(Failure::projectContextUnavailable);
    }
    indexed = std::move(*loaded);
  }
  auto pins = cleaners::resolve_rust_toolchain_pins(indexed, discovery.project_roots, discovery.clock);
  if (!pins) return std::unexpected(Failure::projectContextUnavailable);
  protected_names.insert(pins->begin(), pins->end());

  std::vector<RustToolchainCandidate> candidates;
  for (auto& entry : *entries) {
    if (discovery.cancelled && discovery.cancelled()) return std::unexpected(Failure::cancelled);
    if (rust_toolchain_is_protected(entry.name, protected_names)) continue;
    if (discovery.measuring) discovery.measuring(entry.path);
    const fs::path path(entry.path);
    const auto measured = measure_cleanup_directory_tree(path, {}, {});
    if (discovery.measured) discovery.measured(entry.path, measured.file_count, measured.bytes);
    candidates.push_back({std::move(entry), measured.bytes, measured.file_count, measured.skipped_count == 0});
  }
  std::ranges::sort(candidates, [](const RustToolchainCandidate& a, const RustToolchainCandidate& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.entry.name < b.entry.name;
  });
  return candidates;
}

CleanupRuleScanResult preview_rust_toolchains(const RustupLocator& locator, const ProjectRootsLoader& indexed_roots,
                                              const CleanerPreviewContext& context,
                                              const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto rustup = locator ? locator() : std::nullopt;
  if (!rustup) {
    // Only an inventory that knows every tool can say rustup is absent.
    const auto* inventory = context.inventory;
    const bool absent = inventory != nullptr && inventory->captured() && inventory->tools_complete();
    auto entry = absent ? rust_toolchains_entry(ScanItemStatus::not_applicable, false)
                        : rust_toolchains_entry(ScanItemStatus::limited, true);
    entry.scan_elapsed_ms = clock.elapsed_ms(start);
    return entry;
  }
  RustToolchainDiscovery discovery{*rustup, clock, context.project_roots, indexed_roots, context.cancelled, {}, {}};
  if (context.count_scanned) {
    discovery.measured = [&](std::string_view path, std::uint64_t files, std::uint64_t bytes) {
      context.count_scanned(path, files, bytes);
    };
  }
  auto candidates = discover_rust_toolchain_candidates(discovery);
  if (!candidates) {
    log::warn(kRustToolchainsLogTarget, "rust_toolchains_preview_limited",
              {{"reason", rust_toolchain_failure_name(candidates.error())}});
    auto entry = rust_toolchains_entry(ScanItemStatus::limited, true);
    entry.scan_elapsed_ms = clock.elapsed_ms(start);
    return entry;
  }
  auto entry = rust_toolchains_entry(ScanItemStatus::clean, true);
  bool any_complete = false;
  for (const auto& candidate : *candidates) {
    entry.bytes = saturating_add(entry.bytes, candidate.bytes);
    entry.file_count = saturating_add(entry.file_count, candidate.file_count);
    any_complete = any_complete || candidate.measurement_complete;
    if (entry.sources.size() < kRustToolchainSourceLimit) {
      entry.sources.push_back({candidate.entry.path, candidate.bytes, candidate.file_count, std::nullopt,
                               candidate.measurement_complete
                                   ? std::nullopt
                                   : std::optional(CleanupSourceBlockReason::incomplete_measurement)});
    }
  }
  entry.source_count = candidates->size();
  entry.sources_truncated = candidates->size() > kRustToolchainSourceLimit;
  entry.selectable = any_complete;
  if (!candidates->empty()) entry.status = any_complete ? ScanItemStatus::found : ScanItemStatus::review_only;
  entry.scan_elapsed_ms = clock.elapsed_ms(start);
  return entry;
}

CleanupActionResult uninstall_rust_toolchains(const RustupLocator& locator, const ProjectRootsLoader& indexed_roots,
                                              const CleanerExecutionContext& context,
                                              const platform::host::Clock& clock) {
  const auto rustup = locator ? locator() : std::nullopt;
  if (!rustup) {
    return rust_toolchains_result(CleanupActionStatus::failed, CleanupReasonCode::requiredToolUnavailable, 1);
  }
  const RustToolchainDiscovery discovery{*rustup, clock, context.project_roots, indexed_roots, context.cancelled, {}, {}};
  auto candidates = discover_rust_toolchain_candidates(discovery);
  if (!candidates) {
    if (candidates.error() == Failure::cancelled) {
      return rust_toolchains_result(CleanupActionStatus::blocked, CleanupReasonCode::cancelled);
    }
    return rust_toolchains_result(CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, 1);
  }
  if (context.selection != nullptr) {
    std::vector<std::string> paths;
    for (const auto& candidate : *candidates) paths.push_back(candidate.entry.path);
    if (!ensure_selected_sources_available(*context.selection, paths)) {
      return rust_toolchains_result(CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, 1);
    }
  }
  std::vector<const RustToolchainCandidate*> kept;
  std::uint64_t expected = 0;
  for (const auto& candidate : *candidates) {
    if (!candidate.measurement_complete) continue;
    if (context.selection != nullptr && !cleanup_source_selected(*context.selection, candidate.entry.path)) continue;
    kept.push_back(&candidate);
    expected = saturating_add(expected, candidate.bytes);
  }
  if (context.dry_run) {
    auto result = rust_toolchains_result(CleanupActionStatus::previewed, std::nullopt);
    result.bytes_expected = expected;
    result.affected_item_count = kept.size();
    return result;
  }

  std::uint64_t failed = 0;
  bool stopped = false;
  std::vector<const RustToolchainCandidate*> reported_removed;
  for (const auto* candidate : kept) {
    if (context.cancelled && context.cancelled()) {
      stopped = true;
      break;
    }
    // The name comes from rustup's own listing: after "--", one that begins with "-" is still a name.
    const RustupStep uninstall{
        "rustup.toolchain-uninstall", {"toolchain", "uninstall", "--", candidate->entry.name}, 300s};
    auto removed = run_rustup_step(uninstall, *rustup, context.cancelled, clock);
    if (!removed && removed.error() == Failure::cancelled) {
      stopped = true;
      break;
    }
    // Output is not examined: the listing below decides.
    if (!removed && removed.error() != Failure::invalidOutput) {
      failed = saturating_add(failed, std::uint64_t{1});
    } else {
      reported_removed.push_back(candidate);
    }
  }
  std::uint64_t affected = 0;
  std::uint64_t released = 0;
  // Not cancellable: what happened must be known even after a cancellation.
  const auto listed = list_rust_toolchains(*rustup, {}, clock);
  for (const auto* candidate : reported_removed) {
    const bool still_listed = !listed || std::ranges::any_of(*listed, [&](const RustToolchainEntry& e) {
      return e.name == candidate->entry.name;
    });
    if (still_listed) {
      failed = saturating_add(failed, std::uint64_t{1});
      continue;
    }
    affected = saturating_add(affected, std::uint64_t{1});
    released = saturating_add(released, candidate->bytes);
    if (context.report_item) context.report_item(candidate->entry.path, 1, candidate->bytes);
  }
  log::info(kRustToolchainsLogTarget, "rust_toolchains_uninstall_finished",
            {{"expected_bytes", expected},
             {"released_bytes", released},
             {"affected_toolchains", affected},
             {"failed_toolchains", failed},
             {"cancelled", stopped}});
  auto result = rust_toolchains_result(CleanupActionStatus::completed, std::nullopt, failed);
  result.bytes_expected = expected;
  result.released_bytes = released;
  result.affected_item_count = affected;
  if (stopped) {
    result.status = affected == 0 ? CleanupActionStatus::blocked : CleanupActionStatus::partial;
    result.reason_code = CleanupReasonCode::cancelled;
  } else if (failed > 0) {
    result.status = affected == 0 ? CleanupActionStatus::failed : CleanupActionStatus::partial;
    result.reason_code = CleanupReasonCode::itemsSkipped;
  }
  return result;
}

std::shared_ptr<const SpecialCleaner> make_rust_toolchains_cleaner(RustupLocator locator,
                                                                   ProjectRootsLoader indexed_roots,
                                                                   const platform::host::Clock& clock) {
  return std::make_shared<RustToolchainsCleaner>(std::move(locator), std::move(indexed_roots), clock);
}

RustupLocator host_rustup_locator() {
  return []() -> std::optional<ControlledExecutable> {
    if (auto found = command::find_system_executable("rustup")) return found;
    // rustup's own installer puts it in the user's cargo folder, which is on no system path.
    std::optional<fs::path> cargo;
    if (const char* value = std::getenv("CARGO_HOME"); value != nullptr && fs::path(value).is_absolute()) {
      cargo = fs::path(value);
    } else if (auto known = shared::known_folders::known_user_directories()) {
      cargo = known->user_profile / ".cargo";
    }
    if (!cargo) return std::nullopt;
    auto identified = command::identify_controlled_executable(*cargo / "bin" / "rustup");
    if (!identified) return std::nullopt;
    return std::move(*identified);
  };
}

void register_rust_toolchains_cleaner(SpecialCleanerRegistry& registry,
                                      std::shared_ptr<project_roots::ProjectRootIndex> index,
                                      const platform::host::Clock& clock) {
  // Toolchains pinned by any indexed project count as well as those of the request's roots.
  ProjectRootsLoader indexed = [index = std::move(index)]() -> std::expected<std::vector<fs::path>, std::string> {
    auto entries = project_roots::load_project_root_index(*index);
    if (!entries) return std::unexpected(std::move(entries.error().message));
    std::vector<fs::path> roots;
    roots.reserve(entries->size());
    for (auto& entry : *entries) roots.push_back(std::move(entry.path));
    return roots;
  };
  registry.add(make_rust_toolchains_cleaner(host_rustup_locator(), std::move(indexed), clock));
}

}  // namespace quillmere::core::cleanup::toolchains
