#include "platform/system_resources/program_hosts.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace quillmere::platform::system_resources {
namespace {

namespace fs = std::filesystem;

TEST(ProgramHostsTest, HostsAreKnownByTheResolvedFileName) {
  struct Case {
    std::string_view name;
    ProgramHostKind kind;
  };
  const Case cases[] = {
      {"python3.11", ProgramHostKind::Interpreter},
      {"bash", ProgramHostKind::Shell},
      {"ld-linux-x86-64.so.2", ProgramHostKind::Launcher},
      {"ld-linux-aarch64.so.1", ProgramHostKind::Launcher},
      {"ld-linux.so.2", ProgramHostKind::Launcher},
      {"ld64.so.2", ProgramHostKind::Launcher},
      {"ld-2.31.so", ProgramHostKind::Launcher},
      {"ld-musl-x86_64.so.1", ProgramHostKind::Launcher},
      {"ld.so", ProgramHostKind::Launcher},
      {"memcheck-amd64-linux", ProgramHostKind::Launcher},  // what a valgrind process runs
      {"callgrind-arm64-linux", ProgramHostKind::Launcher},
      {"valgrind", ProgramHostKind::Launcher},
      {"qemu-system-x86_64", ProgramHostKind::Interpreter},
      {"qemu-system-aarch64", ProgramHostKind::Interpreter},
      {"wine64-preloader", ProgramHostKind::Interpreter},
      {"wine64", ProgramHostKind::Interpreter},
      {"electron25", ProgramHostKind::Interpreter},
      {"beam.smp", ProgramHostKind::Interpreter},
      {"erl", ProgramHostKind::Interpreter},
      {"pwsh", ProgramHostKind::Interpreter},
      {"gawk", ProgramHostKind::Interpreter},
      {"mawk", ProgramHostKind::Interpreter},
      {"awk", ProgramHostKind::Interpreter},
      {"ld", ProgramHostKind::None},  // the link editor
      {"ldconfig", ProgramHostKind::None},
      {"ld.so.conf", ProgramHostKind::None},
      {"ld-foo.sort", ProgramHostKind::None},
      {"memcheck-linux", ProgramHostKind::None},
      {"myapp-amd64-linux", ProgramHostKind::None},
      {"qemu-img", ProgramHostKind::None},
      {"node-gyp", ProgramHostKind::None},
      // A build of an interpreter under a name of its own is still the interpreter.
      {"python3.11-dbg", ProgramHostKind::Interpreter},
      {"python3.11d", ProgramHostKind::Interpreter},
      {"python3.13t", ProgramHostKind::Interpreter},
      {"python-dbg", ProgramHostKind::Interpreter},
      {"pypy3-c", ProgramHostKind::Interpreter},
      {"lua5.4-debug", ProgramHostKind::Interpreter},
      {"lua-language-server", ProgramHostKind::None},
      {"php-fpm8.2", ProgramHostKind::None},
      {"pythonista", ProgramHostKind::None},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(program_host_kind_of_name(test_case.name), test_case.kind) << test_case.name;
  }
}

// Each case names its program with `group`: cases of one group must be one program (same file and
// key), cases of different groups never. An empty group expects a program that cannot be told.
TEST(ProgramHostsTest, EachProgramAHostRunsIsTellableFromItsOtherRuns) {
  const fs::path loader = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  const fs::path python = "/usr/bin/python3.11";
  const fs::path valgrind = "/usr/libexec/valgrind/memcheck-amd64-linux";
  const fs::path qemu = "/usr/bin/qemu-system-x86_64";
  const fs::path wine = "/usr/lib/wine/wine64-preloader";
  const fs::path electron = "/usr/lib/electron/electron";
  const fs::path beam = "/usr/lib/erlang/erts-13.1/bin/beam.smp";
  const fs::path pwsh = "/opt/microsoft/powershell/7/pwsh";
  const fs::path gawk = "/usr/bin/gawk";
  const fs::path mawk = "/usr/bin/mawk";
  // What the process sees at the paths its command line gives: links followed.
  const std::map<std::string, fs::path, std::less<>> files{
      {"/usr/bin/python3", python},
      {"/usr/local/bin/py", python},  // a link not named like an interpreter
      {"/usr/bin/sleep", "/usr/bin/sleep"},
      {"./build/app", "/home/ann/project/build/app"},
      {"/lib64/ld-linux-x86-64.so.2", loader},
  };
  // The script files the process finds from its working folder, each with the file it is now; a
  // named pipe ("feed"), a deleted script or anything else that is no regular file is not listed.
  std::map<std::string, host::FileIdentity, std::less<>> scripts{
      {"backup.sh", {1, 31}}, {"deploy.sh", {1, 32}}, {"replaced.sh", {1, 33}}};
  const ProgramFileResolver resolve = [&](std::string_view argument,
                                          ProgramArgument kind) -> std::optional<ResolvedFile> {
    if (kind == ProgramArgument::Script) {
      const auto found = scripts.find(argument);
      if (found == scripts.end()) return std::nullopt;
      return ResolvedFile{"/home/ann/project/" + found->first, found->second};
    }
    const auto found = files.find(argument);
    if (found == files.end()) return std::nullopt;
    return ResolvedFile{found->second, {2, std::hash<std::string>{}(found->second.string())}};
  };
  const std::string erl_head[] = {"beam.smp", "--", "-root", "/usr/lib/erlang", "-progname",
                                  "erl",      "--", "-home", "/root",           "--"};
  const auto erl = [&](std::vector<std::string> tail) {
    std::vector<std::string> line(std::begin(erl_head), std::end(erl_head));
    line.insert(line.end(), tail.begin(), tail.end());
    return line;
  };
  const fs::path project = "/home/ann/project";
  struct Case {
    fs::path executable;
    std::vector<std::string> command_line;
    std::string group;
    std::string label;
    fs::path file;  // the executable itself when empty
    ProgramHostKind kind;
    std::optional<fs::path> folder;
  };
  // A program its host runs itself.
  const auto run = [&](fs::path executable, std::vector<std::string> line, std::string group, std::string label,
                       std::optional<fs::path> folder = std::nullopt) {
    return Case{std::move(executable),        std::move(line),          std::move(group), std::move(label), {},
                ProgramHostKind::Interpreter, folder ? folder : project};
  };
  // A program a launcher starts.
  const auto started = [&](fs::path launcher, std::vector<std::string> line, std::string group, std::string label,
                           fs::path file, ProgramHostKind kind = ProgramHostKind::Interpreter) {
    return Case{
        std::move(launcher), std::move(line), std::move(group), std::move(label), std::move(file), kind, project};
  };
  // A process whose program cannot be told.
  const auto untold = [&](fs::path executable, std::vector<std::string> line,
                          ProgramHostKind kind = ProgramHostKind::Interpreter) {
    return Case{std::move(executable), std::move(line), "", "", {}, kind, project};
  };
  constexpr auto kLauncher = ProgramHostKind::Launcher;
  constexpr auto kPlain = ProgramHostKind::None;
  const std::vector<Case> cases{
      // The dynamic loader runs the program after its options; that program is a host again.
      started(loader, {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", "-c", "A"}, "ld python A", "-c A", python),
      started(loader, {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", "-c", "B"}, "ld python B", "-c B", python),
      started(loader, {"ld.so", "/usr/local/bin/py", "-c", "A"}, "ld python A", "-c A", python),
      started(loader, {"ld.so", "--library-path", "/opt/lib", "--inhibit-cache", "/usr/bin/python3", "-c", "A"},
              "ld with options python A", "-c A", python),
      started(loader, {"ld.so", "/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", "-c", "A"}, "ld ld python A", "-c A",
              python),
      started(loader, {"ld.so", "/usr/bin/sleep", "70"}, "ld sleep", "", "/usr/bin/sleep", kPlain),
      started(loader, {"ld.so", "/usr/bin/sleep", "80"}, "ld sleep", "", "/usr/bin/sleep", kPlain),
      started(loader, {"ld.so", "--argv0", "/usr/bin/python3", "/usr/bin/sleep", "80"}, "ld argv0 sleep", "",
              "/usr/bin/sleep", kPlain),
      untold(loader, {"ld.so", "--frobnicate", "/usr/bin/sleep"}, kLauncher),
      untold(loader, {"ld.so", "--preload"}, kLauncher),
      untold(loader, {"ld.so", "--list-diagnostics"}, kLauncher),
      untold(loader, {"ld.so", "sleep", "1"}, kLauncher),  // a bare name is not followed
      untold(loader, {"ld.so", "/usr/bin/gone"}, kLauncher),
      started(loader,
              {"ld.so", "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2",
               "/lib64/ld-linux-x86-64.so.2", "/usr/bin/sleep"},
              "", "", loader, kLauncher),  // too many launchers in a row
      // valgrind runs its client inside its tool's file.
      started(valgrind, {"/usr/bin/valgrind.bin", "--leak-check=full", "-q", "./build/app", "--port", "1"},
              "valgrind app", "", "/home/ann/project/build/app", kPlain),
      started(valgrind, {"valgrind", "/usr/bin/python3", "-c", "A"}, "valgrind python A", "-c A", python),
      untold(valgrind, {"valgrind", "--help"}, kLauncher),
      // An interpreter: identical runs in one folder are one program, other code is another.
      run(python, {"python3", "-c", "A"}, "python A", "-c A"),
      run(python, {"python3", "-c", "A"}, "python A", "-c A"),
      run(python, {"python3", "-c", "B"}, "python B", "-c B"),
      run(python, {"python3", "-c", "A"}, "python A elsewhere", "-c A", "/srv"),
      run(python, {"python3", "-c", "print(1)\nprint(2)"}, "python lines", "-c print(1) print(2)"),
      untold(python, {"python3"}),
      // A module is found on the search path its environment gives: without one it cannot be told.
      untold(python, {"python3", "-m", "http.server"}),
      untold(python, {"python3", "-Im", "http.server"}),
      started("/usr/bin/bash", {"bash", "backup.sh"}, "bash backup", "backup.sh", {}, ProgramHostKind::Shell),
      untold("/usr/bin/bash", {"-bash"}, ProgramHostKind::Shell),
      // A script read from a descriptor or the standard input: two different scripts read so from
      // one folder have the same command line, so no run of one is told from a run of the other.
      untold("/usr/bin/bash", {"bash", "/dev/fd/3"}, ProgramHostKind::Shell),
      untold("/usr/bin/bash", {"bash", "/proc/self/fd/11"}, ProgramHostKind::Shell),
      untold("/usr/bin/bash", {"bash", "-s", "3"}, ProgramHostKind::Shell),
      untold(python, {"python3", "-", "3"}),
      untold(python, {"python3", "/dev/fd/0"}),
      untold(python, {"python3", "/dev/stdin"}),
      // A script read through a named pipe, or deleted since it was started.
      untold("/usr/bin/bash", {"bash", "feed"}, ProgramHostKind::Shell),
      untold(python, {"python3", "/home/ann/project/gone.py"}),
      // An option's value is not the script.
      started("/usr/bin/bash", {"bash", "-o", "pipefail", "deploy.sh"}, "bash deploy", "deploy.sh", {},
              ProgramHostKind::Shell),
      // A virtual machine.
      run(qemu,
          {"qemu-system-x86_64", "-enable-kvm", "-m", "2048", "-name", "guest=web,debug-threads=on", "-drive",
           "file=/vm/web.qcow2,if=virtio"},
          "vm web", "web"),
      run(qemu, {"qemu-system-x86_64", "-m", "1024", "-drive", "file=/vm/db.qcow2,format=qcow2"}, "vm db", "db.qcow2"),
      run(qemu, {"qemu-system-x86_64", "-enable-kvm", "-m", "512", "/vm/test.img"}, "vm image", "test.img"),
      run(qemu, {"qemu-system-x86_64", "-kernel", "/boot/vmlinuz", "-append", "console=ttyS0"}, "vm kernel", "vmlinuz"),
      untold(qemu, {"qemu-system-x86_64", "-m", "512", "-nographic"}),
      untold(qemu, {"qemu-system-x86_64", "-vnc", ":1"}),
      // Wine, before and after it moves the program's name to the front.
      run(wine, {"/usr/lib/wine/wine64-preloader", "/usr/lib/wine/wine64", "C:\\Games\\game.exe", "-windowed"},
          "wine game", "game.exe"),
      run(wine, {"C:\\Program Files\\Editor\\editor.exe", "notes.txt"}, "wine editor", "editor.exe"),
      run(wine, {"C:\\Program Files\\Viewer\\viewer.exe", "notes.txt"}, "wine viewer", "viewer.exe"),
      run("/usr/lib/wine/wine64", {"wine64", "setup.exe"}, "wine setup", "setup.exe"),
      untold(wine, {"wine64-preloader", "wine64", "--version"}),
      // Electron: every process of one application folder is that application.
      run(electron, {"electron", "."}, "notes app", "notes-app", "/home/ann/notes-app"),
      run(electron, {"electron", "--type=renderer", "--app-path=/home/ann/notes-app", "--enable-sandbox"}, "notes app",
          "notes-app"),
      run(electron, {"electron", "/opt/Chat/resources/app.asar"}, "chat app", "Chat"),
      untold(electron, {"electron", "--type=gpu-process"}),
      Case{electron, {"electron", "app"}, "", "", {}, ProgramHostKind::Interpreter, std::nullopt},  // no folder
      // Erlang.
      run(beam, erl({"-sname", "rabbit", "-s", "rabbit", "boot", "-noshell"}), "beam rabbit", "-s rabbit boot"),
      run(beam, erl({"-noshell", "-s", "elixir", "start_cli", "-extra", "/srv/jobs/report.exs"}), "beam report",
          "report.exs"),
      run(beam, erl({"-noshell", "-eval", "io:format(\"hi\")"}), "beam eval", "-eval io:format(\"hi\")"),
      run(beam, erl({"-sname", "cache"}), "beam cache", "cache"),
      untold(beam, erl({})),
      // PowerShell.
      run(pwsh, {"pwsh", "-NoProfile", "-File", "/srv/tasks/backup.ps1", "-Verbose"}, "pwsh backup", "backup.ps1"),
      run(pwsh, {"pwsh", "/srv/tasks/clean.ps1"}, "pwsh clean", "clean.ps1"),
      run(pwsh, {"pwsh", "-ExecutionPolicy", "Bypass", "-f", "deploy.ps1"}, "pwsh deploy", "deploy.ps1"),
      run(pwsh, {"pwsh", "-nop", "-c", "Get-Process", "pwsh"}, "pwsh command", "-c Get-Process pwsh"),
      untold(pwsh, {"pwsh", "-NoExit", "-Command", "Set-Location /tmp"}),
      untold(pwsh, {"pwsh"}),
      // awk: program files, source texts or the inline program.
      run(mawk, {"awk", "-F:", "{print $1}", "/etc/passwd"}, "awk first", "{print $1}"),
      run(mawk, {"awk", "-F", ":", "{print $2}", "/etc/passwd"}, "awk second", "{print $2}"),
      run(mawk, {"mawk", "-W", "interactive", "{print}"}, "awk print", "{print}"),
      run(gawk, {"gawk", "-v", "n=1", "-f", "/home/ann/sum.awk", "data.txt"}, "awk sum", "-f sum.awk"),
      run(gawk, {"gawk", "--file=/home/ann/count.awk"}, "awk count", "-f count.awk"),
      run(gawk, {"gawk", "-e", "BEGIN { x = 1 }", "-e", "END { print x }"}, "awk sources", "BEGIN { x = 1 }"),
      untold(mawk, {"mawk"}),
  };
  std::map<std::string, std::pair<fs::path, std::string>> groups;
  std::map<std::pair<fs::path, std::string>, std::string> programs;
  for (const auto& test_case : cases) {
    std::string where = test_case.executable.string() + ":";
    for (const auto& argument : test_case.command_line) where += " " + argument;
    const auto program = hosted_program(test_case.executable, test_case.command_line, test_case.folder, resolve);
    ASSERT_TRUE(program.has_value()) << where;
    EXPECT_EQ(program->file, test_case.file.empty() ? test_case.executable : test_case.file) << where;
    EXPECT_EQ(program->kind, test_case.kind) << where;
    if (program->file != test_case.executable) {
      EXPECT_TRUE(program->launched) << where;
    }
    EXPECT_EQ(program->label, test_case.label) << where;
    if (test_case.group.empty()) {
      EXPECT_EQ(program->key, "") << where;
      continue;
    }
    ASSERT_FALSE(program->key.empty()) << where;
    const std::pair<fs::path, std::string> identity{program->file, program->key};
    const auto [group, first] = groups.emplace(test_case.group, identity);
    EXPECT_EQ(group->second, identity) << where << " differs from the other runs of " << test_case.group;
    const auto [known, new_program] = programs.emplace(identity, test_case.group);
    EXPECT_EQ(known->second, test_case.group) << where << " is taken for " << known->second;
  }
  // A script file replaced at its path is another program, though its command line is the same.
  const auto before = hosted_program("/usr/bin/bash", {"bash", "replaced.sh"}, project, resolve);
  scripts["replaced.sh"] = {1, 34};
  const auto after = hosted_program("/usr/bin/bash", {"bash", "replaced.sh"}, project, resolve);
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(before->key.empty());
  EXPECT_NE(before->key, after->key);
  EXPECT_FALSE(hosted_program("/usr/bin/sleep", {"sleep", "1"}, std::nullopt, resolve).has_value());
  EXPECT_FALSE(hosted_program("/usr/bin/ld", {"ld", "a.o"}, std::nullopt, resolve).has_value());
}

}  // namespace
}  // namespace quillmere::platform::system_resources
