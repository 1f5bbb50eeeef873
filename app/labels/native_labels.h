#pragma once

// Texts that native code draws outside any web view (the runtime prompt, the tray and taskbar
// menus), in the interface language the user chose in the front end. The documents are the
// front end's own label catalog, compiled in.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/host/app.h"

namespace quillmere::app::labels {

// The resolved interface language ("en-US", "zh-CN", "zh-TW", "ja-JP" or "ko-KR") and its
// document, which lives until the process ends.
struct NativeLabels {
  std::string language;
  const nlohmann::json* document = nullptr;
};

// What a missing text shows as: U+2014 EM DASH.
inline constexpr std::string_view kMissingLabel = "\u2014";

// Maps any language tag to one of the five languages (en-US when nothing matches). Never fails.
NativeLabels native_labels_for_locale(std::string_view tag);

// The operating system's first preferred interface language, if it names one.
using SystemLanguage = std::function<std::optional<std::string>()>;
// On Linux: LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG, as a tag ("zh_TW.UTF-8" →
// "zh-TW"); nothing for the C and POSIX locales.
std::optional<std::string> preferred_ui_language();

// The saved language (the string member "language" of the value stored under "settings" in
// "settings.json"), otherwise the system's language, otherwise en-US. Read afresh on every call,
// so a language chosen in the front end is seen by the next caller. Never fails.
NativeLabels load_native_labels(const desktop::host::AppHandle& app, const SystemLanguage& system_language = {});
// The same rule on a value already read (nullptr when nothing is stored); `system_language` is
// asked only when no language is stored.
NativeLabels resolve_native_labels(const nlohmann::json* stored_settings, const SystemLanguage& system_language);

// The text at a JSON pointer ("/systemStatus/cpu"), borrowed from the document; kMissingLabel
// when the pointer reaches no text, or a text that is empty.
std::string_view native_label_text(const nlohmann::json& document, std::string_view pointer);

// Listener of "store://change": asks for a refresh when the changed key is exactly "settings",
// in any store. A payload that does not parse is ignored.
void handle_settings_store_change(const std::function<void()>& monitoring_refresh, std::string_view payload_json);

// Registers handle_settings_store_change application-wide for the life of the process; returns
// the listener's id.
std::uint64_t listen_for_settings_changes(const desktop::host::AppHandle& app,
                                          std::function<void()> monitoring_refresh);

}  // namespace quillmere::app::labels
