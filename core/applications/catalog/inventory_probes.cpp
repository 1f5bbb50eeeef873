#include "core/applications/catalog/inventory_probes.h"

#include <algorithm>

#include "base/text/utf8_text.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::applications::catalog {
namespace {

using platform::inventory::ascii_iequal;
using platform::inventory::ascii_iless;
using platform::inventory::ascii_lower_text;
using platform::inventory::inventory_key;
using platform::windows::path::WindowsPath;

bool probe_keys_intersect(const std::vector<std::string>& keys, const std::vector<std::string>& wanted) {
  return std::ranges::any_of(keys,
                             [&](const std::string& key) { return std::ranges::find(wanted, key) != wanted.end(); });
}

bool probe_any_key_in(std::span<const std::string> texts, const std::unordered_set<std::string>& set) {
  return std::ranges::any_of(texts, [&](const std::string& text) { return set.contains(inventory_key(text)); });
}

std::string probe_file_name(std::string_view path) {
  return base::text::lossy_utf8(WindowsPath(std::string(path)).file_name());
}

// Component by component, letter case significant.
bool probe_paths_equal(std::string_view a, std::string_view b) {
  const WindowsPath x{std::string(a)};
  const WindowsPath y{std::string(b)};
  return x.root() == y.root() && x.components() == y.components();
}

std::string probe_normalize(const InventoryProcessIndex& index, std::string_view path) {
  return index.normalize_path ? index.normalize_path(path) : platform::windows::path::normalize_windows_path(path);
}

// Best score wins; an equal score with another icon makes the answer ambiguous.
struct ProbeBestMatch {
  const InstalledApplicationRecord* best = nullptr;
  int score = 0;
  bool ambiguous = false;

  void offer(const InstalledApplicationRecord& application, int candidate_score) {
    if (candidate_score > score) {
      best = &application;
      score = candidate_score;
      ambiguous = false;
    } else if (candidate_score == score && best != nullptr &&
               !probe_paths_equal(*application.icon_path, *best->icon_path)) {
      ambiguous = true;
    }
  }
  [[nodiscard]] std::optional<std::string> result() const {
    if (best == nullptr || ambiguous) return std::nullopt;
    return best->icon_path;
  }
};

}  // namespace

std::vector<std::string> application_path_keys(std::string_view text) {
  std::string slashed(text);
  std::ranges::replace(slashed, '\\', '/');
  const auto slash = slashed.rfind('/');
  const std::string_view piece =
      slash == std::string::npos ? std::string_view(slashed) : std::string_view(slashed).substr(slash + 1);
  std::vector<std::string> keys{inventory_key(piece)};
  const std::string first = keys.front();
  if (first.size() >= 4 && first.ends_with(".app")) keys.push_back(first.substr(0, first.size() - 4));
  if (first.size() >= 4 && first.ends_with(".exe")) keys.push_back(first.substr(0, first.size() - 4));
  return keys;
}

std::vector<std::string> process_match_keys(const RunningProcess& process) {
  auto keys = application_path_keys(process.image_name);
  if (process.executable_path) {
    const WindowsPath path(*process.executable_path);
    for (const auto component : path.components()) {
      const std::string text = ascii_lower_text(base::text::lossy_utf8(component));
      if (text.size() >= 4 && text.ends_with(".app")) {
        for (auto& key : application_path_keys(text)) keys.push_back(std::move(key));
      }
    }
  }
  return keys;
}

InventoryProcessIndex build_inventory_process_index(std::span<const RunningProcess> processes,
                                                    PathNormalizer normalize_path) {
  InventoryProcessIndex index;
  index.normalize_path = std::move(normalize_path);
  for (const auto& process : processes) {
    ++index.process_count;
    for (auto& key : process_match_keys(process)) index.process_keys.insert(std::move(key));
    if (process.executable_path) {
      index.executable_paths.insert(probe_normalize(index, *process.executable_path));
    } else {
      for (auto& key : application_path_keys(process.image_name)) index.name_keys.insert(std::move(key));
    }
  }
  return index;
}

bool inventory_has_application(const ApplicationInventory& inventory, std::span<const std::string> identifiers) {
  return probe_any_key_in(identifiers, inventory.application_names);
}

const std::vector<std::string>* inventory_application_versions(const ApplicationInventory& inventory,
                                                               std::string_view identifier) {
  const auto found = inventory.application_versions.find(inventory_key(identifier));
  return found == inventory.application_versions.end() ? nullptr : &found->second;
}

bool inventory_has_executable(const ApplicationInventory& inventory, std::span<const std::string> names) {
  return probe_any_key_in(names, inventory.tool_names);
}

bool inventory_has_file_system(const ApplicationInventory& inventory, std::span<const std::string> names) {
  return probe_any_key_in(names, inventory.file_systems);
}

bool inventory_has_capability(const ApplicationInventory& inventory, std::span<const std::string> names) {
  return probe_any_key_in(names, inventory.capabilities);
}

bool running_processes_contain(const InventoryProcessIndex& index, std::span<const std::string> names_or_paths) {
  return std::ranges::any_of(names_or_paths, [&](const std::string& text) {
    return std::ranges::any_of(application_path_keys(text),
                               [&](const std::string& key) { return index.process_keys.contains(key); });
  });
}

std::optional<std::string> match_inventory_application_by_executable(
    std::span<const InstalledApplicationRecord> applications, std::string_view process_path,
    const InventoryProcessIndex& index) {
  const auto wanted = application_path_keys(process_path);
  const InstalledApplicationRecord* first = nullptr;
  bool ambiguous = false;
  for (const auto& application : applications) {
    if (!application.icon_path) continue;
    const bool matches = std::ranges::any_of(application.possible_related_paths, [&](const std::string& path) {
      if (!index.executable_paths.contains(probe_normalize(index, path))) return false;
      const std::string name = probe_file_name(path);
      return !name.empty() && probe_keys_intersect(application_path_keys(name), wanted);
    });
    if (!matches) continue;
    if (first == nullptr) {
      first = &application;
    } else if (!probe_paths_equal(*application.icon_path, *first->icon_path)) {
      ambiguous = true;
    }
  }
  if (first == nullptr || ambiguous) return std::nullopt;
  return first->icon_path;
}

std::optional<std::string> match_inventory_application_by_path(std::span<const InstalledApplicationRecord> applications,
                                                               std::string_view process_path) {
  const auto wanted = application_path_keys(process_path);
  ProbeBestMatch match;
  for (const auto& application : applications) {
    if (!application.icon_path) continue;
    int score = 0;
    for (const auto& path : application.possible_related_paths) {
      const std::string name = probe_file_name(path);
      if (!name.empty() && probe_keys_intersect(application_path_keys(name), wanted)) {
        score = 3;
        break;
      }
    }
    if (score == 0 && probe_keys_intersect(application_path_keys(application.name), wanted)) score = 2;
    if (score == 0 && application.application_path) {
      const std::string name = probe_file_name(*application.application_path);
      if (!name.empty() && probe_keys_intersect(application_path_keys(name), wanted)) score = 2;
    }
    if (score > 0) match.offer(application, score);
  }
  return match.result();
}

std::optional<std::string> match_inventory_application_by_process_names(
    std::span<const InstalledApplicationRecord> applications, std::span<const std::string> names) {
  std::unordered_set<std::string> wanted;
  for (const auto& name : names) wanted.insert(inventory_key(name));
  ProbeBestMatch match;
  for (const auto& application : applications) {
    if (!application.icon_path) continue;
    int score = 0;
    if (wanted.contains(inventory_key(application.primary_identifier))) {
      score = 3;
    } else if (std::ranges::any_of(application.identifiers,
                                   [&](const std::string& id) { return wanted.contains(inventory_key(id)); })) {
      score = 2;
    } else if (wanted.contains(inventory_key(application.name))) {
      score = 1;
    }
    if (score > 0) match.offer(application, score);
  }
  return match.result();
}

std::vector<std::string> select_running_process_candidates(const InventoryProcessIndex& index,
                                                           std::span<const std::string> names,
                                                           std::span<const std::string> executable_paths) {
  std::vector<std::string> kept;
  if (!executable_paths.empty()) {
    for (const auto& path : executable_paths) {
      // Normalising a path is the dearest step here, and an index without executable paths (a
      // snapshot of image names only) needs it only for a path with no last piece to show.
      std::optional<std::string> normalized;
      const auto comparison_form = [&]() -> const std::string& {
        if (!normalized) normalized = probe_normalize(index, path);
        return *normalized;
      };
      std::string text = base::text::lossy_utf8(path);
      std::ranges::replace(text, '\\', '/');
      std::string display;
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) display = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      if (display.empty()) display = comparison_form();
      const bool running = (!index.executable_paths.empty() && index.executable_paths.contains(comparison_form())) ||
                           std::ranges::any_of(application_path_keys(display),
                                               [&](const std::string& key) { return index.name_keys.contains(key); });
      if (running) kept.push_back(std::move(display));
    }
  } else {
    for (const auto& name : names) {
      if (std::ranges::any_of(application_path_keys(name),
                              [&](const std::string& key) { return index.process_keys.contains(key); })) {
        kept.push_back(name);
      }
    }
  }
  std::ranges::stable_sort(kept, [](const std::string& a, const std::string& b) { return ascii_iless(a, b); });
  const auto repeats =
      std::ranges::unique(kept, [](const std::string& a, const std::string& b) { return ascii_iequal(a, b); });
  kept.erase(repeats.begin(), repeats.end());
  return kept;
}

}  // namespace quillmere::core::applications::catalog
