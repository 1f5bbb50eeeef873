#include "core/cleanup/execution_request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/numeric/saturating.h"
#include "core/shared/paths/host_path.h"

namespace quillmere::core::cleanup {

namespace {

std::unexpected<shared::error::CoreError> invalid_selection(std::string text) {
  return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(text)));
}

}  // namespace

std::string cleanup_source_key(std::string_view path) {
  return shared::paths::platform_normalize_path(std::filesystem::path(path));
}

std::expected<ValidatedSourceSelections, shared::error::CoreError> validate_cleanup_source_selections(
    std::span<const std::string> rule_ids, std::span<const CleanupSourceSelection> selections) {
  if (selections.size() > kMaximumSourceSelections) {
    return invalid_selection("the cleanup request contains too many source selections");
  }
  const std::set<std::string_view> requested(rule_ids.begin(), rule_ids.end());
  ValidatedSourceSelections validated;
  std::uint64_t total = 0;
  for (const auto& selection : selections) {
    if (!requested.contains(selection.rule_id)) {
      return invalid_selection("a cleanup source selection references an unselected rule");
    }
    if (selection.paths.empty()) {
      return invalid_selection("a cleanup source selection must contain at least one path");
    }
    total = base::numeric::saturating_add(total, static_cast<std::uint64_t>(selection.paths.size()));
    if (total > kMaximumSourceSelectionPaths) {
      return invalid_selection("the cleanup request contains too many source paths");
    }
    std::set<std::string> keys;
    for (const auto& path : selection.paths) {
      if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return invalid_selection("cleanup source paths must be unique absolute paths");
      }
      keys.insert(cleanup_source_key(path));
    }
    if (keys.size() != selection.paths.size()) {
      return invalid_selection("cleanup source paths must be unique absolute paths");
    }
    ValidatedSourceSelection entry{std::vector<std::string>(keys.begin(), keys.end()), selection.mode};
    if (!validated.emplace(selection.rule_id, std::move(entry)).second) {
      return invalid_selection("the cleanup request contains duplicate source selections");
    }
  }
  return validated;
}

const ValidatedSourceSelection* cleanup_source_selection_for_rule(const ValidatedSourceSelections& selections,
                                                                  std::string_view rule_id) {
  auto it = selections.find(rule_id);
  return it == selections.end() ? nullptr : &it->second;
}

bool cleanup_source_selected(const ValidatedSourceSelection& selection, std::string_view path) {
  const bool listed = std::ranges::binary_search(selection.keys, cleanup_source_key(path));
  return selection.mode == CleanupSourceSelectionMode::include ? listed : !listed;
}

std::expected<void, shared::error::CoreError> ensure_selected_sources_available(
    const ValidatedSourceSelection& selection, std::span<const std::string> current_sources) {
  std::set<std::string> current;
  for (const auto& source : current_sources) current.insert(cleanup_source_key(source));
  for (const auto& key : selection.keys) {
    if (!current.contains(key)) {
      // Not what the run finds there now (gone since the scan, or never found by it): scan again.
      auto refused = invalid_selection("a selected cleanup source is no longer available");
      refused.error().reason = shared::error::CoreErrorReason::ItemChanged;
      return refused;
    }
  }
  return {};
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

void feed_framed(EVP_MD_CTX* context, std::string_view text) {
  std::array<unsigned char, 8> length{};
  auto n = static_cast<std::uint64_t>(text.size());
  for (auto& byte : length) {
    byte = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  EVP_DigestUpdate(context, length.data(), length.size());
  EVP_DigestUpdate(context, text.data(), text.size());
}

std::vector<std::string> sorted_copy(std::span<const std::string> texts) {
  std::vector<std::string> out(texts.begin(), texts.end());
  std::ranges::sort(out);
  return out;
}

}  // namespace

std::string compute_cleanup_plan_hash(std::string_view plan_id, std::span<const std::string> rule_ids,
                                      std::span<const std::string> project_roots,
                                      std::span<const CleanupSourceSelection> selections, bool dry_run) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  feed_framed(context.get(), plan_id);
  feed_framed(context.get(), dry_run ? "dry-run" : "apply");
  for (const auto& id : sorted_copy(rule_ids)) feed_framed(context.get(), id);
  for (const auto& root : sorted_copy(project_roots)) feed_framed(context.get(), root);
  std::vector<const CleanupSourceSelection*> ordered;
  for (const auto& s : selections) ordered.push_back(&s);
  std::ranges::stable_sort(ordered, [](const auto* a, const auto* b) { return a->rule_id < b->rule_id; });
  for (const auto* selection : ordered) {
    feed_framed(context.get(), selection->rule_id);
    feed_framed(context.get(), selection->mode == CleanupSourceSelectionMode::include ? "include" : "exclude");
    for (const auto& path : sorted_copy(selection->paths)) feed_framed(context.get(), path);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace quillmere::core::cleanup
