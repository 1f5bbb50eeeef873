#include "core/applications/uninstall/system_classification.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::core::applications::uninstall {
namespace {

using platform::inventory::ascii_iequal;
using platform::inventory::ascii_lower_text;
using platform::inventory::trim_unicode_white_space;

constexpr std::string_view kClassificationTarget = "quillmere_core::applications::uninstall::system_classification";

constexpr std::array<std::string_view, 28> kBuiltinFamilies{
    "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
    "Microsoft.WindowsNotepad_8wekyb3d8bbwe",
    "Microsoft.Windows.Photos_8wekyb3d8bbwe",
    "Microsoft.Paint_8wekyb3d8bbwe",
    "Microsoft.MSPaint_8wekyb3d8bbwe",
    "Microsoft.ScreenSketch_8wekyb3d8bbwe",
    "Microsoft.WindowsCamera_8wekyb3d8bbwe",
    "Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe",
    "Microsoft.WindowsAlarms_8wekyb3d8bbwe",
    "Microsoft.WindowsMaps_8wekyb3d8bbwe",
    "Microsoft.MicrosoftStickyNotes_8wekyb3d8bbwe",
    "Microsoft.People_8wekyb3d8bbwe",
    "microsoft.windowscommunicationsapps_8wekyb3d8bbwe",
    "MicrosoftCorporationII.QuickAssist_8wekyb3d8bbwe",
    "Microsoft.StartExperiencesApp_8wekyb3d8bbwe",
    "Microsoft.WindowsFeedbackHub_8wekyb3d8bbwe",
    "Microsoft.GetHelp_8wekyb3d8bbwe",
    "Microsoft.Getstarted_8wekyb3d8bbwe",
    "Microsoft.YourPhone_8wekyb3d8bbwe",
    "Microsoft.WindowsStore_8wekyb3d8bbwe",
    "Microsoft.StorePurchaseApp_8wekyb3d8bbwe",
    "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe",
    "Microsoft.WindowsTerminal_8wekyb3d8bbwe",
    "Microsoft.Windows.SecHealthUI_cw5n1h2txyewy",
    "Microsoft.SecHealthUI_8wekyb3d8bbwe",
    "MicrosoftWindows.Client.WebExperience_cw5n1h2txyewy",
    "Microsoft.ZuneMusic_8wekyb3d8bbwe",
    "Microsoft.ZuneVideo_8wekyb3d8bbwe",
};

constexpr std::array<std::string_view, 19> kSharedFamilies{
    "Microsoft.HEIFImageExtension_8wekyb3d8bbwe",
    "Microsoft.HEVCVideoExtension_8wekyb3d8bbwe",
    "Microsoft.AV1VideoExtension_8wekyb3d8bbwe",
    "Microsoft.AVCEncoderVideoExtension_8wekyb3d8bbwe",
    "Microsoft.VP9VideoExtensions_8wekyb3d8bbwe",
    "Microsoft.MPEG2VideoExtension_8wekyb3d8bbwe",
    "Microsoft.WebMediaExtensions_8wekyb3d8bbwe",
    "Microsoft.WebpImageExtension_8wekyb3d8bbwe",
    "Microsoft.RawImageExtension_8wekyb3d8bbwe",
    "Microsoft.WidgetsPlatformRuntime_8wekyb3d8bbwe",
    "Microsoft.ApplicationCompatibilityEnhancements_8wekyb3d8bbwe",
    "MicrosoftWindows.CrossDevice_cw5n1h2txyewy",
    "Microsoft.Xbox.TCUI_8wekyb3d8bbwe",
    "Microsoft.XboxIdentityProvider_8wekyb3d8bbwe",
    "Microsoft.XboxSpeechToTextOverlay_8wekyb3d8bbwe",
    "Microsoft.XboxGameOverlay_8wekyb3d8bbwe",
    "Microsoft.Winget.Source_8wekyb3d8bbwe",
    "Microsoft.BingSearch_8wekyb3d8bbwe",
    "MicrosoftCorporationII.WindowsSubsystemForLinux_8wekyb3d8bbwe",
};

constexpr std::array<std::string_view, 6> kRuntimePrefixes{
    "microsoft .net runtime - ",
    "microsoft .net host - ",
    "microsoft .net host fx resolver - ",
    "microsoft windows desktop runtime - ",
    "microsoft asp.net core ",
    "microsoft .net framework ",
};

bool sc_in_family_table(std::span<const std::string_view> table, std::string_view identifier) {
  for (const auto family : table) {
    if (ascii_iequal(family, identifier)) return true;
  }
  return false;
}

bool sc_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool sc_is_ascii_alnum(char c) { return sc_is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to `max_parts` dot-separated parts of digits, no leading zeros, each at most 65,535.
bool sc_is_version(std::string_view text, std::size_t min_parts, std::size_t max_parts) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 5) return false;
    for (const char c : piece) {
      if (!sc_is_ascii_digit(c)) return false;
    }
    if (piece.size() > 1 && piece.front() == '0') return false;
    if (std::stoul(std::string(piece)) > 65535) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= min_parts && parts <= max_parts;
}

bool sc_is_channel(std::string_view text) {
  for (const std::string_view word : {"preview", "experimental", "p", "e"}) {
    if (text.starts_with(word)) {
      const auto rest = text.substr(word.size());
      if ((rest.size() == 1 || rest.size() == 2) && std::ranges::all_of(rest, sc_is_ascii_alnum)) return true;
    }
  }
  return false;
}

bool sc_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool is_shared_framework_package_name(std::string_view n) {
  if (constexpr std::string_view main = "microsoftcorporationii.winappruntime.main."; n.starts_with(main)) {
    const auto r = n.substr(main.size());
    const auto dash = r.find('-');
    if (dash == std::string_view::npos) return sc_is_version(r, 1, 2);
    return sc_is_version(r.substr(0, dash), 1, 2) && !r.substr(dash + 1).empty() && sc_is_channel(r.substr(dash + 1));
  }
  if (constexpr std::string_view singleton = "microsoftcorporationii.winappruntime.singleton";
      n.starts_with(singleton)) {
    const auto r = n.substr(singleton.size());
    return r.empty() || (r.front() == '-' && sc_is_channel(r.substr(1)));
  }
  if (constexpr std::string_view ddlm = "microsoft.winappruntime.ddlm."; n.starts_with(ddlm)) {
    std::vector<std::string_view> pieces;
    std::string_view r = n.substr(ddlm.size());
    for (std::size_t at = 0;;) {
      const auto dash = r.find('-', at);
      pieces.push_back(r.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
      if (dash == std::string_view::npos) break;
      at = dash + 1;
    }
    if (pieces.size() != 2 && pieces.size() != 3) return false;
    if (!sc_is_version(pieces[0], 4, 4)) return false;
    if (pieces[1] != "x8" && pieces[1] != "x6" && pieces[1] != "a6") return false;
    return pieces.size() == 2 || sc_is_channel(pieces[2]);
  }
  if (constexpr std::string_view pack = "microsoft.languageexperiencepack"; n.starts_with(pack)) {
    const auto tag = n.substr(pack.size());
    if (tag.size() < 2 || tag.size() > 35) return false;
    if (!((tag.front() >= 'a' && tag.front() <= 'z') || (tag.front() >= 'A' && tag.front() <= 'Z'))) return false;
    std::size_t piece = 0;
    for (const char c : tag) {
      if (c == '-') {
        if (piece == 0) return false;
        piece = 0;
      } else if (!sc_is_ascii_alnum(c)) {
        return false;
      } else {
        ++piece;
      }
    }
    return piece > 0;
  }
  return false;
}

bool is_shared_runtime_display_name(std::string_view display_name) {
  const std::string t = ascii_lower_text(trim_unicode_white_space(display_name));
  constexpr std::string_view clr = "microsoft system clr types for sql server ";
  if (t.size() > 41 && t.starts_with(clr)) {
    std::string_view rest = t;
    if (t.size() >= 48 && (rest.ends_with(" (x64)") || rest.ends_with(" (x86)"))) {
      rest.remove_suffix(6);
    } else if (t.size() >= 50 && rest.ends_with(" (arm64)")) {
      rest.remove_suffix(8);
    }
    const auto year = rest.substr(clr.size());
    if (year.size() == 4 && std::ranges::all_of(year, sc_is_ascii_digit) && year.starts_with("20")) return true;
  } else if (t == "microsoft edge webview2 runtime") {
    return true;
  }
  constexpr std::string_view vc = "microsoft visual c++ ";
  if (t.starts_with(vc)) {
    if (t.size() <= vc.size() || !sc_is_ascii_digit(t[vc.size()])) return false;
    const std::string_view from = std::string_view(t).substr(vc.size());
    return sc_contains(from, " redistributable") || sc_contains(from, " minimum runtime") ||
           sc_contains(from, " additional runtime");
  }
  for (const auto prefix : kRuntimePrefixes) {
    if (t.size() <= prefix.size() || !t.starts_with(prefix) || !sc_is_ascii_digit(t[prefix.size()])) continue;
    const std::string_view rest = std::string_view(t).substr(prefix.size());
    if (sc_contains(rest, "sdk") || sc_contains(rest, "targeting") || sc_contains(rest, "developer") ||
        sc_contains(rest, "preview")) {
      continue;
    }
    if (sc_contains(prefix, "asp.net")) {
      if (sc_contains(rest, "shared framework")) return true;
      continue;
    }
    return true;
  }
  return false;
}

ApplicationSystemKind classify_system_application(const platform::inventory::InstalledApplicationRecord& application) {
  using S = ApplicationIdentitySource;
  if (application.system_signed) return ApplicationSystemKind::windowsSystemPackage;
  for (const auto& identity : application.source_identities) {
    if (identity.source == S::windowsAppx && sc_in_family_table(kBuiltinFamilies, identity.identifier)) {
      return ApplicationSystemKind::windowsBuiltinApp;
    }
  }
  constexpr std::string_view suffix = "_8wekyb3d8bbwe";
  for (const auto& identity : application.source_identities) {
    if (identity.source != S::windowsAppx) continue;
    if (sc_in_family_table(kSharedFamilies, identity.identifier)) return ApplicationSystemKind::windowsSharedPackage;
    const std::string s = ascii_lower_text(identity.identifier);
    if (s.ends_with(suffix) &&
        is_shared_framework_package_name(std::string_view(s).substr(0, s.size() - suffix.size()))) {
      return ApplicationSystemKind::windowsSharedPackage;
    }
  }
  const bool registry_source = std::ranges::any_of(
      application.source_identities,
      [](const ApplicationSourceIdentity& i) { return i.source == S::windowsRegistry || i.source == S::windowsMsi; });
  if (registry_source && application.publisher &&
      ascii_iequal(trim_unicode_white_space(*application.publisher), "microsoft corporation") &&
      is_shared_runtime_display_name(application.name)) {
    return ApplicationSystemKind::sharedRuntime;
  }
  return ApplicationSystemKind::unclassified;
}

void log_system_classification(std::string_view operation_id, std::span<const ApplicationUninstallCandidate> candidates,
                               bool per_application_lines) {
  if (!base::log::enabled(base::log::Level::Info)) return;
  std::array<std::uint64_t, 5> counts{};
  for (const auto& candidate : candidates) {
    ++counts[static_cast<std::size_t>(candidate.system_kind)];
    if (per_application_lines && candidate.system_kind != ApplicationSystemKind::unclassified) {
      base::log::info(kClassificationTarget, "application_system_classified",
                      {{"operation_id", operation_id},
                       {"application_id", candidate.application_id},
                       {"rule_version", kSystemClassificationRuleVersion},
                       {"reason", system_kind_log_name(candidate.system_kind)}});
    }
  }
  base::log::info(kClassificationTarget, "application_system_classification_summary",
                  {{"operation_id", operation_id},
                   {"rule_version", kSystemClassificationRuleVersion},
                   {"candidate_count", static_cast<std::uint64_t>(candidates.size())},
                   {"system_package_count", counts[1]},
                   {"builtin_app_count", counts[2]},
                   {"shared_runtime_count", counts[4]},
                   {"shared_package_count", counts[3]},
                   {"unclassified_count", counts[0]}});
}

}  // namespace quillmere::core::applications::uninstall
