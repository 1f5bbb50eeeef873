#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/embedded_documents.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/model_stores/ai_model_candidates.h"
#include "core/cleanup/model_stores/ai_model_preview.h"
#include "core/cleanup/model_stores/ai_model_providers.h"
#include "core/cleanup/toolchains/rust_toolchains.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::model_stores {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempFolder;
using Index = shared::processes::RunningProcessIndex;

const AiModelProvider& provider(std::string_view id) {
  const auto* found = find_ai_model_provider(id);
  if (found == nullptr) throw std::runtime_error("unknown provider");
  return *found;
}

EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    return found == values.end() ? std::nullopt : std::optional(found->second);
  };
}

void make_directory(const fs::path& path) { fs::create_directories(path); }

std::vector<std::string> relative_to(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(path == root ? "." : path.lexically_relative(root).native());
  return texts;
}

TEST(AiModelProviders, TableHoldsTheThirteenStoresInPreviewOrder) {
  std::vector<std::string_view> ids;
  for (const auto& row : ai_model_providers()) ids.push_back(row.cleaner_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "special.ai-model-hugging-face", "special.ai-model-whisper", "special.ai-model-pytorch",
                     "special.ai-cache-pytorch-hub-repositories", "special.ai-model-modelscope",
                     "special.ai-model-keras", "special.ai-model-openai-clip", "special.ai-model-tensorflow-hub",
                     "special.ai-model-lm-studio", "special.ai-model-ollama", "special.ai-model-coqui-tts",
                     "special.ai-model-gpt4all", "special.ai-model-jan"}));
  EXPECT_TRUE(is_ai_model_storage_cleaner_id("special.ai-model-jan"));
  EXPECT_FALSE(is_ai_model_storage_cleaner_id("special.ai-model-JAN"));
  EXPECT_FALSE(is_ai_model_storage_cleaner_id("special.rust-toolchains"));
  std::vector<std::string_view> ollama(provider("special.ai-model-ollama").process_names.begin(),
                                       provider("special.ai-model-ollama").process_names.end());
  EXPECT_EQ(ollama, (std::vector<std::string_view>{"Ollama", "ollama"}));
}

// The page names a cleaner by its id's texts; without them it would show the bare id.
TEST(AiModelProviders, EveryStoreAndTheToolchainCleanerHaveTextsInEachLanguage) {
  std::vector<std::string> ids{std::string(toolchains::kRustToolchainsCleanerId)};
  for (const auto& row : ai_model_providers()) ids.emplace_back(row.cleaner_id);
  ASSERT_EQ(catalog::label_documents().size(), 5U);
  for (const auto& document : catalog::label_documents()) {
    const auto labels = nlohmann::json::parse(document.text);
    const auto& entries = labels.at("cleanupRules").at("entries");
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(document.name) + " " + id);
      ASSERT_TRUE(entries.contains(id));
      for (const auto* field : {"name", "description", "impact"}) {
        EXPECT_FALSE(entries.at(id).value(field, std::string()).empty()) << field;
      }
    }
  }
}

TEST(AiModelProviders, ResolveEachStoreRootFromEnvironmentAndDefaults) {
  struct Row {
    std::string_view id;
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
    std::string ignored_variable = {};
  };
  const std::vector<Row> rows = {
      {"special.ai-model-hugging-face", {}, "/home/u/.cache/huggingface/hub"},
      {"special.ai-model-hugging-face", {{"XDG_CACHE_HOME", "/xdg/cache"}}, "/xdg/cache/huggingface/hub"},
      {"special.ai-model-hugging-face",
       {{"HF_HUB_CACHE", "rel/hub"}, {"HF_HOME", "/hf"}},
       "/hf/hub",
       "HF_HUB_CACHE"},
      {"special.ai-model-hugging-face", {{"HUGGINGFACE_HUB_CACHE", "/old/hub"}, {"HF_HOME", "/hf"}}, "/old/hub"},
      {"special.ai-model-whisper", {}, "/home/u/.cache/whisper"},
      {"special.ai-model-whisper", {{"XDG_CACHE_HOME", "/xdg/cache"}}, "/xdg/cache/whisper"},
      {"special.ai-model-openai-clip", {{"XDG_CACHE_HOME", "/xdg/cache"}}, "/home/u/.cache/clip"},
      {"special.ai-model-pytorch", {{"TORCH_HOME", "/t"}}, "/t/hub/checkpoints"},
      {"special.ai-cache-pytorch-hub-repositories", {}, "/home/u/.cache/torch/hub"},
      {"special.ai-model-modelscope", {}, "/home/u/.cache/modelscope/hub/models"},
      {"special.ai-model-modelscope", {{"MODELSCOPE_CACHE", "/ms/Models"}}, "/ms/Models"},
      {"special.ai-model-modelscope", {{"MODELSCOPE_CACHE", "/ms/MODELS/"}}, "/ms/MODELS/"},
      {"special.ai-model-modelscope", {{"MODELSCOPE_CACHE", "/ms/hub"}}, "/ms/hub/models"},
      {"special.ai-model-keras", {}, "/home/u/.keras/models"},
      {"special.ai-model-tensorflow-hub", {}, "/tmp-u/tfhub_modules"},
      {"special.ai-model-tensorflow-hub", {{"TFHUB_CACHE_DIR", "/tf"}}, "/tf"},
      {"special.ai-model-lm-studio", {}, "/home/u/.lmstudio/models"},
      {"special.ai-model-ollama", {}, "/home/u/.ollama/models"},
      {"special.ai-model-ollama", {{"OLLAMA_MODELS", "/srv/models"}}, "/srv/models"},
      {"special.ai-model-ollama", {{"OLLAMA_MODELS", ""}}, "/home/u/.ollama/models", "OLLAMA_MODELS"},
      {"special.ai-model-coqui-tts", {}, "/home/u/.local/share/tts"},
      {"special.ai-model-coqui-tts", {{"XDG_DATA_HOME", "/data"}}, "/data/tts"},
      {"special.ai-model-gpt4all", {}, "/home/u/.local/share/nomic.ai/GPT4All"},
      {"special.ai-model-gpt4all",
       {{"XDG_DATA_HOME", "data"}},
       "/home/u/.local/share/nomic.ai/GPT4All",
       "XDG_DATA_HOME"},
      {"special.ai-model-jan",
       {{"XDG_CONFIG_HOME", "/nowhere-quillmere-test"}},
       "/nowhere-quillmere-test/Jan/data/models"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + " " + row.expected.value_or("-"));
    LogCapture log;
    const AiModelLocationContext context{"/home/u", "/tmp-u", environment_of(row.environment)};
    const auto root = resolve_ai_model_location(context, provider(row.id));
    EXPECT_EQ(root.transform([](const fs::path& p) { return p.native(); }), row.expected);
    const auto warnings = log.events("ai_model_environment_path_ignored");
    if (row.ignored_variable.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0],
                "ai_model_environment_path_ignored variable=" + row.ignored_variable + " reason=notAbsolute");
    }
  }
}

TEST(AiModelProviders, JanFollowsItsSettingsFile) {
  struct Row {
    std::string name;
    std::optional<std::string> settings;
    std::optional<std::string> expected;  // "<jan>" stands for the Jan folder
    std::string event;
  };
  const std::vector<Row> rows = {
      {"no settings", std::nullopt, "<jan>/data/models", ""},
      {"number", R"({"data_folder": 7})", "<jan>/data/models", ""},
      {"not an object", R"(["/x"])", "<jan>/data/models", ""},
      {"absolute", R"({"data_folder": "/models-home", "other": 1})", "/models-home/models", ""},
      {"relative", R"({"data_folder": "jan-data"})", std::nullopt, "ai_model_jan_settings_ignored reason=notAbsolute"},
      {"invalid", R"({"data_folder": )", std::nullopt, "ai_model_jan_settings_invalid error="},
      {"not utf-8", "{\"data_folder\": \"\xff\"}", std::nullopt, "ai_model_jan_settings_unreadable error="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder config;
    const auto jan = config.path() / "Jan";
    if (row.settings) config.write("Jan/settings.json", *row.settings);
    LogCapture log;
    const AiModelLocationContext context{"/home/u", "/tmp", environment_of({{"XDG_CONFIG_HOME", config.path()}})};
    const auto root = resolve_ai_model_location(context, provider("special.ai-model-jan"));
    auto expected = row.expected;
    if (expected && expected->starts_with("<jan>")) expected = jan.native() + expected->substr(5);
    EXPECT_EQ(root.transform([](const fs::path& p) { return p.native(); }), expected);
    if (!row.event.empty()) {
      const auto event_name = row.event.substr(0, row.event.find(' '));
      ASSERT_EQ(log.events(event_name).size(), 1U);
      EXPECT_TRUE(log.events(event_name)[0].starts_with(row.event));
      EXPECT_EQ(log.text().find("jan-data"), std::string::npos);
    }
  }
}

TEST(AiModelProviders, SelectCandidatesUnderEachRule) {
  struct Row {
    std::string_view id;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, std::string>> links;  // name, target inside the root
    std::expected<std::vector<std::string>, std::string> expected;
  };
  const std::string hex40 = "0123456789ABCDEF0123456789abcdef01234567";
  const std::vector<Row> rows = {
      {"special.ai-model-hugging-face",
       {"models--file"},
       {"models--b/snapshots", "models--a", "datasets--c", "Models--d"},
       {{"models--link", "models--a"}},
       std::vector<std::string>{"models--a", "models--b"}},
      {"special.ai-model-whisper",
       {"MODEL.PT", ".pt", "tiny.bin", "base.pt"},
       {"dir.pt"},
       {{"linked.pt", "base.pt"}},
       std::vector<std::string>{"MODEL.PT", "base.pt"}},
      {"special.ai-model-keras",
       {"a.H5", "b.hdf5", "c.keras", "d.h55"},
       {},
       {},
       std::vector<std::string>{"a.H5", "b.hdf5", "c.keras"}},
      {"special.ai-model-pytorch",
       {"resnet.pth", ".hidden"},
       {"sub"},
       {{"l", "resnet.pth"}},
       std::vector<std::string>{".hidden", "resnet.pth"}},
      {"special.ai-cache-pytorch-hub-repositories",
       {"repo/hubconf.py", ".hidden/hubconf.py", "plain/readme"},
       {"dir-marker/hubconf.py"},
       {},
       std::vector<std::string>{"repo"}},
      {"special.ai-model-modelscope",
       {"owner/stray.bin"},
       {"owner/model-b", "owner/model-a", "other/m", "owner/.cache", ".git/x"},
       {},
       std::vector<std::string>{"other/m", "owner/model-a", "owner/model-b"}},
      {"special.ai-model-tensorflow-hub",
       {},
       {hex40, hex40.substr(1), hex40 + "0", "." + hex40.substr(1), "0123456789abcdef0123456789abcdef0123456g"},
       {},
       std::vector<std::string>{hex40}},
      {"special.ai-model-jan", {"file"}, {"llama", ".cache"}, {}, std::vector<std::string>{"llama"}},
      {"special.ai-model-coqui-tts",
       {},
       {"tts_models--en", "vocoder_models--x", "other--y"},
       {},
       std::vector<std::string>{"tts_models--en", "vocoder_models--x"}},
      {"special.ai-model-ollama", {}, {}, {}, std::vector<std::string>{}},
      {"special.ai-model-ollama", {}, {"blobs"}, {}, std::unexpected(std::string(kOllamaStructureMismatch))},
      {"special.ai-model-ollama", {"manifests"}, {"blobs"}, {}, std::unexpected(std::string(kOllamaStructureMismatch))},
      {"special.ai-model-ollama", {}, {"blobs", "manifests"}, {}, std::vector<std::string>{"."}},
      // The whole root is taken only when it holds nothing but Ollama's layout.
      {"special.ai-model-ollama",
       {"notes.txt"},
       {"blobs", "manifests"},
       {},
       std::unexpected(std::string(kOllamaStructureMismatch))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id));
    TempFolder folder;
    const auto root = folder.path() / "store";
    make_directory(root);
    for (const auto& directory : row.directories) make_directory(root / directory);
    for (const auto& file : row.files) folder.write("store/" + file, "x");
    for (const auto& [name, target] : row.links) fs::create_symlink(root / target, root / name);
    const auto selected = select_ai_model_candidate_paths(provider(row.id), root);
    if (selected) {
      EXPECT_EQ(relative_to(root, *selected), row.expected);
    } else {
      EXPECT_EQ(std::unexpected(selected.error()), row.expected);
    }
  }
  const auto missing = select_ai_model_candidate_paths(provider("special.ai-model-jan"), "/nonexistent-quillmere");
  EXPECT_FALSE(missing);
}

// Builds a small model folder with fixed times so that two copies measure alike.
void write_model(const TempFolder& folder, const std::string& relative) {
  folder.write(relative + "/config.json", "{}");
  folder.write(relative + "/weights/part.bin", "0123456789");
  const auto base = folder.path() / relative;
  const auto fixed = fs::last_write_time(base / "config.json");
  fs::last_write_time(base / "weights" / "part.bin", fixed);
}

TEST(AiModelMeasurement, IdentityFollowsNamesSizesTimesAndLinks) {
  TempFolder folder;
  write_model(folder, "a");
  fs::copy(folder.path() / "a", folder.path() / "b", fs::copy_options::recursive);
  for (const auto* relative : {"b/config.json", "b/weights/part.bin"}) {
    fs::last_write_time(folder.path() / relative, fs::last_write_time(folder.path() / "a/config.json"));
  }
  const auto a = measure_ai_model_candidate(folder.path() / "a");
  const auto b = measure_ai_model_candidate(folder.path() / "b");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->bytes, 12U);
  EXPECT_EQ(a->file_count, 2U);
  EXPECT_EQ(a->identity.size(), 64U);
  EXPECT_EQ(*a, *b) << "the folder's own name is not part of its identity";

  fs::rename(folder.path() / "b/weights", folder.path() / "b/shards");
  EXPECT_NE(measure_ai_model_candidate(folder.path() / "b")->identity, a->identity);

  // A link adds its name, time and target, never what it points to.
  fs::create_symlink("config.json", folder.path() / "a/alias");
  const auto linked = measure_ai_model_candidate(folder.path() / "a");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->bytes, 12U);
  EXPECT_NE(linked->identity, a->identity);
  fs::remove(folder.path() / "a/alias");
  fs::create_symlink("weights", folder.path() / "a/alias");
  EXPECT_NE(measure_ai_model_candidate(folder.path() / "a")->identity, linked->identity);

  fs::create_directory_symlink(folder.path() / "a", folder.path() / "as-link");
  EXPECT_EQ(measure_ai_model_candidate(folder.path() / "as-link"), std::unexpected(std::string(kCandidateRootIsLink)));
}

TEST(AiModelMeasurement, EmptyFoldersAreNoCandidatesButAnEmptyFileIs) {
  TempFolder folder;
  make_directory(folder.path() / "store/models--empty/snapshots/x");
  folder.write("store/models--one/blob", "");
  const auto candidates =
      collect_ai_model_candidates(provider("special.ai-model-hugging-face"), folder.path() / "store", {});
  ASSERT_TRUE(candidates) << candidates.error();
  ASSERT_EQ(candidates->size(), 1U);
  EXPECT_EQ((*candidates)[0].path, folder.path() / "store/models--one");
  EXPECT_EQ((*candidates)[0].measurement.file_count, 1U);

  const auto cancelled = collect_ai_model_candidates(provider("special.ai-model-hugging-face"), folder.path() / "store",
                                                     {[] { return true; }, {}, {}});
  EXPECT_EQ(cancelled, std::unexpected(std::string("cancelled")));
}

// A home folder with stores, and the services that find them there.
struct ModelHome {
  TempFolder folder{"quillmere-model-home"};
  std::optional<Index> running = Index{};
  std::shared_ptr<AiModelCandidateMemory> memory = std::make_shared<AiModelCandidateMemory>();

  [[nodiscard]] AiModelPreviewServices services() {
    AiModelPreviewServices services;
    services.memory = memory;
    services.locations = [this] {
      return std::optional(AiModelLocationContext{folder.path(), folder.path() / "tmp", environment_of({})});
    };
    services.capture_processes = [this]() -> std::expected<Index, std::string> {
      if (!running) return std::unexpected(std::string("no processes"));
      return *running;
    };
    return services;
  }
  [[nodiscard]] fs::path hub() const { return folder.path() / ".cache/huggingface/hub"; }
};

CleanupRuleScanResult preview_of(ModelHome& home, std::string_view id, const CleanupExclusionPolicy& exclusions = {}) {
  return preview_ai_model_storage(std::span(&provider(id), 1), home.services(), exclusions, {},
                                  platform::host::testing::ClockForTests{}.clock())
      .front();
}

TEST(AiModelPreview, ListsSourcesLargestFirstAndRemembersThem) {
  ModelHome home;
  home.folder.write(".cache/huggingface/hub/models--b/blob", "12345");
  home.folder.write(".cache/huggingface/hub/models--a/blob", "123456789");
  home.folder.write(".cache/huggingface/hub/models--c/blob", "987654321");
  const auto entry = preview_of(home, "special.ai-model-hugging-face");
  EXPECT_EQ(entry.status, ScanItemStatus::found);
  EXPECT_EQ(entry.category, CleanupCategory::ai);
  EXPECT_EQ(entry.group, CleanupRuleGroup::ai);
  EXPECT_TRUE(entry.available);
  EXPECT_TRUE(entry.selectable);
  EXPECT_FALSE(entry.requires_app_close);
  EXPECT_EQ(entry.bytes, 23U);
  EXPECT_EQ(entry.file_count, 3U);
  EXPECT_EQ(entry.source_count, 3U);
  std::vector<std::string> order;
  for (const auto& source : entry.sources) order.push_back(fs::path(source.path).filename());
  EXPECT_EQ(order, (std::vector<std::string>{"models--a", "models--c", "models--b"}));
  EXPECT_TRUE(entry.sources[0].modified_at_ms.has_value());
  const auto remembered = remembered_ai_model_candidates(*home.memory, "special.ai-model-hugging-face");
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->root, home.hub());
  EXPECT_EQ(remembered->candidates.size(), 3U);
}

TEST(AiModelPreview, OutcomesFollowTheStoreAndItsTool) {
  struct Row {
    std::string name;
    std::string_view id;
    std::vector<std::string> files;
    std::optional<Index> running;
    ScanItemStatus status;
    bool available, selectable, requires_close, remembered;
    std::vector<std::string> processes;
  };
  const Index lm_studio{.executable_paths = {}, .name_keys = {"lm studio"}, .process_count = 1};
  const Index ollama{.executable_paths = {}, .name_keys = {"ollama"}, .process_count = 1};
  const std::vector<Row> rows = {
      {"missing store",
       "special.ai-model-keras",
       {},
       Index{},
       ScanItemStatus::not_applicable,
       false,
       false,
       false,
       false,
       {}},
      {"empty store",
       "special.ai-model-keras",
       {".keras/models/readme.txt"},
       Index{},
       ScanItemStatus::clean,
       true,
       false,
       false,
       true,
       {}},
      {"running app",
       "special.ai-model-lm-studio",
       {".lmstudio/models/pub/m/w.gguf"},
       lm_studio,
       ScanItemStatus::requires_close,
       true,
       true,
       true,
       true,
       {"LM Studio"}},
      {"app not running",
       "special.ai-model-ollama",
       {".ollama/models/blobs/sha", ".ollama/models/manifests/m"},
       Index{},
       ScanItemStatus::found,
       true,
       true,
       true,
       true,
       {}},
      {"both process names",
       "special.ai-model-ollama",
       {".ollama/models/blobs/sha", ".ollama/models/manifests/m"},
       ollama,
       ScanItemStatus::requires_close,
       true,
       true,
       true,
       true,
       {"Ollama", "ollama"}},
      {"no process list",
       "special.ai-model-gpt4all",
       {".local/share/nomic.ai/GPT4All/m.gguf"},
       std::nullopt,
       ScanItemStatus::limited,
       true,
       false,
       true,
       false,
       {}},
      {"no process list, no tool",
       "special.ai-model-keras",
       {".keras/models/m.h5"},
       std::nullopt,
       ScanItemStatus::found,
       true,
       true,
       false,
       true,
       {}},
      {"foreign layout",
       "special.ai-model-ollama",
       {".ollama/models/blobs/sha", ".ollama/models/x"},
       Index{},
       ScanItemStatus::limited,
       true,
       false,
       true,
       false,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ModelHome home;
    home.running = row.running;
    for (const auto& file : row.files) home.folder.write(file, "data");
    remember_ai_model_candidates(*home.memory, row.id, RememberedAiModelStore{"/stale", {}});
    LogCapture log;
    const auto entry = preview_of(home, row.id);
    EXPECT_EQ(entry.status, row.status);
    EXPECT_EQ(entry.available, row.available);
    EXPECT_EQ(entry.selectable, row.selectable);
    EXPECT_EQ(entry.requires_app_close, row.requires_close);
    EXPECT_EQ(entry.running_processes, row.processes);
    EXPECT_EQ(remembered_ai_model_candidates(*home.memory, row.id).has_value(), row.remembered);
    if (row.status == ScanItemStatus::not_applicable) {
      EXPECT_EQ(entry.scan_elapsed_ms, 0U);
    }
    if (row.name == "foreign layout") {
      ASSERT_EQ(log.events("ai_model_preview_failed").size(), 1U);
      EXPECT_NE(log.events("ai_model_preview_failed")[0].find(
                    "provider_id=special.ai-model-ollama reason=ollamaModelRootStructureMismatch root="),
                std::string::npos);
    }
  }

  AiModelPreviewServices homeless;
  homeless.locations = [] { return std::optional<AiModelLocationContext>(); };
  const auto all = preview_ai_model_storage(ai_model_providers(), homeless, {}, {},
                                            platform::host::testing::ClockForTests{}.clock());
  ASSERT_EQ(all.size(), 13U);
  for (const auto& entry : all) {
    EXPECT_EQ(entry.status, ScanItemStatus::limited);
    EXPECT_TRUE(entry.available);
  }
  const auto placeholders = ai_model_placeholder_previews(*homeless.memory, ScanItemStatus::not_applicable);
  ASSERT_EQ(placeholders.size(), 13U);
  EXPECT_FALSE(placeholders[0].available);
  EXPECT_TRUE(placeholders[12].requires_app_close);
}

// A preview thread that failed lists each store limited: one whose
// application must be closed first still says so, and what an earlier
// preview found is dropped so that no execution acts on it.
TEST(AiModelPreview, TheFallbackRecordsKeepTheCloseFlagAndDropWhatWasRemembered) {
  AiModelPreviewServices services;
  services.locations = [] { return std::optional<AiModelLocationContext>(); };
  std::vector<std::shared_ptr<const SpecialCleaner>> cleaners;
  for (const auto& provider : ai_model_providers()) {
    remember_ai_model_candidates(*services.memory, provider.cleaner_id, RememberedAiModelStore{"/earlier", {}});
    cleaners.push_back(make_ai_model_storage_cleaner(provider, services));
  }
  const auto records = fallback_special_cleaner_previews(cleaners);
  ASSERT_EQ(records.size(), ai_model_providers().size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& provider = ai_model_providers()[i];
    SCOPED_TRACE(provider.cleaner_id);
    EXPECT_EQ(records[i].rule_id, provider.cleaner_id);
    EXPECT_EQ(records[i].status, ScanItemStatus::limited);
    EXPECT_TRUE(records[i].available);
    EXPECT_FALSE(records[i].selectable);
    EXPECT_EQ(records[i].group, CleanupRuleGroup::ai);
    EXPECT_EQ(records[i].requires_app_close, !provider.process_names.empty());
    EXPECT_FALSE(remembered_ai_model_candidates(*services.memory, provider.cleaner_id).has_value());
  }
}

TEST(AiModelPreview, AStoreRootInAnExcludedFolderIsNotOffered) {
  ModelHome home;
  home.folder.write(".cache/huggingface/hub/models--a/blob", "123");
  auto excluded = resolve_cleanup_exclusions(std::vector<std::string>{(home.hub() / "models--a").native()});
  ASSERT_TRUE(excluded);
  LogCapture log;
  const auto entry = preview_of(home, "special.ai-model-hugging-face", *excluded);
  EXPECT_EQ(entry.status, ScanItemStatus::limited);
  EXPECT_FALSE(entry.selectable);
  EXPECT_EQ(log.events("ai_model_preview_failed").size(), 1U);
}

CleanerExecutionContext execution(const ValidatedSourceSelection* selection = nullptr, bool dry_run = false) {
  CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                  .clock = platform::host::testing::ClockForTests{}.clock()};
  context.selection = selection;
  context.dry_run = dry_run;
  return context;
}

ValidatedSourceSelection selection_of(std::vector<fs::path> paths,
                                      CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::include) {
  ValidatedSourceSelection selection;
  selection.mode = mode;
  for (const auto& path : paths) selection.keys.push_back(cleanup_source_key(path.native()));
  std::ranges::sort(selection.keys);
  return selection;
}

TEST(AiModelExecution, DeletesOnlyWhatIsUnchangedSincePreview) {
  ModelHome home;
  home.folder.write(".cache/huggingface/hub/models--keep/blob", "12345");
  home.folder.write(".cache/huggingface/hub/models--gone/blob", "1234567");
  home.folder.write(".cache/huggingface/hub/models--touched/blob", "123");
  constexpr std::string_view id = "special.ai-model-hugging-face";
  ASSERT_EQ(preview_of(home, id).source_count, 3U);
  const auto touched = home.hub() / "models--touched/blob";
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));

  const auto dry = execute_ai_model_storage_cleaner(*home.memory, id, execution(nullptr, true), {});
  EXPECT_EQ(dry.status, CleanupActionStatus::failed);
  EXPECT_EQ(dry.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(dry.affected_item_count, 2U);
  EXPECT_EQ(dry.failed_item_count, 1U);
  EXPECT_EQ(dry.released_bytes, 0U);
  EXPECT_TRUE(fs::exists(home.hub() / "models--gone"));

  const auto selection = selection_of({home.hub() / "models--keep"}, CleanupSourceSelectionMode::exclude);
  std::vector<std::string> reported;
  auto context = execution(&selection);
  context.report_item = [&](std::string_view path, std::uint64_t, std::uint64_t) { reported.emplace_back(path); };
  const auto result = execute_ai_model_storage_cleaner(*home.memory, id, context, {});
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(result.bytes_expected, 10U);
  EXPECT_EQ(result.released_bytes, 7U);
  EXPECT_EQ(result.affected_item_count, 1U);
  EXPECT_EQ(result.failed_item_count, 1U);
  EXPECT_FALSE(fs::exists(home.hub() / "models--gone"));
  EXPECT_TRUE(fs::exists(touched));
  EXPECT_TRUE(fs::exists(home.hub() / "models--keep"));
  EXPECT_EQ(reported, (std::vector<std::string>{(home.hub() / "models--gone").native()}));
  EXPECT_EQ(remembered_ai_model_candidates(*home.memory, id)->candidates.size(), 2U);

  // The deleted source is no longer available to a second run that names it.
  const auto again_selection = selection_of({home.hub() / "models--gone"});
  const auto again = execute_ai_model_storage_cleaner(*home.memory, id, execution(&again_selection), {});
  EXPECT_EQ(again.status, CleanupActionStatus::failed);
  EXPECT_EQ(again.reason_code, CleanupReasonCode::preflightFailed);
}

TEST(AiModelExecution, EarlyRefusalsAndDryRun) {
  ModelHome home;
  home.folder.write(".lmstudio/models/pub/a/w.gguf", "1234");
  home.folder.write(".lmstudio/models/pub/b/w.gguf", "12");
  constexpr std::string_view id = "special.ai-model-lm-studio";
  const auto none = selection_of({home.folder.path() / "elsewhere"});
  const auto nothing =
      selection_of({home.folder.path() / ".lmstudio/models/pub/a", home.folder.path() / ".lmstudio/models/pub/b"},
                   CleanupSourceSelectionMode::exclude);

  remember_ai_model_candidates(*home.memory, id, std::nullopt);
  EXPECT_EQ(execute_ai_model_storage_cleaner(*home.memory, id, execution(), {}).reason_code,
            CleanupReasonCode::preflightFailed);
  EXPECT_EQ(execute_ai_model_storage_cleaner(*home.memory, "special.ai-model-nope", execution(), {}).reason_code,
            CleanupReasonCode::cleanerUnavailable);

  ASSERT_EQ(preview_of(home, id).status, ScanItemStatus::found);
  // What one program's preview found is no list for another program's cleaner.
  AiModelCandidateMemory elsewhere;
  const auto other_program =
      execute_ai_model_storage_cleaner(elsewhere, id, execution(nullptr, true), home.services().capture_processes);
  EXPECT_EQ(other_program.reason_code, CleanupReasonCode::preflightFailed);
  const auto unknown =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(&none), home.services().capture_processes);
  EXPECT_EQ(unknown.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(unknown.failed_item_count, 1U);

  const auto excluded_all =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(&nothing), home.services().capture_processes);
  EXPECT_EQ(excluded_all.status, CleanupActionStatus::completed);
  EXPECT_EQ(excluded_all.failed_item_count, 0U);

  const auto dry =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(nullptr, true), home.services().capture_processes);
  EXPECT_EQ(dry.status, CleanupActionStatus::previewed);
  EXPECT_EQ(dry.bytes_expected, 6U);
  EXPECT_EQ(dry.affected_item_count, 2U);
  EXPECT_EQ(dry.released_bytes, 0U);

  home.running = Index{.executable_paths = {}, .name_keys = {"lms"}, .process_count = 1};
  const auto blocked =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(), home.services().capture_processes);
  EXPECT_EQ(blocked.status, CleanupActionStatus::blocked);
  EXPECT_EQ(blocked.reason_code, CleanupReasonCode::runningProcesses);
  EXPECT_EQ(blocked.running_processes, (std::vector<std::string>{"lms"}));
  EXPECT_EQ(blocked.failed_item_count, 2U);
  EXPECT_EQ(blocked.bytes_expected, 6U);
  EXPECT_TRUE(fs::exists(home.folder.path() / ".lmstudio/models/pub/a/w.gguf"));

  home.running.reset();
  const auto no_index =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(), home.services().capture_processes);
  EXPECT_EQ(no_index.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(no_index.bytes_expected, 6U);

  // The root is checked again at execution: now inside an excluded folder, nothing goes.
  home.running = Index{};
  auto context = execution();
  auto excluded = resolve_cleanup_exclusions(std::vector<std::string>{(home.folder.path() / ".lmstudio").native()});
  ASSERT_TRUE(excluded);
  context.exclusions = *excluded;
  LogCapture log;
  const auto refused = execute_ai_model_storage_cleaner(*home.memory, id, context, home.services().capture_processes);
  EXPECT_EQ(refused.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(log.events("ai_model_root_refused").size(), 1U);
  EXPECT_TRUE(fs::exists(home.folder.path() / ".lmstudio/models/pub/b/w.gguf"));
}

TEST(AiModelExecution, AWholeOllamaStoreGoesAsOneItemAndCancellationStopsTheWalk) {
  ModelHome home;
  home.folder.write(".ollama/models/blobs/sha256-1", "1234");
  home.folder.write(".ollama/models/manifests/registry/m", "12");
  constexpr std::string_view id = "special.ai-model-ollama";
  ASSERT_EQ(preview_of(home, id).status, ScanItemStatus::found);
  auto context = execution();
  context.cancelled = [] { return true; };
  const auto cancelled = execute_ai_model_storage_cleaner(*home.memory, id, context, home.services().capture_processes);
  EXPECT_EQ(cancelled.status, CleanupActionStatus::failed);
  EXPECT_EQ(cancelled.failed_item_count, 1U);
  EXPECT_TRUE(fs::exists(home.folder.path() / ".ollama/models"));

  const auto result =
      execute_ai_model_storage_cleaner(*home.memory, id, execution(), home.services().capture_processes);
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.released_bytes, 6U);
  EXPECT_EQ(result.affected_item_count, 2U);
  EXPECT_FALSE(fs::exists(home.folder.path() / ".ollama/models"));
  EXPECT_TRUE(fs::exists(home.folder.path() / ".ollama"));
}

}  // namespace
}  // namespace quillmere::core::cleanup::model_stores
