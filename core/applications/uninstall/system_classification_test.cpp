#include "core/applications/uninstall/system_classification.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::core::applications::uninstall {
namespace {

using K = ApplicationSystemKind;
using S = ApplicationIdentitySource;
using platform::inventory::InstalledApplicationRecord;

InstalledApplicationRecord appx(std::vector<std::string> families, bool system_signed = false) {
  InstalledApplicationRecord record;
  for (auto& family : families) record.source_identities.push_back({S::windowsAppx, std::move(family)});
  record.system_signed = system_signed;
  return record;
}

InstalledApplicationRecord registered(std::string name, std::optional<std::string> publisher,
                                      S source = S::windowsRegistry) {
  InstalledApplicationRecord record;
  record.name = std::move(name);
  record.publisher = std::move(publisher);
  record.source_identities.push_back({source, "key"});
  return record;
}

TEST(SystemClassificationTest, PackagedFamilies) {
  const std::pair<InstalledApplicationRecord, K> cases[] = {
      {appx({"Microsoft.WindowsCalculator_8wekyb3d8bbwe"}, true), K::windowsSystemPackage},
      {appx({"MICROSOFT.WINDOWSCALCULATOR_8WEKYB3D8BBWE"}), K::windowsBuiltinApp},
      {appx({"Microsoft.WindowsCalculator_8wekyb3d8bbweX"}), K::unclassified},
      {appx({"Microsoft.HEVCVideoExtension_8wekyb3d8bbwe", "Microsoft.WindowsStore_8wekyb3d8bbwe"}),
       K::windowsBuiltinApp},
      {appx({"Microsoft.HEVCVideoExtension_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.1.5_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.1.6-preview1_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Singleton_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"Microsoft.WinAppRuntime.DDLM.4000.1010.1348.0-x6_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"Microsoft.LanguageExperiencePackde-DE_8wekyb3d8bbwe"}), K::windowsSharedPackage},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.1.5.1_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.01.5_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.1.5-_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"MicrosoftCorporationII.WinAppRuntime.Main.1.5-preview_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"Microsoft.WinAppRuntime.DDLM.4000.1010.1348.0-x64_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"Microsoft.WinAppRuntime.DDLM.4000.1010.1348-x6_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"Microsoft.WindowsAppRuntime.1.5_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"Microsoft.LanguageExperiencePack1de_8wekyb3d8bbwe"}), K::unclassified},
      {appx({"Microsoft.LanguageExperiencePackde--DE_8wekyb3d8bbwe"}), K::unclassified},
      {appx({""}), K::unclassified},
  };
  for (const auto& [record, kind] : cases) {
    EXPECT_EQ(classify_system_application(record), kind) << record.source_identities.front().identifier;
  }
}

TEST(SystemClassificationTest, SharedRuntimesByPublisherSourceAndName) {
  const std::string ms = "Microsoft Corporation";
  const std::tuple<InstalledApplicationRecord, K> cases[] = {
      {registered("Microsoft Visual C++ 2015-2022 Redistributable (x64) - 14.40.33810", "microsoft corporation"),
       K::sharedRuntime},
      {registered("Microsoft Visual C++ 2015-2022 Redistributable (x64)", "  Microsoft Corporation ", S::windowsMsi),
       K::sharedRuntime},
      {registered("Microsoft Visual C++ 2015-2022 Redistributable (x64)", "Microsoft Corporation."), K::unclassified},
      {registered("Microsoft Visual C++ 2015-2022 Redistributable (x64)", std::nullopt), K::unclassified},
      {registered("Microsoft Visual C++ 2022 X64 Debug Runtime - 14.40", ms), K::unclassified},
      {registered("Microsoft Visual C++ Redistributable", ms), K::unclassified},
      {registered("Microsoft .NET Runtime - 8.0.6 (x64)", ms), K::sharedRuntime},
      {registered("Microsoft ASP.NET Core 8.0.6 - Shared Framework (x64)", ms), K::sharedRuntime},
      {registered("Microsoft ASP.NET Core 8.0.6 Targeting Pack", ms), K::unclassified},
      {registered("Microsoft .NET SDK 8.0.300 (x64)", ms), K::unclassified},
      {registered("Microsoft .NET Runtime - 9.0.0 Preview 5", ms), K::unclassified},
      {registered("Microsoft Edge WebView2 Runtime", ms), K::sharedRuntime},
      {registered("Microsoft System CLR Types for SQL Server 2019 (x64)", ms), K::sharedRuntime},
      {registered("Microsoft System CLR Types for SQL Server 2019 (x64) extra", ms), K::unclassified},
      {registered("Microsoft System CLR Types for SQL Server 1998", ms), K::unclassified},
      {registered("Microsoft Edge WebView2 Runtime", ms, S::windowsAppx), K::unclassified},
  };
  for (const auto& [record, kind] : cases) EXPECT_EQ(classify_system_application(record), kind) << record.name;
}

TEST(SystemClassificationTest, AnEmptyCatalogStillWritesTheSummary) {
  test_support::LogCapture log;
  ApplicationUninstallCandidate runtime;
  runtime.application_id = "application-1";
  runtime.system_kind = K::sharedRuntime;
  log_system_classification("7", {}, true);
  const std::vector<ApplicationUninstallCandidate> one{runtime};
  log_system_classification("8", one, true);
  EXPECT_EQ(log.events("application_system_classification_summary"),
            (std::vector<std::string>{
                "application_system_classification_summary operation_id=7 rule_version=3 candidate_count=0 "
                "system_package_count=0 builtin_app_count=0 shared_runtime_count=0 shared_package_count=0 "
                "unclassified_count=0",
                "application_system_classification_summary operation_id=8 rule_version=3 candidate_count=1 "
                "system_package_count=0 builtin_app_count=0 shared_runtime_count=1 shared_package_count=0 "
                "unclassified_count=0"}));
  EXPECT_EQ(log.events("application_system_classified"),
            std::vector<std::string>{"application_system_classified operation_id=8 application_id=application-1 "
                                     "rule_version=3 reason=shared_runtime"});
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
