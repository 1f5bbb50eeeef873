#pragma once

// What the cleaners know about the model stores of local AI tools: one row per
// store (where its root lies, which entries directly below the root are
// removable units, which of the tool's programs must not run while it is
// cleaned), and the path rules every root and candidate must satisfy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::core::cleanup::model_stores {

inline constexpr std::string_view kAiModelStorageLogTarget = "quillmere_core::cleanup::cleaners::ai_model_storage";
inline constexpr std::string_view kOllamaStructureMismatch = "ollamaModelRootStructureMismatch";

enum class AiModelCandidateRule : std::uint8_t {
  DirectoryNamePrefix,
  DirectoryWithMarkerFile,
  PlainDirectory,
  HexNamedDirectory,
  FileExtension,
  PlainFile,
  OwnerModelDirectory,
  OllamaModelRoot,
};

enum class AiModelLocation : std::uint8_t {
  HomeRelative,
  HuggingFaceHub,
  TorchHubCheckpoints,
  TorchHubRepositories,
  ModelScopeModels,
  OllamaModels,
  TensorFlowHubCache,
  Gpt4AllData,
  JanModels,
};

struct AiModelProvider {
  std::string_view cleaner_id;
  std::string_view store;
  AiModelLocation location = AiModelLocation::HomeRelative;
  // HomeRelative: joined onto the home folder in order.
  std::span<const std::string_view> home_components;
  // Tools that follow the XDG base folders: when this variable holds an
  // absolute path it replaces the first `xdg_replaced` home components.
  std::string_view xdg_variable;
  std::size_t xdg_replaced = 0;
  AiModelCandidateRule rule = AiModelCandidateRule::PlainDirectory;
  // Prefixes, the marker file name or extensions, by rule.
  std::span<const std::string_view> rule_texts;
  std::size_t hex_name_length = 0;
  std::span<const std::string_view> process_names;
};

// The thirteen stores, in the order their previews are shown.
[[nodiscard]] std::span<const AiModelProvider> ai_model_providers() noexcept;
[[nodiscard]] bool is_ai_model_storage_cleaner_id(std::string_view id) noexcept;
[[nodiscard]] const AiModelProvider* find_ai_model_provider(std::string_view id) noexcept;

// The value of an environment variable, none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] EnvironmentLookup process_environment_lookup();

// What a store root is resolved from.
struct AiModelLocationContext {
  std::filesystem::path home;
  std::filesystem::path temporary_directory;
  EnvironmentLookup environment;
};

// The variable as a path when it is set and absolute; a relative or empty
// value is logged (by name, never its value) and ignored.
[[nodiscard]] std::optional<std::filesystem::path> read_absolute_path_variable(const EnvironmentLookup& environment,
                                                                               std::string_view name);

// The provider's store root on this machine, none when its tool gives no
// usable location. Reads nothing on disk but Jan's settings file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_ai_model_location(const AiModelLocationContext& context,
                                                                             const AiModelProvider& provider);


// The full paths of a directory's entries, sorted component by component
// (bytes); the error text when the directory or any entry cannot be read.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> list_directory_sorted(
    const std::filesystem::path& path);

// The candidates below the root under the provider's rule, sorted as the listing is.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> select_ai_model_candidate_paths(
    const AiModelProvider& provider, const std::filesystem::path& root);

}  // namespace quillmere::core::cleanup::model_stores
