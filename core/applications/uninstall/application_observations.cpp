#include "core/applications/uninstall/application_observations.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/applications/uninstall/observation_document.h"
#include "core/filesystem/directory_aggregate.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_system.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/native_dispatch.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kObservationsTarget = "quillmere_core::applications::uninstall::windows_observations";
// Words that end a publisher's or an application's name without telling it apart.
constexpr std::array<std::string_view, 30> kTrailingWords{
    "ltd",   "limited", "inc",  "incorporated", "corp", "corporation", "co",  "company", "gmbh", "mbh",
    "llc",   "llp",     "lp",   "plc",          "ag",   "kg",          "sa",  "sarl",    "srl",  "spa",
    "bv",    "nv",      "oy",   "ab",           "pty",  "kk",          "x64", "x86",     "arm64", "bit"};
constexpr std::array<std::string_view, 10> kGenericWords{"client",  "update",   "desktop",  "manager",  "program",
                                                         "updater", "launcher", "programs", "software", "application"};

std::optional<fs::path> observation_host(const platform::windows::api::WindowsApi& windows,
                                         std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(windows_path);
}

// A plain folder: a directory that is no link (the host's stand-in for reparse points).
bool is_plain_directory(const fs::path& host) {
  const auto status = platform::host::symlink_status(host);
  return status && status->is_directory() && !status->is_symlink();
}

std::string_view source_snake_name(ApplicationIdentitySource source) {
  static constexpr std::array<std::string_view, 12> kNames{
      "macos_bundle", "windows_registry", "windows_msi", "windows_appx", "winget",        "steam",
      "scoop",        "chocolatey",       "linux_apt",   "linux_snap",   "linux_flatpak", "linux_pacman"};
  return kNames[static_cast<std::size_t>(source)];
}

struct CandidateKeys {
  std::vector<std::string> identity_keys;
  std::optional<std::string> publisher_token;
};

CandidateKeys candidate_keys(const ApplicationUninstallCandidate& candidate) {
  CandidateKeys keys;
  auto add = [&](std::string_view text) {
    auto key = normalize_application_name(text);
    if (std::ranges::find(keys.identity_keys, key) == keys.identity_keys.end())
      keys.identity_keys.push_back(std::move(key));
  };
  add(candidate.primary_identifier);
  add(candidate.name);
  for (const auto& identity : candidate.source_identities) add(identity.identifier);
  if (candidate.publisher) {
    auto token = normalize_application_name(*candidate.publisher);
    if (is_distinctive_application_name_token(token)) keys.publisher_token = std::move(token);
  }
  return keys;
}

std::optional<std::string> uninstaller_folder_of(const platform::windows::api::WindowsApi& windows,
                                                 const ApplicationUninstallCandidate& candidate) {
  if (!candidate.uninstall_method) return std::nullopt;
  const auto* registered = std::get_if<platform::inventory::RegisteredUninstall>(&*candidate.uninstall_method);
  if (registered == nullptr) return std::nullopt;
  return platform::windows::uninstall::registered_uninstaller_folder(windows, *registered);
}

std::vector<ObservedDirectory> list_root(const platform::windows::api::WindowsApi& windows, const std::string& root,
                                         const std::stop_token& cancellation, bool& cancelled) {
  std::vector<ObservedDirectory> out;
  const auto host = observation_host(windows, root);
  if (!host) return out;
  const auto listed = filesystem::list_folder(host->native(), filesystem::FinalLink::follow, kObservedDirectoryLimit);
  if (!listed) return out;
  for (const auto& entry : listed->entries) {
    if (cancellation.stop_requested()) {
      cancelled = true;
      return out;
    }
    // A folder, a mount included; never a link.
    if (!entry.metadata || !entry.metadata->is_directory()) continue;
    out.push_back(describe_observed_directory(windows, platform::windows::path::WindowsPath(root).join(entry.name).text()));
  }
  return out;
}

enum class NativeListing : std::uint8_t { listed, cancelled, failed, unavailable };

// The root's plain folders as the file system's own listing gives them: the root itself is never
// followed through a link, and links, mounts and placeholders below it are left out. A root this
// listing refuses (a link to the user's folder elsewhere, say) is listed the portable way after.
NativeListing list_root_natively(const platform::windows::api::WindowsApi& windows, const std::string& root,
                                 const std::stop_token& cancellation, std::vector<ObservedDirectory>& out) {
  const auto host = observation_host(windows, root);
  if (!host) return NativeListing::unavailable;
  auto listed =
      filesystem::enumerate_direct_physical_directories(host->native(), kObservedDirectoryLimit, cancellation);
  if (const auto* error = std::get_if<filesystem::DirectoryAggregateError>(&listed)) {
    if (std::holds_alternative<filesystem::DirectoryAggregateCancelled>(*error)) return NativeListing::cancelled;
    base::log::warn(kObservationsTarget, "application_observation_native_enumeration_failed",
                    {{"error", std::get<filesystem::DirectoryAggregateFailed>(*error).text}});
    return NativeListing::failed;
  }
  for (const auto& directory : std::get<filesystem::PhysicalDirectoryListing>(listed).directories) {
    const auto name = fs::path(directory).filename().string();
    out.push_back(describe_observed_directory(windows, platform::windows::path::WindowsPath(root).join(name).text()));
  }
  return NativeListing::listed;
}

void add_input(std::string& inputs, std::string_view text) {
  inputs += std::to_string(text.size());
  inputs += ':';
  inputs += text;
}

void add_optional_input(std::string& inputs, const std::optional<std::string>& text) {
  inputs += text ? '+' : '-';
  if (text) add_input(inputs, *text);
}

// Everything the installed applications' records are made of, in order, so
// that equal text means an equal pass (the time of a changed record aside).
std::string observation_inputs(const std::vector<std::string>& roots, const std::vector<ObservedDirectory>& directories,
                               const fs::path& document, const std::vector<ApplicationUninstallCandidate>& candidates) {
  std::string inputs;
  add_input(inputs, document.native());
  for (const auto& root : roots) add_input(inputs, root);
  inputs += '|';
  for (const auto& directory : directories) add_input(inputs, directory.path);
  inputs += '|';
  for (const auto& candidate : candidates) {
    if (candidate.record_state != ApplicationRecordState::installed) continue;
    add_input(inputs, candidate.application_id);
    add_input(inputs, candidate.primary_identifier);
    add_input(inputs, candidate.name);
    add_optional_input(inputs, candidate.publisher);
    add_optional_input(inputs, candidate.application_path);
    for (const auto& identity : candidate.source_identities) {
      add_input(inputs, source_snake_name(identity.source));
      add_input(inputs, identity.identifier);
    }
    inputs += ';';
  }
  return inputs;
}

// The words of a name: its runs of letters and digits, each normalised.
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (auto word = platform::inventory::normalize_name_text(piece); !word.empty()) words.push_back(std::move(word));
    piece.clear();
  };
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(text.size());) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), c);
    const auto type = c < 0 ? 0 : u_charType(c);
    if (c >= 0 &&
        (u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)) {
      piece.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

std::string normalize_application_name(std::string_view text) { return platform::inventory::normalize_name_text(text); }

bool is_distinctive_application_name_token(std::string_view text) {
  if (text.empty() || platform::inventory::unicode_character_count(text) < 4) return false;
  bool letter = false;
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(text.size()) && !letter;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), c);
    letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c > 0x7F && u_isUAlphabetic(c));
  }
  if (!letter) return false;
  return std::ranges::find(kGenericWords, text) == kGenericWords.end();
}

std::vector<std::string> distinctive_name_tokens(std::string_view text) {
  auto tokens = name_words(text);
  std::erase_if(tokens, [](const std::string& word) { return !is_distinctive_application_name_token(word); });
  return tokens;
}

std::string distinctive_name_key(std::string_view text) {
  auto words = name_words(text);
  const auto trailing = [](const std::string& word) {
    return word.empty() || std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }) ||
           std::ranges::find(kTrailingWords, word) != kTrailingWords.end();
  };
  while (!words.empty() && trailing(words.back())) words.pop_back();
  std::string key;
  for (const auto& word : words) key += word;
  return key;
}

ObservedDirectory describe_observed_directory(const platform::windows::api::WindowsApi& machine,
                                              std::string_view windows_path) {
  ObservedDirectory directory;
  directory.path = std::string(windows_path);
  const platform::windows::path::WindowsPath windows(directory.path);
  const auto final = windows.file_name();
  const std::string name = base::text::is_valid_utf8(final) ? std::string(final) : std::string();
  directory.name_key = normalize_application_name(name);
  directory.name_tokens = distinctive_name_tokens(name);
  directory.comparison_path = platform::windows::normalize_windows_path(machine, directory.path);
  return directory;
}

bool directory_matches_application(const ObservedDirectory& directory, std::span<const std::string> identity_keys,
                                   const std::optional<std::string>& publisher_token, bool installed) {
  auto distinctive = [](const std::string& key) { return is_distinctive_application_name_token(key); };
  if (installed && std::ranges::any_of(identity_keys, [&](const std::string& key) {
        return distinctive(key) && key == directory.name_key;
      })) {
    return true;
  }
  auto among_tokens = [&](const std::string& text) {
    return std::ranges::find(directory.name_tokens, text) != directory.name_tokens.end();
  };
  return publisher_token && among_tokens(*publisher_token) &&
         std::ranges::any_of(identity_keys,
                             [&](const std::string& key) { return distinctive(key) && among_tokens(key); });
}

std::optional<std::string> revalidate_observed_related_path(const platform::windows::api::WindowsApi& windows,
                                                            std::string_view path, std::span<const std::string> roots) {
  const platform::windows::path::WindowsPath windows_path{std::string(path)};
  const auto parent = windows_path.parent();
  if (!parent) return std::nullopt;
  if (std::ranges::none_of(roots, [&](const std::string& root) {
        return platform::windows::windows_paths_equal(windows, parent->text(), root);
      })) {
    return std::nullopt;
  }
  const auto host = observation_host(windows, path);
  if (!host || !is_plain_directory(*host)) return std::nullopt;
  return std::string(path);
}

ObservationEnvironment default_observation_environment(const platform::windows::api::WindowsApi& windows,
                                                       const shared::storage_paths::StoragePaths& storage) {
  ObservationEnvironment environment{.windows = windows};
  environment.roots = [windows]() -> std::optional<std::vector<std::string>> {
    const auto* system = windows.system;
    if (system == nullptr) return std::nullopt;
    std::vector<std::string> roots;
    for (const auto folder :
         {platform::windows::api::KnownFolder::Profile, platform::windows::api::KnownFolder::RoamingAppData,
          platform::windows::api::KnownFolder::LocalAppData}) {
      auto path = system->known_folder_path(folder);
      if (!path) return std::nullopt;
      if (std::ranges::none_of(
              roots, [&](const std::string& r) { return platform::windows::windows_paths_equal(windows, r, *path); })) {
        roots.push_back(std::move(*path));
      }
    }
    return roots;
  };
  environment.document = [storage]() -> std::optional<fs::path> {
    const auto data = storage.data_directory();
    if (!data) return std::nullopt;
    return *data / std::string(kObservationDocumentName);
  };
  environment.memo = std::make_shared<ObservationMemo>();
  return environment;
}

std::expected<ObservationPassSummary, ObservationCancelled> refresh_application_observations(
    std::vector<ApplicationUninstallCandidate>& candidates, const std::stop_token& cancellation,
    const ObservationEnvironment& environment, const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto roots = environment.roots();
  if (!roots) return ObservationPassSummary{};

  const auto directory_start = clock.now();
  std::vector<ObservedDirectory> directories;
  std::uint64_t portable_fallback_count = 0;
  std::uint64_t native_root_count = 0;
  for (const auto& root : *roots) {
    if (cancellation.stop_requested()) return std::unexpected(ObservationCancelled{});
    switch (list_root_natively(environment.windows, root, cancellation, directories)) {
      case NativeListing::listed:
        ++native_root_count;
        continue;
      case NativeListing::cancelled:
        return std::unexpected(ObservationCancelled{});
      case NativeListing::failed:
      case NativeListing::unavailable:
        break;
    }
    ++portable_fallback_count;
    bool cancelled = false;
    auto listed = list_root(environment.windows, root, cancellation, cancelled);
    if (cancelled) return std::unexpected(ObservationCancelled{});
    std::ranges::move(listed, std::back_inserter(directories));
  }
  const auto directory_elapsed_ms = clock.elapsed_ms(directory_start);

  const auto document = environment.document();
  if (!document) return ObservationPassSummary{};
  std::unique_lock<std::mutex> memo_lock;
  if (environment.memo) memo_lock = std::unique_lock(environment.memo->mutex);
  const auto load_start = clock.now();
  // Held here, not borrowed from the memo: saving below replaces what the memo keeps.
  const std::shared_ptr<const LoadedObservations> loaded =
      environment.memo ? load_application_observations(*document, environment.memo->document)
                       : std::make_shared<const LoadedObservations>(load_application_observations(*document));
  std::unordered_map<std::string, const ApplicationObservation*> previous;
  for (const auto& entry : loaded->entries) previous[entry.application_id] = &entry;
  std::string inputs;
  bool inputs_unchanged = false;
  if (environment.memo) {
    inputs = observation_inputs(*roots, directories, *document, candidates);
    // The document must still be the file the last pass left (anyone else's
    // write moves its stamp); an installed application the entry limit dropped
    // would come back with a new time, so it needs a pass too.
    inputs_unchanged = loaded->read && environment.memo->document.stamp &&
                       environment.memo->document.stamp == environment.memo->inputs_stamp &&
                       inputs == environment.memo->inputs &&
                       std::ranges::all_of(candidates, [&](const ApplicationUninstallCandidate& candidate) {
                         return candidate.record_state != ApplicationRecordState::installed ||
                                previous.contains(candidate.application_id);
                       });
    environment.memo->inputs.clear();
  }
  const auto load_elapsed_ms = clock.elapsed_ms(load_start);
  std::unordered_map<std::string, ApplicationObservation> merged;
  if (!inputs_unchanged) {
    for (const auto& entry : loaded->entries) merged.insert_or_assign(entry.application_id, entry);
  }

  const auto matching_start = clock.now();
  std::uint64_t orphaned_count = 0;
  std::uint64_t related_path_count = 0;
  for (auto& candidate : candidates) {
    if (cancellation.stop_requested()) return std::unexpected(ObservationCancelled{});
    const bool installed = candidate.record_state == ApplicationRecordState::installed;
    if (installed && inputs_unchanged) continue;
    const auto keys = candidate_keys(candidate);
    std::vector<const ObservedDirectory*> selected;
    for (const auto& directory : directories) {
      if (directory_matches_application(directory, keys.identity_keys, keys.publisher_token, installed)) {
        selected.push_back(&directory);
      }
    }
    std::ranges::sort(selected, [](const ObservedDirectory* a, const ObservedDirectory* b) {
      return a->comparison_path < b->comparison_path;
    });
    if (selected.size() > kObservedRelatedPathLimit) selected.resize(kObservedRelatedPathLimit);

    if (installed) {
      ApplicationObservation fresh;
      fresh.application_id = candidate.application_id;
      fresh.primary_identifier = candidate.primary_identifier;
      for (const auto& identity : candidate.source_identities) {
        fresh.source_identities.push_back({std::string(source_snake_name(identity.source)), identity.identifier});
      }
      std::ranges::sort(fresh.source_identities);
      const auto repeats = std::ranges::unique(fresh.source_identities);
      fresh.source_identities.erase(repeats.begin(), repeats.end());
      fresh.name = candidate.name;
      fresh.publisher = candidate.publisher;
      // An installer that records no folder of its own put the program where its uninstaller lies.
      fresh.application_path = candidate.application_path ? candidate.application_path
                                                          : uninstaller_folder_of(environment.windows, candidate);
      for (const auto* directory : selected) {
        fresh.possible_related_paths.push_back(platform::windows::strip_verbatim_path_prefix(directory->path));
      }
      fresh.observed_at_ms = clock.unix_ms();
      if (const auto found = previous.find(fresh.application_id); found != previous.end()) {
        auto same = *found->second;
        same.observed_at_ms = fresh.observed_at_ms;
        if (same == fresh) fresh.observed_at_ms = found->second->observed_at_ms;
      }
      merged.insert_or_assign(fresh.application_id, std::move(fresh));
      continue;
    }

    ++orphaned_count;
    std::vector<std::string> related;
    for (const auto* directory : selected) related.push_back(directory->path);
    if (const auto found = previous.find(candidate.application_id); found != previous.end()) {
      for (const auto& remembered : found->second->possible_related_paths) {
        if (auto kept = revalidate_observed_related_path(environment.windows, remembered, *roots))
          related.push_back(std::move(*kept));
      }
    }
    const auto& machine = environment.windows;
    std::ranges::stable_sort(related, [&machine](const std::string& a, const std::string& b) {
      return platform::windows::normalize_windows_path(machine, a) <
             platform::windows::normalize_windows_path(machine, b);
    });
    const auto repeats = std::ranges::unique(related, [&machine](const std::string& a, const std::string& b) {
      return platform::windows::windows_paths_equal(machine, a, b);
    });
    related.erase(repeats.begin(), repeats.end());
    if (related.size() > kObservedRelatedPathLimit) related.resize(kObservedRelatedPathLimit);
    related_path_count += related.size();
    candidate.possible_related_paths.clear();
    for (const auto& path : related) {
      candidate.possible_related_paths.push_back(platform::windows::strip_verbatim_path_prefix(path));
    }
  }
  const auto matching_elapsed_ms = clock.elapsed_ms(matching_start);

  const auto persistence_start = clock.now();
  if (!inputs_unchanged) {
    std::vector<ApplicationObservation> entries;
    entries.reserve(merged.size());
    for (auto& [id, entry] : merged) entries.push_back(std::move(entry));
    auto* kept = environment.memo ? &environment.memo->document : nullptr;
    if (auto saved = persist_application_observations(*document, std::move(entries), *loaded, kept); !saved) {
      base::log::warn(kObservationsTarget, "application_uninstall_observation_save_failed", {{"error", saved.error()}});
    } else if (environment.memo && environment.memo->document.stamp) {
      environment.memo->inputs = std::move(inputs);
      environment.memo->inputs_stamp = environment.memo->document.stamp;
    }
  } else {
    environment.memo->inputs = std::move(inputs);
  }
  const auto persistence_elapsed_ms = clock.elapsed_ms(persistence_start);

  ObservationPassSummary summary{directories.size(), clock.elapsed_ms(start), inputs_unchanged};
  base::log::debug(kObservationsTarget, "application_uninstall_observations_ready",
                   {{"candidate_count", static_cast<std::uint64_t>(candidates.size())},
                    {"directory_count", summary.related_directory_count},
                    {"orphaned_count", orphaned_count},
                    {"related_path_count", related_path_count},
                    {"native_root_count", native_root_count},
                    {"portable_fallback_count", portable_fallback_count},
                    {"directory_elapsed_ms", directory_elapsed_ms},
                    {"load_elapsed_ms", load_elapsed_ms},
                    {"matching_elapsed_ms", matching_elapsed_ms},
                    {"persistence_elapsed_ms", persistence_elapsed_ms},
                    {"elapsed_ms", summary.elapsed_ms}});
  // Whether the pass could reuse what it kept: a diagnostic of its own beside the line above.
  base::log::debug(kObservationsTarget, "application_uninstall_observations_reused",
                   {{"inputs_unchanged", inputs_unchanged}});
  return summary;
}

}  // namespace quillmere::core::applications::uninstall
