#include "app/labels/native_labels.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "catalog/embedded_documents.h"
#include "base/text/utf8_text.h"
#include "desktop/plugins/store.h"

namespace quillmere::app::labels {

namespace {

constexpr std::array<std::string_view, 5> kLanguages = {"en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR"};

struct PrefixRow {
  std::string_view prefix;
  std::size_t language;  // index into kLanguages
};
// Traditional Chinese regions come before the bare "zh", which would otherwise claim them.
constexpr std::array<PrefixRow, 8> kLanguagePrefixes = {
    {{"zh-tw", 2}, {"zh-hk", 2}, {"zh-mo", 2}, {"zh-hant", 2}, {"zh", 1}, {"ja", 3}, {"ko", 4}, {"en", 0}}};

// Parsed once, by the first caller on any thread, and never changed or freed afterwards.
const std::vector<nlohmann::json>& parsed_label_documents() {
  static const std::vector<nlohmann::json> documents = [] {
    std::vector<nlohmann::json> parsed;
    for (auto language : kLanguages) {
      auto document = catalog::find_document(catalog::label_documents(), language);
      try {
        if (!document) throw std::runtime_error(std::string("no document for ") + std::string(language));
        parsed.push_back(nlohmann::json::parse(document->text));
      } catch (const std::exception& error) {
        // A build embeds only documents that parse; anything else is a defect of the build.
        std::fprintf(stderr, "validated locale resource: %s\n", error.what());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    return parsed;
  }();
  return documents;
}

std::size_t language_index(std::string_view tag) {
  auto trimmed = base::text::trim_unicode_white_space(tag);
  std::string normalised(trimmed);
  for (auto& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kLanguagePrefixes) {
    std::string_view text = normalised;
    if (text == row.prefix ||
        (text.starts_with(row.prefix) && text.size() > row.prefix.size() && text[row.prefix.size()] == '-')) {
      return row.language;
    }
  }
  return 0;
}

// "zh_TW.UTF-8@euro" → "zh-TW"; nothing for an empty value and the C and POSIX locales.
std::optional<std::string> locale_to_tag(std::string_view value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag(value);
  for (auto& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

NativeLabels native_labels_for_locale(std::string_view tag) {
  auto index = language_index(tag);
  return NativeLabels{std::string(kLanguages[index]), &parsed_label_documents()[index]};
}

std::optional<std::string> preferred_ui_language() {
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view entries(list);
    if (auto tag = locale_to_tag(entries.substr(0, entries.find(':')))) return tag;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return locale_to_tag(value);
  }
  return std::nullopt;
}

NativeLabels resolve_native_labels(const nlohmann::json* stored_settings, const SystemLanguage& system_language) {
  if (stored_settings && stored_settings->is_object()) {
    auto language = stored_settings->find("language");
    if (language != stored_settings->end() && language->is_string()) {
      return native_labels_for_locale(language->get_ref<const std::string&>());
    }
  }
  auto system = system_language ? system_language() : preferred_ui_language();
  return native_labels_for_locale(system.value_or("en-US"));
}

NativeLabels load_native_labels(const desktop::host::AppHandle& app, const SystemLanguage& system_language) {
  std::optional<nlohmann::json> settings;
  if (auto registry = app.state<desktop::plugins::StoreRegistry>()) {
    if (auto store = (*registry)->open("settings.json")) settings = (*store)->get("settings");
  }
  return resolve_native_labels(settings ? &*settings : nullptr, system_language);
}

std::string_view native_label_text(const nlohmann::json& document, std::string_view pointer) {
  if (!pointer.starts_with('/')) return kMissingLabel;
  const nlohmann::json* node = &document;
  std::size_t start = 1;
  while (true) {
    auto end = pointer.find('/', start);
    auto token = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string name;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        name += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        name += token[i];
      }
    }
    if (!node->is_object()) return kMissingLabel;
    auto it = node->find(name);
    if (it == node->end()) return kMissingLabel;
    node = &*it;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // An empty text would leave a menu entry or a dialog button blank.
  if (!node->is_string() || node->get_ref<const std::string&>().empty()) return kMissingLabel;
  return node->get_ref<const std::string&>();
}

void handle_settings_store_change(const std::function<void()>& monitoring_refresh, std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return;
  auto key = payload.find("key");
  if (key != payload.end() && key->is_string() && key->get_ref<const std::string&>() == "settings") {
    monitoring_refresh();
  }
}

std::uint64_t listen_for_settings_changes(const desktop::host::AppHandle& app,
                                          std::function<void()> monitoring_refresh) {
  return app.listen_any("store://change",
                        [refresh = std::move(monitoring_refresh)](const std::string&, const std::string& payload) {
                          handle_settings_store_change(refresh, payload);
                        });
}

}  // namespace quillmere::app::labels
