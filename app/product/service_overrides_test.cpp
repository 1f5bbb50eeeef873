#include "app/product/service_overrides.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/product/product_context.h"
#include "core/assistant/ai_test_service.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_signer.h"
#include "desktop/updater/updater.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::product {
namespace {

namespace fake = core::assistant::fake_service;
namespace updater = desktop::updater;

// Sets the variables for the life of the object, and unsets them after.
class OverrideVariables {
 public:
  explicit OverrideVariables(std::vector<std::pair<const char*, std::string>> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name, value.c_str(), 1);
  }
  ~OverrideVariables() {
    for (const auto& [name, value] : values_) ::unsetenv(name);
  }
  OverrideVariables(const OverrideVariables&) = delete;
  OverrideVariables& operator=(const OverrideVariables&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> values_;
};

// The updater made from the product's configuration, as the program makes it at start.
updater::Updater configured_updater(bool trust_configured_authority, const std::filesystem::path& downloads = {}) {
  auto settings = updater::updater_settings(product_context(desktop::assets::fixture_asset_table()));
  EXPECT_TRUE(settings) << settings.error().diagnostic;
  auto ca_file = trust_configured_authority ? settings->ca_file : std::nullopt;
  updater::UpdateTarget target;
  target.current_version = "1.1.4";
  const auto clock = platform::host::testing::ClockForTests().clock();
  return updater::Updater(clock, std::move(*settings), target, updater::curl_http_get(clock, false, ca_file),
                          downloads);
}

TEST(ServiceOverrides, ATestBuildReachesAStandInThatItsGivenAuthorityVouchesFor) {
  fake::AiTestService service;
  desktop::testing::Signer signer;
  const std::string package(5000, 'q');
  service.set_script([&](const fake::ReceivedRequest& request) {
    if (request.path == "/package.deb") return fake::ScriptedAnswer{.pieces = {package}};
    nlohmann::json reply = {{"version", "1.2.0"},
                            {"url", service.origin() + "/package.deb"},
                            {"signature", signer.signature(package, true)}};
    return fake::ScriptedAnswer{.headers = {{"Content-Type", "application/json"}}, .pieces = {reply.dump()}};
  });
  OverrideVariables variables(
      {{kUpdateEndpointVariable, service.origin() + "/api/updates/latest?v={{current_version}}"},
       {kUpdatePublicKeyVariable, signer.public_key()},
       {kFeedbackOriginVariable, service.origin()},
       {kServiceCaFileVariable, service.certificate().string()}});

  const auto overrides = service_overrides();
  EXPECT_EQ(overrides.feedback_origin, service.origin());
  EXPECT_EQ(overrides.ca_file, service.certificate());

  auto offer = configured_updater(true).check(test_support::patience(), {});
  ASSERT_TRUE(offer) << offer.error().diagnostic;
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.2.0");
  test_support::TempFolder downloads("quillmere-update-downloads");
  auto downloaded = configured_updater(true, downloads.path()).download(**offer, [](const nlohmann::json&) {});
  ASSERT_TRUE(downloaded) << downloaded.error().diagnostic;
  EXPECT_EQ(std::filesystem::file_size(*downloaded), package.size());
  EXPECT_EQ(service.received().front().path, "/api/updates/latest");

  // The extra authority is the only thing that lets the stand-in's certificate through: without
  // it the same address is refused, as verification never goes off.
  auto refused = configured_updater(false).check(test_support::patience(), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().diagnostic.find("certificate"), std::string::npos) << refused.error().diagnostic;
}

TEST(ServiceOverrides, AnEmptyOrRelativeSettingCountsAsUnset) {
  // An AI service origin without its signing key could only ever fail to sign: neither is taken.
  OverrideVariables variables({{kUpdateEndpointVariable, ""},
                               {kServiceCaFileVariable, "relative/ca.pem"},
                               {kAiServiceOriginVariable, "https://127.0.0.1:9"}});
  const auto overrides = service_overrides();
  EXPECT_FALSE(overrides.update_endpoint);
  EXPECT_FALSE(overrides.ca_file);
  EXPECT_FALSE(overrides.feedback_origin);
  EXPECT_FALSE(overrides.ai_service_origin);
  EXPECT_FALSE(overrides.ai_service_signing_key);
}

}  // namespace
}  // namespace quillmere::app::product
