#include "platform/windows/uninstall/registered_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_files.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/uninstall/trusted_programs.h"

namespace quillmere::platform::windows::uninstall {
namespace {

using api::standin::StandinTestMachine;
using Json = nlohmann::ordered_json;
using D = UninstallDiagnostic;

constexpr std::string_view kWingetTarget =
    "C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.22.0.0_x64__8wekyb3d8bbwe\\winget.exe";

class RegisteredCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json files = Json::array();
    for (const char* path :
         {"C:\\Windows\\System32\\rundll32.exe", "C:\\Windows\\SysWOW64\\rundll32.exe", "C:\\Tools\\rundll32.exe",
          "C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\msiexec.exe", "C:\\App\\u.exe",
          "C:\\App\\uninstall.cmd", "C:\\App\\setup.msi", "C:\\App\\tool.com", "C:\\Program Files\\App\\un.dll",
          "C:\\App\\un.dll", "C:\\App\\NVI2.DLL", "C:\\App\\un.ocx", "C:\\Users\\standin\\scripts\\remove.ps1",
          "C:\\Outside\\remove.ps1", "C:\\App\\100%\\u.exe"}) {
      files.push_back({{"path", path}, {"content", "MZ"}});
    }
    files.push_back({{"path", "C:\\App\\x.exe"}, {"directory", true}});
    ASSERT_TRUE(api::standin::import_world(
        *machine_,
        Json{{"files", files}, {"environment", {{"ProgramFiles", "C:\\Program Files"}, {"AppRoot", "C:\\App"}}}}));
  }

  std::filesystem::path host(std::string_view windows_path) { return *machine_->api().paths->to_host(windows_path); }

  void add_winget_alias(std::string_view family = kAppInstallerFamily, std::string_view target = kWingetTarget) {
    auto* files = dynamic_cast<api::standin::StandinFiles*>(machine_->api().reparse);
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(
        files->set_reparse_data("C:\\Users\\standin\\AppData\\Local\\Microsoft\\WindowsApps\\winget.exe",
                                api::standin::app_exec_link_reparse_data(family, kWingetApplicationId, target)));
  }

  StandinTestMachine machine_;
};

struct RejectionCase {
  std::string command;
  bool machine_scope;
  D diagnostic;
  std::string_view reason;
  std::string_view target_kind;
  std::optional<std::uint32_t> native_code = std::nullopt;
};

TEST_F(RegisteredCommandTest, RejectionTable) {
  const RejectionCase cases[] = {
      {"", true, D::command_missing, "none", "unknown"},
      {" \t", true, D::command_missing, "none", "unknown"},
      {"winget uninstall --product-code {OTHER}", true, D::unsupported_command_host, "winget_product_mismatch", "exe"},
      {"winget uninstall --product-code {KEY}", true, D::unsupported_command_host, "trusted_winget_unavailable", "exe"},
      {"winget uninstall --product-code {KEY} --silent", true, D::invalid_command, "missing_executable_suffix",
       "unknown"},
      {"MsiExec.exe /X{KEY}", true, D::relative_executable, "none", "unknown"},
      {"%Missing%\\%Also%\\u.exe", true, D::unresolved_environment, "none", "unknown"},
      {"C:\\Windows\\System32\\cmd.exe /c C:\\App\\x.bat", true, D::unsupported_command_host, "host_cmd", "exe"},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -File C:\\Outside\\remove.ps1", false,
       D::unsupported_command_host, "host_powershell", "exe"},
      {"C:\\x\\pwsh.exe -c x", true, D::unsupported_command_host, "host_pwsh", "exe"},
      {"C:\\x\\CScript.exe a.vbs", true, D::unsupported_command_host, "host_cscript", "exe"},
      {"C:\\x\\wscript.exe a.vbs", true, D::unsupported_command_host, "host_wscript", "exe"},
      {"C:\\x\\mshta.exe a.hta", true, D::unsupported_command_host, "host_mshta", "exe"},
      {"C:\\x\\regsvr32.exe /u a.dll", true, D::unsupported_command_host, "host_regsvr32", "exe"},
      {"\"C:\\App\\setup.msi\"", true, D::invalid_executable, "unsupported_target_extension", "msi"},
      {"\"C:\\App\\tool.com\"", true, D::invalid_executable, "unsupported_target_extension", "other"},
      {"\"C:\\App\\noext\"", true, D::invalid_executable, "unsupported_target_extension", "none"},
      {"C:\\App\\setup.msi", true, D::invalid_command, "missing_executable_suffix", "unknown"},
      {"C:\\App\\missing.exe /S", true, D::executable_missing, "metadata", "exe", 2},
      {"C:\\Nowhere\\u.exe", true, D::executable_missing, "metadata", "exe", 2},
      {"Q:\\u.exe", true, D::executable_missing, "metadata", "exe", 3},
      {"C:\\App\\x.exe", true, D::invalid_executable, "target_not_regular_file", "exe"},
      {"C:\\Tools\\rundll32.exe C:\\App\\un.dll,Remove", true, D::unsupported_command_host, "untrusted_rundll32_host",
       "exe"},
  };
  for (const auto& c : cases) {
    const auto result = classify_registered_uninstall_command(machine_->api(), c.command, "{KEY}", c.machine_scope);
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), (UninstallCommandRejection{c.diagnostic, std::string(c.reason),
                                                         std::string(c.target_kind), c.native_code}))
        << c.command << " -> " << result.error().reason;
  }
}

TEST_F(RegisteredCommandTest, AcceptedKinds) {
  const auto exe =
      classify_registered_uninstall_command(machine_->api(), "%ProgramFiles%\\..\\App\\u.exe /S %TEMP%", "K", true);
  ASSERT_TRUE(exe) << exe.error().reason;
  EXPECT_EQ(std::get<ExecutableCommand>(*exe), (ExecutableCommand{"C:\\Program Files\\..\\App\\u.exe", "/S %TEMP%"}));

  const auto batch =
      classify_registered_uninstall_command(machine_->api(), "C:\\App\\uninstall.cmd /quiet %X%", "K", true);
  ASSERT_TRUE(batch);
  EXPECT_EQ(std::get<BatchScriptCommand>(*batch), (BatchScriptCommand{"C:\\App\\uninstall.cmd", "/quiet %X%"}));

  // A single "%" left in a folder name is allowed.
  const auto percent = classify_registered_uninstall_command(machine_->api(), "\"C:\\App\\100%\\u.exe\"", "K", true);
  ASSERT_TRUE(percent) << percent.error().reason;

  const auto rundll = classify_registered_uninstall_command(
      machine_->api(), "c:\\windows\\system32\\RUNDLL32.EXE \"C:\\Program Files\\App\\un.dll\",Uninstall /S", "K",
      true);
  ASSERT_TRUE(rundll) << rundll.error().reason;
  const auto& r = std::get<Rundll32UninstallCommand>(*rundll);
  EXPECT_EQ(r.host_kind, "system32");
  EXPECT_EQ(r.arguments, "\"C:\\Program Files\\App\\un.dll\",Uninstall /S");
  EXPECT_TRUE(r.parameters_present);
  EXPECT_EQ(registered_command_kind(*rundll), RegisteredCommandKind::rundll32);
}

TEST_F(RegisteredCommandTest, WingetNeedsTheTrustedAliasAndTheKeyName) {
  add_winget_alias();
  ASSERT_EQ(locate_trusted_winget(machine_->api()), std::string(kWingetTarget));
  const auto winget = classify_registered_uninstall_command(machine_->api(),
                                                            "WinGet.exe Uninstall --Product-Code {abc}", "{ABC}", true);
  ASSERT_TRUE(winget);
  EXPECT_EQ(std::get<WingetProductCommand>(*winget).product_code, "{abc}");
  // A path to winget is not the winget form.
  EXPECT_EQ(classify_registered_uninstall_command(machine_->api(), "C:\\x\\winget.exe uninstall --product-code {abc}",
                                                  "{ABC}", true)
                .error()
                .diagnostic,
            D::executable_missing);
}

TEST_F(RegisteredCommandTest, TrustedWingetTable) {
  const std::pair<std::string_view, bool> targets[] = {
      {kWingetTarget, true},
      {"c:\\program files\\windowsapps\\microsoft.desktopappinstaller_1.0.0.0_x64__8wekyb3d8bbwe\\WINGET.EXE", true},
      {"C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.0.0.0_x64__8wekyb3d8bbwe\\sub\\winget.exe",
       false},
      {"C:\\Program Files\\WindowsApps\\Other.Package_1.0.0.0_x64__8wekyb3d8bbwe\\winget.exe", false},
      {"C:\\Temp\\winget.exe", false},
  };
  for (const auto& [target, trusted] : targets) {
    add_winget_alias(kAppInstallerFamily, target);
    EXPECT_EQ(locate_trusted_winget(machine_->api()).has_value(), trusted) << target;
  }
  // Both parts are compared in their lower-case comparison form.
  EXPECT_TRUE(winget_target_in_package_folder(
      machine_->api(),
      "C:\\PROGRAM FILES\\WindowsApps\\MICROSOFT.DESKTOPAPPINSTALLER_1.0.0.0_x64__8wekyb3d8bbwe\\winget.exe",
      "C:\\Program Files"));
  add_winget_alias("microsoft.desktopappinstaller_8wekyb3d8bbwe");
  EXPECT_FALSE(locate_trusted_winget(machine_->api()));
}

TEST(AppExecLinkTest, MalformedBuffersAreNotTrusted) {
  auto good = api::standin::app_exec_link_reparse_data("F", "A", "T");
  ASSERT_TRUE(parse_app_exec_link(good));
  EXPECT_EQ(parse_app_exec_link(good)->target, "T");
  auto odd = good;
  odd[4] = static_cast<std::uint8_t>(odd[4] - 1);
  EXPECT_FALSE(parse_app_exec_link(odd));
  auto version = good;
  version[8] = 2;
  EXPECT_FALSE(parse_app_exec_link(version));
  auto tag = good;
  tag[0] = 0;
  EXPECT_FALSE(parse_app_exec_link(tag));
  auto two_texts = api::standin::app_exec_link_reparse_data("F", "A", "");
  two_texts.resize(two_texts.size() - 2);  // drop the last NUL: still three pieces ("" last)
  two_texts[4] = static_cast<std::uint8_t>(two_texts.size() - 8);
  EXPECT_TRUE(parse_app_exec_link(two_texts));
  auto surrogate = api::standin::app_exec_link_reparse_data("F", "A", "T");
  surrogate[16] = 0x00;
  surrogate[17] = 0xD8;  // an unpaired high surrogate in the second text
  EXPECT_FALSE(parse_app_exec_link(surrogate));
  EXPECT_FALSE(parse_app_exec_link(std::vector<std::uint8_t>(7, 0)));
}

TEST_F(RegisteredCommandTest, Rundll32Table) {
  struct Case {
    std::string_view host;
    std::string_view arguments;
    std::optional<std::string_view> reason;  // accepted when empty
  };
  const Case cases[] = {
      {"C:\\Windows\\SysWOW64\\RUNDLL32.EXE", "C:\\App\\un.dll,Remove", {}},
      {"C:\\Windows\\System32\\rundll32.exe", "\"C:\\Program Files\\App\\un.dll\" ,Uninstall",
       "dll_missing_entry_separator"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll", "dll_missing_entry_separator"},
      {"C:\\Windows\\System32\\rundll32.exe", "", "dll_missing_entry_separator"},
      {"C:\\Windows\\System32\\rundll32.exe", ",Remove", "dll_invalid_library_token"},
      {"C:\\Windows\\System32\\rundll32.exe", "\"\",Remove", "dll_invalid_library_token"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\A\"pp\\un.dll,Remove", "dll_invalid_library_token"},
      {"C:\\Windows\\System32\\rundll32.exe", "\"C:\\App\\un.dll,Remove", "dll_unclosed_quote"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll,?Remove@@YAXXZ", {}},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll,_Uninstall$1", {}},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll,1Uninstall", "dll_invalid_entry_point"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll,Un-install", "dll_invalid_entry_point"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll, Remove", "dll_invalid_entry_point"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.dll,", "dll_invalid_entry_point"},
      {"C:\\Windows\\System32\\rundll32.exe", "%AppRoot%\\un.dll,Remove", {}},
      {"C:\\Windows\\System32\\rundll32.exe", "%NoSuch%\\un.dll,Remove", "dll_environment"},
      {"C:\\Windows\\System32\\rundll32.exe", "\\\\server\\share\\un.dll,Remove", "invalid_dll_path"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\..\\un.dll,Remove", "invalid_dll_path"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\un.ocx,Remove", "invalid_dll_path"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:un.dll,Remove", "invalid_dll_path"},
      {"C:\\Windows\\System32\\rundll32.exe", "C:\\App\\gone.dll,Remove", "dll_metadata"},
  };
  for (const auto& c : cases) {
    const auto result = validate_rundll32_uninstall_command(machine_->api(), c.host, c.arguments);
    if (!c.reason) {
      EXPECT_TRUE(result) << c.arguments << " -> " << result.error().reason;
    } else {
      ASSERT_FALSE(result) << c.arguments;
      EXPECT_EQ(result.error().reason, *c.reason) << c.arguments;
    }
  }
  const auto expanded = validate_rundll32_uninstall_command(machine_->api(), "C:\\Windows\\System32\\rundll32.exe",
                                                            "%AppRoot%\\un.dll,Remove");
  EXPECT_EQ(expanded->arguments, "\"C:\\App\\un.dll\",Remove");
  EXPECT_FALSE(expanded->parameters_present);
  EXPECT_EQ(validate_rundll32_uninstall_command(machine_->api(), "C:\\Windows\\SysWOW64\\rundll32.exe",
                                                "C:\\App\\un.dll,Remove")
                ->host_kind,
            "syswow64");
  const auto nvidia = validate_rundll32_uninstall_command(machine_->api(), "C:\\Windows\\System32\\rundll32.exe",
                                                          "C:\\App\\NVI2.DLL,UninstallPackage Display.Driver");
  EXPECT_EQ(nvidia->result_policy, Rundll32ResultPolicy::nvidia_installer);
  EXPECT_EQ(nvidia->entry_point_kind, "uninstall_package");
  const auto lower = validate_rundll32_uninstall_command(machine_->api(), "C:\\Windows\\System32\\rundll32.exe",
                                                         "C:\\App\\NVI2.DLL,uninstallpackage");
  EXPECT_EQ(lower->result_policy, Rundll32ResultPolicy::standard);
  EXPECT_EQ(lower->entry_point_kind, "named_export");

  // A library that is a link to a real library is refused.
  std::filesystem::create_symlink(host("C:\\App\\un.dll"), host("C:\\App\\link.dll"));
  const auto link = validate_rundll32_uninstall_command(machine_->api(), "C:\\Windows\\System32\\rundll32.exe",
                                                        "C:\\App\\link.dll,Remove");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), (UninstallCommandRejection{D::invalid_executable, "target_not_regular_file", "dll", {}}));
}

TEST_F(RegisteredCommandTest, UserPowershellScriptsOnlyFromTheProfileOfACurrentUserRegistration) {
  const std::string script = "C:\\Users\\standin\\scripts\\remove.ps1";
  const std::string file_form = "powershell.exe -NoProfile -ExecutionPolicy Bypass -File " + script + " -Mode=all /q";
  const auto current = classify_registered_uninstall_command(machine_->api(), file_form, "K", false);
  ASSERT_TRUE(current) << current.error().reason;
  EXPECT_EQ(std::get<UserPowershellScriptCommand>(*current),
            (UserPowershellScriptCommand{script, {"-Mode=all", "/q"}}));
  // Machine scope never takes the script form: the bare host name is relative.
  EXPECT_EQ(classify_registered_uninstall_command(machine_->api(), file_form, "K", true).error().diagnostic,
            D::relative_executable);

  const auto command_form = classify_registered_uninstall_command(
      machine_->api(),
      "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NonInteractive -Command \"& '" + script +
          "' a b\"",
      "K", false);
  ASSERT_TRUE(command_form);
  EXPECT_EQ(std::get<UserPowershellScriptCommand>(*command_form).arguments, (std::vector<std::string>{"a", "b"}));

  const std::string fall_through[] = {
      "powershell.exe -File " + script + " \"a b\"",
      "powershell.exe -File " + script + " a;b",
      "powershell.exe -File " + script + " | x",
      "powershell.exe -NoProfile -NoProfile -File " + script,
      "powershell.exe -ExecutionPolicy Unrestricted -File " + script,
      "powershell.exe -Command \"" + script + "\"",
      "powershell.exe -Command \"& " + script + "\"",
      "powershell.exe -File C:\\Outside\\remove.ps1",
      "pwsh.exe -File " + script,
  };
  for (const auto& command : fall_through) {
    const auto result = classify_registered_uninstall_command(machine_->api(), command, "K", false);
    EXPECT_FALSE(result && std::holds_alternative<UserPowershellScriptCommand>(*result)) << command;
  }
}

TEST(RegisteredCommandTextTest, SplittingAndPlainArguments) {
  EXPECT_EQ(split_quoted_arguments("a\"b c\"d  'e \"f' \"\""), (std::vector<std::string>{"ab cd", "e \"f"}));
  EXPECT_EQ(split_quoted_arguments("  x\xE3\x80\x80y "), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(split_quoted_arguments("a 'b"));
  EXPECT_TRUE(are_plain_script_arguments({}));
  EXPECT_TRUE(are_plain_script_arguments({"-a=b", "C:\\x_y/z.1"}));
  EXPECT_FALSE(are_plain_script_arguments({"a b"}));
  EXPECT_FALSE(are_plain_script_arguments({""}));
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"C:\\a.EXE", "exe"}, {"C:\\a.Ps1", "ps1"}, {"C:\\a.", "other"},  {"C:\\a.com", "other"},
      {"C:\\a", "none"},    {"C:\\", "none"},     {"C:\\.cfg", "none"},
  };
  for (const auto& [path, kind] : kinds) EXPECT_EQ(uninstall_target_kind(path), kind) << path;
}

TEST(RegisteredCommandTextTest, ApplicationIdsOfRegistrations) {
  EXPECT_EQ(derive_application_id("windows-registry:machine:tool"), "application-3f429f0178fefaf1b6031911");
  EXPECT_EQ(windows_registry_application_id("{ABC}", true), derive_application_id("windows-registry:machine:{abc}"));
  EXPECT_EQ(windows_registry_application_id("Tool", false),
            derive_application_id("windows-registry:current-user:tool"));
}

TEST_F(RegisteredCommandTest, DigestsBindKindPathAndArguments) {
  const auto a = digest_registered_uninstaller(machine_->api(), "\"C:\\App\\u.exe\" /S", "A", true);
  const auto b = digest_registered_uninstaller(machine_->api(), "\"c:\\app\\U.EXE\" /S", "B", false);
  const auto c = digest_registered_uninstaller(machine_->api(), "\"C:\\App\\u.exe\" /U", "A", true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->digest.size(), 64u);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_NE(a->digest, c->digest);
  EXPECT_EQ(digest_registered_uninstaller(machine_->api(), "", "A", true).error().diagnostic, D::command_missing);
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
