#include "core/cleanup/rules/custom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "core/cleanup/rules/rule_paths.h"
#include "core/cleanup/rules/rule_set.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::rules {
namespace {

// Folders by state; every existing folder passes the execution check unless refused.
class FixtureChecker final : public CustomRootChecker {
 public:
  std::map<std::string, PathState> states;
  std::map<std::string, std::string> refusals;
  // Refusals of the protection policy, under the protected reason, by why the folder is protected.
  std::map<std::string, CustomRootProtection> protected_refusals;
  PathDialect dialect() const override { return PathDialect::host; }
  PathState state(std::string_view path) const override {
    auto it = states.find(std::string(path));
    return it == states.end() ? PathState::not_found : it->second;
  }
  std::expected<std::string, shared::error::CoreError> validate_for_execution(std::string_view root) const override {
    std::string path(root);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (auto it = protected_refusals.find(path); it != protected_refusals.end()) {
      auto refused = shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, "protected");
      refused.reason = shared::error::CoreErrorReason::CustomRootProtected;
      return std::unexpected(std::move(refused));
    }
    if (auto it = refusals.find(path); it != refusals.end()) {
      return std::unexpected(
          shared::error::make_core_error(shared::error::CoreErrorCode::PermissionDenied, it->second));
    }
    return path;
  }
  CustomRootProtection protection_of(std::string_view root) const override {
    auto it = protected_refusals.find(std::string(root));
    return it == protected_refusals.end() ? CustomRootProtection::system : it->second;
  }
  void add_directories(std::initializer_list<std::string_view> paths) {
    for (auto p : paths) states[std::string(p)] = PathState::directory;
  }
};

CustomCleanupRule custom(std::string id, std::vector<std::string> roots) {
  CustomCleanupRule rule;
  rule.schema_version = 1;
  rule.id = std::move(id);
  rule.name = "Logs";
  rule.roots = std::move(roots);
  rule.name_patterns = {" *.log "};
  rule.recursive = true;
  return rule;
}

TEST(CustomRulesTest, RecordReadsAsTheFrontEndSendsIt) {
  auto rule = base::json::read_json<CustomCleanupRule>(
      R"({"schemaVersion":1,"id":"a","name":"n","roots":["/x"],"namePatterns":["*"],)"
      R"("modifiedTime":{"mode":"olderThan","days":30},"recursive":false})");
  ASSERT_TRUE(rule) << rule.error().display();
  EXPECT_EQ(rule->modified_time.index(), 1u);
  EXPECT_FALSE(rule->remove_empty_directories);
  auto array = base::json::read_json<CustomCleanupRule>(R"([1,"a","n",["/x"],["*"],null,null,["newerThan",7],true])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(std::get<2>(array->modified_time).days, 7u);
  auto short_array = base::json::read_json<CustomCleanupRule>(R"([1,"a","n",["/x"],["*"],null,null,{"mode":"any"}])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct CustomCleanupRule with 10 elements"), std::string::npos);
}

TEST(CustomRulesTest, ChecksOfOneRule) {
  struct Case {
    const char* name;
    std::function<void(CustomCleanupRule&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& r) { r.schema_version = 2; }, "unsupported custom cleanup rule schema version"},
      {"64-byte id", [](auto& r) { r.id = std::string(64, 'a'); }, ""},
      {"65-byte id", [](auto& r) { r.id = std::string(65, 'a'); }, "a custom cleanup rule has an invalid identifier"},
      {"underscore", [](auto& r) { r.id = "a_b"; }, "a custom cleanup rule has an invalid identifier"},
      {"blank name", [](auto& r) { r.name = "   "; }, "a custom cleanup rule has an invalid name"},
      {"80 two-byte characters",
       [](auto& r) {
         r.name.clear();
         for (int i = 0; i < 80; ++i) r.name += "\xC3\xA9";
       },
       ""},
      {"no roots", [](auto& r) { r.roots.clear(); }, "a custom cleanup rule has an invalid directory count"},
      {"no patterns", [](auto& r) { r.name_patterns.clear(); },
       "a custom cleanup rule has an invalid filename pattern count"},
      {"double star", [](auto& r) { r.name_patterns = {"**"}; }, "a custom cleanup filename pattern is invalid"},
      {"slash", [](auto& r) { r.name_patterns = {"a/b"}; }, "a custom cleanup filename pattern is invalid"},
      {"sizes",
       [](auto& r) {
         r.minimum_bytes = 5;
         r.maximum_bytes = 4;
       },
       "custom cleanup size limits are inconsistent"},
      {"equal sizes",
       [](auto& r) {
         r.minimum_bytes = 5;
         r.maximum_bytes = 5;
       },
       ""},
      {"0 days",
       [](auto& r) { r.modified_time = CustomCleanupModifiedTime(std::in_place_index<1>, CustomCleanupDays{0}); },
       "a custom cleanup modification age is invalid"},
      {"3651 days",
       [](auto& r) { r.modified_time = CustomCleanupModifiedTime(std::in_place_index<2>, CustomCleanupDays{3651}); },
       "a custom cleanup modification age is invalid"},
      {"3650 days",
       [](auto& r) { r.modified_time = CustomCleanupModifiedTime(std::in_place_index<2>, CustomCleanupDays{3650}); },
       ""},
  };
  for (const auto& c : cases) {
    auto rule = custom("rule-1", {"/data"});
    c.change(rule);
    std::set<std::string> seen;
    auto result = validate_custom_cleanup_rule(rule, seen);
    EXPECT_EQ(result ? std::string() : result.error().diagnostic, c.message) << c.name;
  }
  std::set<std::string> seen;
  EXPECT_TRUE(validate_custom_cleanup_rule(custom("a", {"/d"}), seen));
  EXPECT_TRUE(validate_custom_cleanup_rule(custom("A", {"/d"}), seen));
  EXPECT_EQ(validate_custom_cleanup_rule(custom("a", {"/d"}), seen).error().diagnostic,
            "custom cleanup rule identifiers must be unique");
}

TEST(CustomRulesTest, ResolutionKeepsExistingFoldersAndCountsMissingOnes) {
  FixtureChecker checker;
  checker.add_directories({"/", "/data", "/data/logs"});
  checker.states["/data/link"] = PathState::link;
  checker.states["/data/file"] = PathState::other;
  const std::vector<CustomCleanupRule> rules{custom("one", {"/data/logs", "/data/gone"}),
                                             custom("two", {"/data/gone/", "/data/gone"}),
                                             custom("three", {"/nowhere"})};
  auto resolved = resolve_custom_cleanup_rules(rules, checker);
  ASSERT_TRUE(resolved) << resolved.error().diagnostic;
  ASSERT_EQ(resolved->rules.size(), 1u);
  EXPECT_EQ(resolved->rules[0].roots, std::vector<std::string>{"/data/logs"});
  EXPECT_EQ(resolved->missing_root_count, 2u);

  for (const char* bad : {"relative/logs", "/data/../etc", "/data/link/x", "/data/file"}) {
    const std::vector<CustomCleanupRule> one{custom("bad", {bad})};
    EXPECT_EQ(resolve_custom_cleanup_rules(one, checker).error().diagnostic,
              "a custom cleanup directory could not be validated")
        << bad;
  }
  const std::vector<CustomCleanupRule> many(21, custom("x", {"/data"}));
  EXPECT_EQ(resolve_custom_cleanup_rules(many, checker).error().diagnostic, "too many custom cleanup rules");
  EXPECT_EQ(compile_custom_cleanup_rules(many, checker).error().diagnostic, "too many custom cleanup rules");
}

// On this machine's own folders: the log names why a folder was refused, by
// rule and folder index, while the user reads only the generic message.
TEST(CustomRulesTest, ResolutionOnRealFoldersLogsEachRefusalAndSkip) {
  test_support::TempFolder folder;
  folder.write("logs/a.log", "x");
  folder.write("plain.txt", "x");
  std::filesystem::create_directory_symlink(folder.path() / "logs", folder.path() / "linked");
  const auto at = [&](std::string_view name) { return (folder.path() / name).string(); };
  const auto checker = host_custom_root_checker({});
  struct Case {
    std::string root, line;
  };
  const Case cases[] = {
      {at(std::string(300, 'n')),
       "custom_cleanup_root_rejected rule_index=1 root_index=1 reason=invalidRoot diagnostic=custom cleanup "
       "directory metadata failed: InvalidFilename"},
      {at("plain.txt/inner"),
       "custom_cleanup_root_rejected rule_index=1 root_index=1 reason=invalidRoot diagnostic=custom cleanup roots "
       "must be directories"},
      {at("linked/inner"),
       "custom_cleanup_root_rejected rule_index=1 root_index=1 reason=invalidRoot diagnostic=custom cleanup "
       "directories cannot contain links"},
      {"logs",
       "custom_cleanup_root_rejected rule_index=1 root_index=1 reason=invalidRoot diagnostic=custom cleanup "
       "directories must be absolute normalized paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    test_support::LogCapture log;
    const std::vector<CustomCleanupRule> rules{custom("one", {at("logs")}), custom("two", {at("gone"), c.root})};
    auto resolved = resolve_custom_cleanup_rules(rules, *checker);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().diagnostic, "a custom cleanup directory could not be validated");
    EXPECT_EQ(log.events("custom_cleanup_root_skipped"),
              std::vector<std::string>{"custom_cleanup_root_skipped rule_index=1 root_index=0 reason=notFound"});
    EXPECT_EQ(log.events("custom_cleanup_root_rejected"), std::vector<std::string>{c.line});
  }
}

TEST(CustomRulesTest, CompiledRuleKeepsOutermostFoldersAndBuildsItsMatcher) {
  FixtureChecker checker;
  auto rule = custom("logs", {"/data/a/b", "/data/a", "/data/a/"});
  rule.minimum_bytes = 10;
  rule.maximum_bytes = std::numeric_limits<std::uint64_t>::max();
  rule.modified_time = CustomCleanupModifiedTime(std::in_place_index<1>, CustomCleanupDays{30});
  rule.recursive = false;
  rule.remove_empty_directories = true;
  std::set<std::string> seen;
  auto compiled = compile_custom_cleanup_rule(rule, seen, checker);
  ASSERT_TRUE(compiled) << compiled.error().diagnostic;
  EXPECT_EQ(compiled->id, "custom.logs");
  EXPECT_EQ(compiled->roots, std::vector<std::string>{"/data/a"});
  EXPECT_EQ(compiled->category, CleanupCategory::custom);
  EXPECT_TRUE(compiled->remove_empty_directories);
  using K = CompiledMatcherKind;
  const CompiledMatcher expected{K::all_of,
                                 {},
                                 0,
                                 {{K::file_only, {}, 0, {}},
                                  {K::name_glob, {"*.log"}, 0, {}},
                                  {K::larger_than_bytes, {}, 9, {}},
                                  {K::smaller_than_bytes, {}, std::numeric_limits<std::uint64_t>::max(), {}},
                                  {K::older_than_days, {}, 30, {}},
                                  {K::max_depth, {}, 1, {}}}};
  EXPECT_EQ(compiled->matcher, expected);

  checker.refusals["/data/b"] = "custom cleanup cannot own protected user content";
  const std::vector<CustomCleanupRule> refused{custom("r", {"/data/ok", "/data/b"})};
  EXPECT_EQ(compile_custom_cleanup_rules(refused, checker).error().diagnostic,
            "custom cleanup cannot own protected user content");
}

// Every folder refused at once, each with its own reason; a folder not there, or not yet a whole
// path, is not refused here (the scan skips the one, the rule's own check tells the other).
TEST(CustomRulesTest, EachRefusedFolderIsToldWithItsOwnReason) {
  using Reason = shared::error::CoreErrorReason;
  using P = CustomRootProtection;
  FixtureChecker checker;
  checker.add_directories({"/", "/data", "/data/ok", "/data/odd", "/home", "/home/u", "/home/u/Documents", "/tmp", "/etc"});
  checker.states["/data/link"] = PathState::link;
  checker.states["/data/file"] = PathState::other;
  checker.protected_refusals = {
      {"/home/u", P::home}, {"/home/u/Documents", P::userFolder}, {"/tmp", P::sharedTemporary},
      {"/", P::holdsHome},  {"/etc", P::system},
  };
  checker.refusals["/data/odd"] = "custom cleanup directory metadata failed: Other";
  const std::vector<std::string> roots{"/data/ok",  " /home/u ", "/home/u/Documents", "/tmp",       "/",
                                       "/etc",      "/data/link/inner", "/data/file", "/data/gone", "relative",
                                       "/data/odd"};
  const auto refused = check_custom_cleanup_roots(roots, checker);
  std::vector<std::tuple<std::string, std::optional<Reason>, std::optional<P>>> told;
  for (const auto& r : refused) told.emplace_back(r.path, r.reason, r.protection);
  const decltype(told) expected{
      {" /home/u ", Reason::CustomRootProtected, P::home},
      {"/home/u/Documents", Reason::CustomRootProtected, P::userFolder},
      {"/tmp", Reason::CustomRootProtected, P::sharedTemporary},
      {"/", Reason::CustomRootProtected, P::holdsHome},
      {"/etc", Reason::CustomRootProtected, P::system},
      {"/data/link/inner", Reason::CustomRootLinked, std::nullopt},
      {"/data/file", Reason::CustomRootNotFolder, std::nullopt},
      {"/data/odd", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(told, expected);
}

TEST(RuleSetTest, CatalogChecksInTheirOrder) {
  auto base = [] {
    CompiledCleanupRule r;
    r.id = "app.x";
    r.applicability = {DeclarativeApplicabilitySource{}};
    r.evidence = "rebuilt on demand";
    r.verified_at = "2026-09-17";
    r.roots = {"/home/u/.cache/x"};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(CompiledCleanupRule&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"schema first",
       [](auto& r) {
         r.schema_version = 2;
         r.id = "BAD";
       },
       "cleanup rule BAD uses an unsupported schema version"},
      {"version", [](auto& r) { r.rule_version = 0; }, "cleanup rule app.x must have a positive version"},
      {"empty id", [](auto& r) { r.id = ""; }, "cleanup rule  has an invalid ID"},
      {"capital", [](auto& r) { r.id = "app.X"; }, "cleanup rule app.X has an invalid ID"},
      {"default before probes",
       [](auto& r) {
         r.default_selected = true;
         r.applicability.clear();
       },
       "cleanup rule app.x is not safe and cannot be selected by default"},
      {"no probe", [](auto& r) { r.applicability.clear(); }, "cleanup rule app.x has no applicability probe"},
      {"high impact", [](auto& r) { r.risk = SourceRisk::high_impact; },
       "high-impact cleanup rule app.x must use a dedicated cleaner"},
      {"candidate", [](auto& r) { r.lifecycle = SourceLifecycle::candidate; },
       "unverified or disabled rule app.x cannot enter the production catalog"},
      {"deprecated", [](auto& r) { r.lifecycle = SourceLifecycle::deprecated; }, ""},
      {"blank evidence", [](auto& r) { r.evidence = " \n\t"; }, "cleanup rule app.x has no verification evidence"},
      {"blank date", [](auto& r) { r.verified_at = " "; }, "cleanup rule app.x has no verification date"},
      {"relative root",
       [](auto& r) {
         r.roots = {"/a", "b"};
       },
       "cleanup rule app.x contains a non-absolute root at index 1"},
      {"equal roots",
       [](auto& r) {
         r.roots = {"/a", "/a"};
       },
       "cleanup rule app.x contains overlapping roots at indexes 0 and 1"},
      {"nested root",
       [](auto& r) {
         r.roots = {"/b", "/a", "/a/c"};
       },
       "cleanup rule app.x contains overlapping roots at indexes 1 and 2"},
  };
  for (const auto& c : cases) {
    auto rule = base();
    c.change(rule);
    auto result = check_compiled_catalog(std::span(&rule, 1), PathDialect::host);
    EXPECT_EQ(result ? std::string() : result.error().diagnostic, c.message) << c.name;
  }
  std::vector<CompiledCleanupRule> twice{base(), base()};
  EXPECT_EQ(check_compiled_catalog(twice, PathDialect::host).error().diagnostic, "Duplicate cleanup rule ID: app.x");
  twice[1].id = "app.w";
  twice[0].category = twice[1].category = CleanupCategory::application;
  EXPECT_EQ(check_compiled_catalog(twice, PathDialect::host).error().diagnostic,
            "scan plan ownership conflict: app.x and app.w use the same root and priority");

  const CompiledCleanupRule windows_rule = [&] {
    auto r = base();
    r.roots = {"C:"};
    return r;
  }();
  EXPECT_EQ(check_compiled_catalog(std::span(&windows_rule, 1), PathDialect::windows).error().diagnostic,
            "cleanup rule app.x contains a non-absolute root at index 0");
}

// The catalog check normalizes each root once and compares the texts; that
// must agree with the path rules it stands in for, in both dialects.
TEST(RuleSetTest, NormalizedContainmentAgreesWithThePathRules) {
  struct ContainmentCase {
    PathDialect dialect;
    const char* path;
    const char* base;
    bool within;
  };
  const std::vector<ContainmentCase> cases{
      {PathDialect::windows, "C:\\A\\B", "c:/a", true},
      {PathDialect::windows, "C:\\A\\", "c:\\a", true},
      {PathDialect::windows, "C:\\ab", "C:\\a", false},
      {PathDialect::windows, "C:\\a", "C:\\a\\b", false},
      {PathDialect::windows, "C:\\x", "C:", true},
      {PathDialect::windows, "\\\\?\\C:\\a\\b", "C:\\A", true},
      {PathDialect::windows, "D:\\a", "C:\\a", false},
      {PathDialect::host, "/a/b", "/a", true},
      {PathDialect::host, "/a//b/", "/a/b", true},
      {PathDialect::host, "/ab", "/a", false},
      {PathDialect::host, "/x", "/", true},
      {PathDialect::host, "/", "/x", false},
      {PathDialect::host, "/A", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule_path_is_within(c.dialect, c.path, c.base), c.within) << c.path << " in " << c.base;
    EXPECT_EQ(rule_normalized_path_is_within(c.dialect, rule_normalize_path(c.dialect, c.path),
                                             rule_normalize_path(c.dialect, c.base)),
              c.within)
        << c.path << " in " << c.base;
  }
}

TEST(RuleSetTest, MetadataDigestFramesEachFieldAndFollowsOrder) {
  CompiledCleanupRule a, b;
  a.id = "ab";
  a.evidence = "c";
  b.id = "a";
  b.evidence = "bc";
  const std::vector<CompiledCleanupRule> ab{a, b}, ba{b, a};
  EXPECT_NE(compute_catalog_metadata_digest(ab, SourcePlatform::windows),
            compute_catalog_metadata_digest(ba, SourcePlatform::windows));
  // Evidence and date stand side by side: unframed, "x" + "yz" and "xy" + "z" would hash alike.
  auto x = a, y = a;
  x.evidence = "x";
  x.verified_at = "yz";
  y.evidence = "xy";
  y.verified_at = "z";
  EXPECT_NE(compute_catalog_metadata_digest(std::span(&x, 1), SourcePlatform::linux),
            compute_catalog_metadata_digest(std::span(&y, 1), SourcePlatform::linux));
  EXPECT_EQ(compute_catalog_metadata_digest({}, SourcePlatform::linux).size(), 64u);

  FixtureChecker checker;
  auto environment = host_rule_environment();
  auto empty = load_cleanup_rules({}, false, SourcePlatform::linux, *environment, checker,
                                  platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<CustomCleanupRule> bad{custom("x", {})};
  EXPECT_EQ(load_cleanup_rules(bad, true, SourcePlatform::linux, *environment, checker,
                               platform::host::testing::ClockForTests{}.clock())
                .error()
                .diagnostic,
            "a custom cleanup rule has an invalid directory count");
}

// Acting as the super-user, a folder of the user's choosing can reach every
// account's files: each home keeps its protected content, and the temporary
// folders all accounts share are never taken whole.
TEST(ValidateUserChosenRoot, CoversEveryHomeTheProcessCanReach) {
  shared::protected_paths::HostProtectionContext context;
  context.home = "/root";
  const std::vector<std::filesystem::path> accounts{"/home/ada", "/", "/srv/builds/"};
  const auto superuser = shared::protected_paths::user_chosen_root_guard(context, true, accounts);
  const auto ordinary = shared::protected_paths::user_chosen_root_guard(context, false, accounts);
  EXPECT_EQ(ordinary.homes, (std::vector<std::filesystem::path>{"/root"}));
  EXPECT_TRUE(ordinary.shared_temporary_folders.empty());

  struct Case {
    std::string root;
    std::string as_superuser;  // "" when accepted
    std::string as_user;
  };
  const std::string content = "custom cleanup cannot own protected user content";
  const std::string home = "custom cleanup cannot own the user home directory";
  const std::string temporary = "custom cleanup cannot own a shared temporary folder";
  const std::vector<Case> cases{
      {"/home/ada/.ssh", content, ""},
      {"/home/ada", home, ""},
      {"/srv/builds/.git/objects", content, ""},
      {"/srv/builds", home, ""},
      {"/root/.gnupg", content, content},
      {"/tmp", temporary, ""},
      {"/var/tmp", temporary, ""},
      {"/home", "custom cleanup cannot own a folder that holds a home", ""},
      {"/srv/", "custom cleanup cannot own a folder that holds a home", ""},
      {"/var", "custom cleanup cannot own a folder that holds a shared temporary folder", ""},
      {"/var/log", "", ""},
      {"/tmp/build-cache", "", ""},
      {"/home/ada/.cache/thumbnails", "", ""},
      {"/var/cache/app", "", ""},
  };
  for (const auto& c : cases) {
    const auto as_superuser = validate_user_chosen_root(c.root, superuser);
    EXPECT_EQ(as_superuser ? std::string() : as_superuser.error().diagnostic, c.as_superuser) << c.root;
    const auto as_user = validate_user_chosen_root(c.root, ordinary);
    EXPECT_EQ(as_user ? std::string() : as_user.error().diagnostic, c.as_user) << c.root;
  }
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
