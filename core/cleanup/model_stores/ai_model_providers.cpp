#include "core/cleanup/model_stores/ai_model_providers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/applications/uninstall/result_collection.h"
#include "core/cleanup/cleanup_fs.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::model_stores {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

constexpr std::array<std::string_view, 0> kAiModelNoTexts{};
constexpr std::array<std::string_view, 1> kHuggingFacePrefixes{"models--"};
constexpr std::array<std::string_view, 2> kWhisperHome{".cache", "whisper"};
constexpr std::array<std::string_view, 1> kTorchWeights{"pt"};
constexpr std::array<std::string_view, 1> kTorchHubMarker{"hubconf.py"};
constexpr std::array<std::string_view, 2> kKerasHome{".keras", "models"};
constexpr std::array<std::string_view, 3> kKerasExtensions{"h5", "hdf5", "keras"};
constexpr std::array<std::string_view, 2> kClipHome{".cache", "clip"};
constexpr std::array<std::string_view, 2> kLmStudioHome{".lmstudio", "models"};
constexpr std::array<std::string_view, 2> kLmStudioProcesses{"LM Studio", "lms"};
constexpr std::array<std::string_view, 2> kOllamaProcesses{"Ollama", "ollama"};
constexpr std::array<std::string_view, 3> kCoquiHome{".local", "share", "tts"};
constexpr std::array<std::string_view, 2> kCoquiPrefixes{"tts_models--", "vocoder_models--"};
constexpr std::array<std::string_view, 1> kGpt4AllExtensions{"gguf"};
constexpr std::array<std::string_view, 2> kGpt4AllProcesses{"GPT4All", "gpt4all"};
constexpr std::array<std::string_view, 2> kJanProcesses{"Jan", "jan"};

using enum AiModelLocation;
using enum AiModelCandidateRule;

const std::array<AiModelProvider, 13> kAiModelProviders{{
    {"special.ai-model-hugging-face",
     "Hugging Face hub cache",
     HuggingFaceHub,
     kAiModelNoTexts,
     {},
     0,
     DirectoryNamePrefix,
     kHuggingFacePrefixes,
     0,
     kAiModelNoTexts},
    {"special.ai-model-whisper", "Whisper", HomeRelative, kWhisperHome, "XDG_CACHE_HOME", 1, FileExtension,
     kTorchWeights, 0, kAiModelNoTexts},
    {"special.ai-model-pytorch",
     "PyTorch hub checkpoints",
     TorchHubCheckpoints,
     kAiModelNoTexts,
     {},
     0,
     PlainFile,
     kAiModelNoTexts,
     0,
     kAiModelNoTexts},
    {"special.ai-cache-pytorch-hub-repositories",
     "PyTorch hub repositories",
     TorchHubRepositories,
     kAiModelNoTexts,
     {},
     0,
     DirectoryWithMarkerFile,
     kTorchHubMarker,
     0,
     kAiModelNoTexts},
    {"special.ai-model-modelscope",
     "ModelScope",
     ModelScopeModels,
     kAiModelNoTexts,
     {},
     0,
     OwnerModelDirectory,
     kAiModelNoTexts,
     0,
     kAiModelNoTexts},
    {"special.ai-model-keras",
     "Keras",
     HomeRelative,
     kKerasHome,
     {},
     0,
     FileExtension,
     kKerasExtensions,
     0,
     kAiModelNoTexts},
    {"special.ai-model-openai-clip",
     "OpenAI CLIP",
     HomeRelative,
     kClipHome,
     {},
     0,
     FileExtension,
     kTorchWeights,
     0,
     kAiModelNoTexts},
    {"special.ai-model-tensorflow-hub",
     "TensorFlow Hub",
     TensorFlowHubCache,
     kAiModelNoTexts,
     {},
     0,
     HexNamedDirectory,
     kAiModelNoTexts,
     40,
     kAiModelNoTexts},
    {"special.ai-model-lm-studio",
     "LM Studio",
     HomeRelative,
     kLmStudioHome,
     {},
     0,
     OwnerModelDirectory,
     kAiModelNoTexts,
     0,
     kLmStudioProcesses},
    {"special.ai-model-ollama",
     "Ollama",
     OllamaModels,
     kAiModelNoTexts,
     {},
     0,
     OllamaModelRoot,
     kAiModelNoTexts,
     0,
     kOllamaProcesses},
    {"special.ai-model-coqui-tts", "Coqui TTS", HomeRelative, kCoquiHome, "XDG_DATA_HOME", 2, DirectoryNamePrefix,
     kCoquiPrefixes, 0, kAiModelNoTexts},
    {"special.ai-model-gpt4all",
     "GPT4All",
     Gpt4AllData,
     kAiModelNoTexts,
     {},
     0,
     FileExtension,
     kGpt4AllExtensions,
     0,
     kGpt4AllProcesses},
    {"special.ai-model-jan",
     "Jan",
     JanModels,
     kAiModelNoTexts,
     {},
     0,
     PlainDirectory,
     kAiModelNoTexts,
     0,
     kJanProcesses},
}};

// Jan's settings are a small JSON document; anything larger is not one.
constexpr std::uint64_t kJanSettingsMaxBytes = 1'048'576;
// The folder GPT4All keeps its models in, below the user's data folder.
constexpr std::string_view kGpt4AllMakerFolder = "nomic.ai";

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A base folder from an XDG variable, else the given default below home.
fs::path xdg_base(const AiModelLocationContext& context, std::string_view variable,
                  std::initializer_list<std::string_view> fallback) {
  if (auto value = read_absolute_path_variable(context.environment, variable)) return *value;
  auto path = context.home;
  for (const auto component : fallback) path /= component;
  return path;
}

std::optional<fs::path> resolve_jan_models(const AiModelLocationContext& context) {
  const auto jan = xdg_base(context, "XDG_CONFIG_HOME", {".config"}) / "Jan";
  const auto settings = jan / "settings.json";
  const auto default_models = jan / "data" / "models";
  if (!platform::host::status(settings)) return default_models;
  const auto read = platform::host::read_file_bounded(settings, kJanSettingsMaxBytes);
  std::string error;
  if (!read) {
    error = read.error().message;
  } else if (!*read) {
    error = "the settings file is larger than " + std::to_string(kJanSettingsMaxBytes) + " bytes";
  } else if (!base::text::is_valid_utf8(**read)) {
    error = "stream did not contain valid UTF-8";
  }
  if (!error.empty()) {
    log::warn(kAiModelStorageLogTarget, "ai_model_jan_settings_unreadable", {{"error", error}});
    return std::nullopt;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(**read);
  } catch (const nlohmann::json::exception& failure) {
    log::warn(kAiModelStorageLogTarget, "ai_model_jan_settings_invalid", {{"error", std::string(failure.what())}});
    return std::nullopt;
  }
  if (document.is_object()) {
    const auto member = document.find("data_folder");
    if (member != document.end() && member->is_string()) {
      const fs::path folder(member->get<std::string>());
      if (!folder.is_absolute()) {
        log::warn(kAiModelStorageLogTarget, "ai_model_jan_settings_ignored", {{"reason", "notAbsolute"}});
        return std::nullopt;
      }
      return folder / "models";
    }
  }
  return default_models;
}

enum class PlainKind : std::uint8_t { none, file, directory };

// Links, devices, pipes and mount points are none of the plain kinds.
PlainKind plain_kind(const fs::path& path, std::optional<std::uint64_t> parent_device) {
  const auto status = platform::host::symlink_status(path);
  if (!status) return PlainKind::none;
  if (status->is_regular_file()) return PlainKind::file;
  if (!status->is_directory()) return PlainKind::none;
  if (parent_device && status->leaves_walk(*parent_device)) return PlainKind::none;
  return PlainKind::directory;
}

std::optional<std::uint64_t> device_of(const fs::path& path) {
  const auto status = platform::host::symlink_status(path);
  if (!status) return std::nullopt;
  return status->identity.device;
}

std::string file_name_text(const fs::path& path) { return base::text::lossy_utf8(path.filename().native()); }

// Extension after the last dot; a name whose only dot is its first character has none.
std::optional<std::string_view> model_file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_hex_name(std::string_view name, std::size_t length) {
  return name.size() == length && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool directory_rule_accepts(const AiModelProvider& provider, const fs::path& entry, std::uint64_t device) {
  if (plain_kind(entry, device) != PlainKind::directory) return false;
  const auto name = file_name_text(entry);
  if (name.starts_with('.')) return false;
  switch (provider.rule) {
    case DirectoryWithMarkerFile:
      return plain_kind(entry / std::string(provider.rule_texts.front()), std::nullopt) == PlainKind::file;
    case HexNamedDirectory:
      return is_hex_name(name, provider.hex_name_length);
    default:
      return true;
  }
}

bool entry_accepted(const AiModelProvider& provider, const fs::path& entry, std::uint64_t device) {
  switch (provider.rule) {
    case DirectoryNamePrefix: {
      const std::string name = entry.filename().native();
      if (!base::text::is_valid_utf8(name)) return false;
      const bool prefixed =
          std::ranges::any_of(provider.rule_texts, [&](std::string_view prefix) { return name.starts_with(prefix); });
      return prefixed && plain_kind(entry, device) == PlainKind::directory;
    }
    case FileExtension: {
      const std::string name = entry.filename().native();
      const auto extension = model_file_extension(name);
      if (!extension || !base::text::is_valid_utf8(*extension)) return false;
      const bool listed = std::ranges::any_of(
          provider.rule_texts, [&](std::string_view wanted) { return ascii_equal_ignoring_case(*extension, wanted); });
      return listed && plain_kind(entry, device) == PlainKind::file;
    }
    case PlainFile:
      return plain_kind(entry, device) == PlainKind::file;
    default:
      return directory_rule_accepts(provider, entry, device);
  }
}

// Ollama keeps exactly two folders in its models root; anything else there
// means the root is not (only) Ollama's, and it is never taken as one item.
std::expected<std::vector<fs::path>, std::string> select_ollama_root(const fs::path& root,
                                                                     const std::vector<fs::path>& entries) {
  if (entries.empty()) return std::vector<fs::path>{};
  const auto device = device_of(root);
  bool blobs = false;
  bool manifests = false;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    if (name == "blobs") {
      blobs = device && plain_kind(entry, device) == PlainKind::directory;
    } else if (name == "manifests") {
      manifests = device && plain_kind(entry, device) == PlainKind::directory;
    } else {
      return std::unexpected(std::string(kOllamaStructureMismatch));
    }
  }
  if (!blobs || !manifests) return std::unexpected(std::string(kOllamaStructureMismatch));
  return std::vector<fs::path>{root};
}

}  // namespace

std::span<const AiModelProvider> ai_model_providers() noexcept { return kAiModelProviders; }

bool is_ai_model_storage_cleaner_id(std::string_view id) noexcept { return find_ai_model_provider(id) != nullptr; }

const AiModelProvider* find_ai_model_provider(std::string_view id) noexcept {
  for (const auto& provider : kAiModelProviders) {
    if (provider.cleaner_id == id) return &provider;
  }
  return nullptr;
}

EnvironmentLookup process_environment_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
}

std::optional<fs::path> read_absolute_path_variable(const EnvironmentLookup& environment, std::string_view name) {
  const auto value = environment ? environment(name) : std::nullopt;
  if (!value) return std::nullopt;
  const fs::path path(*value);
  if (value->empty() || !path.is_absolute()) {
    log::warn(kAiModelStorageLogTarget, "ai_model_environment_path_ignored",
              {{"variable", name}, {"reason", "notAbsolute"}});
    return std::nullopt;
  }
  return path;
}

std::optional<fs::path> resolve_ai_model_location(const AiModelLocationContext& context,
                                                  const AiModelProvider& provider) {
  const auto& environment = context.environment;
  switch (provider.location) {
    case HomeRelative: {
      fs::path root = context.home;
      std::size_t first = 0;
      if (!provider.xdg_variable.empty()) {
        if (auto base = read_absolute_path_variable(environment, provider.xdg_variable)) {
          root = *base;
          first = provider.xdg_replaced;
        }
      }
      for (std::size_t i = first; i < provider.home_components.size(); ++i) root /= provider.home_components[i];
      return root;
    }
    case HuggingFaceHub:
      if (auto hub = read_absolute_path_variable(environment, "HF_HUB_CACHE")) return *hub;
      if (auto hub = read_absolute_path_variable(environment, "HUGGINGFACE_HUB_CACHE")) return *hub;
      if (auto home = read_absolute_path_variable(environment, "HF_HOME")) return *home / "hub";
      return xdg_base(context, "XDG_CACHE_HOME", {".cache"}) / "huggingface" / "hub";
    case TorchHubCheckpoints:
    case TorchHubRepositories: {
      auto torch = read_absolute_path_variable(environment, "TORCH_HOME")
                       .value_or(xdg_base(context, "XDG_CACHE_HOME", {".cache"}) / "torch");
      auto hub = torch / "hub";
      return provider.location == TorchHubCheckpoints ? hub / "checkpoints" : hub;
    }
    case ModelScopeModels: {
      auto base = read_absolute_path_variable(environment, "MODELSCOPE_CACHE")
                      .value_or(context.home / ".cache" / "modelscope" / "hub");
      auto last = base;
      while (!last.empty() && last.filename().empty() && last.has_relative_path()) last = last.parent_path();
      if (ascii_equal_ignoring_case(last.filename().native(), "models")) return base;
      return base / "models";
    }
    case OllamaModels:
      if (auto models = read_absolute_path_variable(environment, "OLLAMA_MODELS")) return *models;
      return context.home / ".ollama" / "models";
    case TensorFlowHubCache:
      if (auto cache = read_absolute_path_variable(environment, "TFHUB_CACHE_DIR")) return *cache;
      return context.temporary_directory / "tfhub_modules";
    case Gpt4AllData:
      return xdg_base(context, "XDG_DATA_HOME", {".local", "share"}) / kGpt4AllMakerFolder / "GPT4All";
    case JanModels:
      return resolve_jan_models(context);
  }
  return std::nullopt;
}

std::expected<std::vector<fs::path>, std::string> list_directory_sorted(const fs::path& path) {
  auto listing = list_cleanup_directory(path);
  if (!listing) return std::unexpected(listing.error().message);
  // The listing's failure stood where the entries it could not read would have been.
  std::vector<applications::uninstall::DirectoryEnumerationItem<std::string>> enumeration(listing->names.begin(),
                                                                              listing->names.end());
  if (listing->failure) enumeration.emplace_back(std::unexpect, listing->failure->message);
  auto entries = applications::uninstall::collect_directory_entry_paths(path, enumeration);
  if (!entries) return entries;
  std::ranges::sort(*entries, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return entries;
}

std::expected<std::vector<fs::path>, std::string> select_ai_model_candidate_paths(const AiModelProvider& provider,
                                                                                  const fs::path& root) {
  auto entries = list_directory_sorted(root);
  if (!entries) return std::unexpected(entries.error());
  if (provider.rule == OllamaModelRoot) return select_ollama_root(root, *entries);
  const auto device = device_of(root);
  if (!device) return std::unexpected(std::string("the store root cannot be read"));
  std::vector<fs::path> kept;
  for (const auto& entry : *entries) {
    if (!entry_accepted(provider, entry, *device)) continue;
    if (provider.rule != OwnerModelDirectory) {
      kept.push_back(entry);
      continue;
    }
    auto models = list_directory_sorted(entry);
    if (!models) return std::unexpected(models.error());
    for (const auto& model : *models) {
      if (entry_accepted(provider, model, *device)) kept.push_back(model);
    }
  }
  std::ranges::sort(kept, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return kept;
}

}  // namespace quillmere::core::cleanup::model_stores
