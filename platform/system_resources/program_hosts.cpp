#include "platform/system_resources/program_hosts.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/text/utf8_text.h"

namespace quillmere::platform::system_resources {
namespace {

namespace fs = std::filesystem;
using Arguments = std::span<const std::string>;

// How a host's command line names the program it runs.
enum class Naming : std::uint8_t {
  Script,
  Python,
  ShellScript,
  Awk,
  PowerShell,
  Qemu,
  Wine,
  Electron,
  Erlang,
  Loader,
  Valgrind
};

struct Host {
  ProgramHostKind kind = ProgramHostKind::None;
  Naming naming = Naming::Script;
};

constexpr std::array<std::string_view, 18> kShells{"sh",   "bash", "rbash", "dash",    "ash",  "zsh",
                                                   "fish", "ksh",  "mksh",  "pdksh",   "oksh", "osh",
                                                   "tcsh", "csh",  "yash",  "busybox", "nu",   "elvish"};

constexpr std::array<std::string_view, 19> kInterpreters{
    "python", "pypy",  "perl", "ruby", "node",   "nodejs", "deno",    "bun",   "php", "lua",
    "luajit", "tclsh", "wish", "java", "dotnet", "mono",   "rscript", "guile", "gjs"};

struct NamedHost {
  std::string_view name;
  Naming naming;
};

// Hosts whose command line names their program in a way of their own.
constexpr std::array<NamedHost, 13> kApplicationHosts{{
    {"awk", Naming::Awk},
    {"gawk", Naming::Awk},
    {"mawk", Naming::Awk},
    {"nawk", Naming::Awk},
    {"pwsh", Naming::PowerShell},
    {"wine", Naming::Wine},  // also "wine64", its version left out
    {"wine-preloader", Naming::Wine},
    {"wine64-preloader", Naming::Wine},
    {"electron", Naming::Electron},
    {"beam", Naming::Erlang},
    {"beam.smp", Naming::Erlang},
    {"erl", Naming::Erlang},
    {"valgrind", Naming::Valgrind},  // the launcher itself, before it runs its tool
}};

// valgrind runs its client inside the tool's own file, "<tool>-<architecture>-linux".
constexpr std::array<std::string_view, 12> kValgrindTools{"memcheck", "cachegrind", "callgrind", "helgrind",
                                                          "drd",      "massif",     "dhat",      "lackey",
                                                          "none",     "exp-bbv",    "exp-dhat",  "exp-sgcheck"};
constexpr std::array<std::string_view, 12> kValgrindArchitectures{
    "amd64", "x86", "arm64", "arm", "ppc32", "ppc64", "ppc64be", "ppc64le", "s390x", "mips32", "mips64", "nanomips"};

// A chain of launchers longer than this names no program this reading will follow.
constexpr std::size_t kMaxLaunchers = 4;
constexpr std::size_t kLabelLimit = 60;

template <std::size_t N>
bool listed_in(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "python3.11" → "python", "guile-3.0" → "guile", "lua5.4" → "lua"; a name of digits only stays.
std::string_view without_version(std::string_view name) {
  auto end = name.size();
  while (end > 0) {
    const char c = name[end - 1];
    if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      --end;
    } else {
      break;
    }
  }
  return end == 0 ? name : name.substr(0, end);
}

// "ld.so", "ld64.so.2", "ld-2.31.so", "ld-linux-x86-64.so.2", "ld-musl-aarch64.so.1".
bool is_loader_name(std::string_view name) {
  if (!name.starts_with("ld")) return false;
  const auto so = name.find(".so");
  if (so == std::string_view::npos) return false;
  const auto middle = name.substr(2, so - 2);
  if (!middle.empty() && middle != "64" && !middle.starts_with('-')) return false;
  const auto version = name.substr(so + 3);
  if (version.empty()) return true;
  return version.size() > 1 && version.front() == '.' &&
         std::all_of(version.begin() + 1, version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// "python3.11-dbg" → "python", "pypy3-c" → "pypy": an interpreter's name followed by its version
// and a tag of its build; the interpreter's name, or nothing.
std::optional<std::string_view> tagged_interpreter(std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto interpreter : kInterpreters) {
    if (name.size() > interpreter.size() && name.starts_with(interpreter) && name[interpreter.size()] >= '0' &&
        name[interpreter.size()] <= '9' && (!found || interpreter.size() > found->size())) {
      found = interpreter;
    }
  }
  if (found) return found;
  for (const std::string_view tag : {"-dbg", "-debug"}) {
    if (name.ends_with(tag)) {
      const auto base = without_version(name.substr(0, name.size() - tag.size()));
      if (listed_in(base, kInterpreters)) return base;
    }
  }
  return std::nullopt;
}

bool is_valgrind_tool_name(std::string_view name) {
  if (!name.ends_with("-linux")) return false;
  name.remove_suffix(std::string_view("-linux").size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return false;
  return listed_in(name.substr(0, dash), kValgrindTools) && listed_in(name.substr(dash + 1), kValgrindArchitectures);
}

std::optional<Host> host_of(std::string_view file_name) {
  if (is_loader_name(file_name)) return Host{ProgramHostKind::Launcher, Naming::Loader};
  const auto lower = lower_ascii(file_name);
  if (is_valgrind_tool_name(lower) || lower == "valgrind.bin") return Host{ProgramHostKind::Launcher, Naming::Valgrind};
  if (lower.starts_with("qemu-system-")) return Host{ProgramHostKind::Interpreter, Naming::Qemu};
  const auto base = without_version(lower);
  if (listed_in(base, kShells)) return Host{ProgramHostKind::Shell, Naming::ShellScript};
  const auto interpreter = listed_in(base, kInterpreters) ? std::optional(base) : tagged_interpreter(lower);
  if (interpreter) {
    const bool python = *interpreter == "python" || *interpreter == "pypy";
    return Host{ProgramHostKind::Interpreter, python ? Naming::Python : Naming::Script};
  }
  for (const auto& host : kApplicationHosts) {
    if (host.name == lower || host.name == base) {
      return Host{host.naming == Naming::Valgrind ? ProgramHostKind::Launcher : ProgramHostKind::Interpreter,
                  host.naming};
    }
  }
  return std::nullopt;
}

// One line of at most kLabelLimit characters: control characters would break what the page shows.
std::string label_text(std::string_view text) {
  std::string label = base::text::lossy_utf8(text);
  for (auto& c : label) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::size_t at = 0;
  std::size_t cut = 0;
  for (std::size_t chars = 0; at < label.size(); ++chars) {
    if (chars == kLabelLimit) {
      label.resize(cut);
      return label + "\u2026";
    }
    if (chars == kLabelLimit - 1) cut = at;
    at += std::max<std::size_t>(1, base::text::utf8_sequence_length(label, at));
  }
  return label;
}

// The last component of a path written with the given separators; the whole text when it ends in one.
std::string_view last_component(std::string_view path, std::string_view separators = "/") {
  const auto at = path.find_last_of(separators);
  if (at == std::string_view::npos || at + 1 == path.size()) return path;
  return path.substr(at + 1);
}

std::string joined(Arguments arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text.push_back(' ');
    text += argument;
  }
  return text;
}

std::string file_identity_text(const host::FileIdentity& file) {
  return std::to_string(file.device) + ":" + std::to_string(file.inode);
}

// The working folder is part of the program: "python3 main.py" in two projects are two programs.
std::string folder_and_arguments(const std::optional<fs::path>& working_directory, Arguments arguments) {
  std::string key = working_directory ? std::string(working_directory->native()) : std::string();
  for (const auto& argument : arguments) {
    key.push_back('\0');
    key += argument;
  }
  return key;
}

struct Named {
  std::string label;
  // Only for a host that names its program otherwise than by the folder and the arguments.
  std::optional<std::string> key;
  // The argument naming the script file the host reads its program from, when it reads one.
  std::string script{};
  // A Python module the program is, with the options that steer where it is looked for.
  std::string module{};
  bool ignores_environment = false;  // -E, -I
  bool safe_path = false;            // -P, -I: the working folder is not searched
};
using ProgramName = std::optional<Named>;

// An interpreter or a shell: the script file, or the code, module or archive an option gives.
ProgramName script_program(Arguments arguments, bool shell) {
  static constexpr std::array<std::string_view, 8> kInlineProgramOptions{"-c", "-m",     "-e",      "-E",
                                                                         "-p", "--eval", "--print", "-jar"};
  // Options whose value is the next argument, so that value is no script.
  static constexpr std::array<std::string_view, 6> kShellValuedOptions{"-o", "+o",          "-O",
                                                                       "+O", "--init-file", "--rcfile"};
  static constexpr std::array<std::string_view, 2> kInterpreterValuedOptions{"-W", "-X"};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (listed_in(std::string_view(argument), kInlineProgramOptions) && i + 1 < arguments.size()) {
      // An archive is read from its file, as a script is.
      return Named{label_text(argument + " " + arguments[i + 1]), {}, argument == "-jar" ? arguments[i + 1] : ""};
    }
    // The program comes from the standard input ("-s" to a shell, "-" to either) or a descriptor:
    // two different scripts read that way from one folder have the same command line, so nothing
    // tells one from the other and each process stands alone.
    if (argument == "-" || (shell && argument == "-s")) return std::nullopt;
    if (shell ? listed_in(std::string_view(argument), kShellValuedOptions)
              : listed_in(std::string_view(argument), kInterpreterValuedOptions)) {
      ++i;
      continue;
    }
    if (!argument.empty() && argument.front() != '-' && argument.front() != '+') {
      if (names_an_open_descriptor(argument)) return std::nullopt;
      return Named{label_text(last_component(argument)), {}, argument};
    }
  }
  return std::nullopt;
}

// python [options] (-c code | -m module | script | -) [arguments]: single-letter options may stand
// together ("-Im", "-Bc"), and -c, -m, -W and -X take the rest of their word or the next one.
ProgramName python_program(Arguments arguments) {
  Named named;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    const bool last = i + 1 == arguments.size();
    if (argument == "-") return std::nullopt;
    if (argument == "--") {
      if (last) return std::nullopt;
      argument = arguments[++i];
    } else if (argument.starts_with("--")) {
      if (argument == "--check-hash-based-pycs") ++i;
      continue;
    } else if (argument.size() > 1 && argument.front() == '-') {
      for (std::size_t at = 1; at < argument.size(); ++at) {
        const char option = argument[at];
        if (option == 'E') named.ignores_environment = true;
        if (option == 'P') named.safe_path = true;
        if (option == 'I') named.ignores_environment = named.safe_path = true;
        if (option != 'c' && option != 'm' && option != 'W' && option != 'X') continue;
        std::string value(argument.substr(at + 1));
        if (value.empty()) {
          if (i + 1 == arguments.size()) return std::nullopt;
          value = arguments[++i];
        }
        if (option == 'c' || option == 'm') {
          named.label = label_text(std::string("-") + option + " " + value);
          if (option == 'm') named.module = std::move(value);
          return named;
        }
        break;
      }
      continue;
    }
    if (names_an_open_descriptor(argument)) return std::nullopt;
    named.label = label_text(last_component(argument));
    named.script = std::string(argument);
    return named;
  }
  return std::nullopt;
}

// awk [options] [-f progfile]... [--] ['program'] [file...]: the program files, the source texts
// (gawk's -e), or else the first argument no option takes.
ProgramName awk_program(Arguments arguments) {
  static constexpr std::array<std::string_view, 4> kFileOptions{"-f", "--file", "-E", "--exec"};
  static constexpr std::array<std::string_view, 9> kValued{
      "-v", "--assign", "-F", "--field-separator", "-W", "-i", "--include", "-l", "--load"};
  std::string program;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument.size() < 2 || argument.front() != '-') break;
    const bool file_option = listed_in(argument, kFileOptions);
    if ((file_option || argument == "-e" || argument == "--source") && i + 1 < arguments.size()) {
      if (program.empty()) {
        program = file_option ? "-f " + std::string(last_component(arguments[i + 1])) : arguments[i + 1];
      }
      ++i;
      continue;
    }
    if (argument.starts_with("--file=") || argument.starts_with("--exec=") || argument.starts_with("--source=")) {
      const auto value = argument.substr(argument.find('=') + 1);
      if (program.empty()) {
        program = argument.starts_with("--source=") ? std::string(value) : "-f " + std::string(last_component(value));
      }
      continue;
    }
    if (argument.size() > 2 && argument.starts_with("-f")) {
      if (program.empty()) program = "-f " + std::string(last_component(argument.substr(2)));
      continue;
    }
    if (listed_in(argument, kValued)) ++i;  // the value is the next argument; "-F:" holds its own
  }
  if (program.empty() && i < arguments.size()) program = arguments[i];
  if (program.empty()) return std::nullopt;
  return Named{label_text(program), {}};
}

// PowerShell takes any start of a parameter name down to a shortest form, in any case.
bool powershell_switch(std::string_view key, std::string_view full, std::string_view shortest) {
  return key.size() >= shortest.size() && full.starts_with(key);
}

// pwsh [-File] script.ps1 | -Command … | -EncodedCommand …; a session kept open (-NoExit) or
// without any of these is a prompt.
ProgramName powershell_program(Arguments arguments) {
  std::optional<std::string> program;
  bool keeps_prompt = false;
  for (std::size_t i = 0; i < arguments.size() && !program; ++i) {
    const std::string_view argument = arguments[i];
    const bool has_next = i + 1 < arguments.size();
    if (argument.empty()) continue;
    if (argument.front() != '-') {
      program = std::string(last_component(argument));
      break;
    }
    auto name = std::string_view(argument).substr(argument.starts_with("--") ? 2 : 1);
    const auto key = lower_ascii(name);
    if (key == "noexit") {
      keeps_prompt = true;
    } else if (powershell_switch(key, "file", "f")) {
      if (has_next) program = std::string(last_component(arguments[i + 1]));
    } else if (powershell_switch(key, "command", "c") || powershell_switch(key, "commandwithargs", "commandwithargs") ||
               key == "cwa") {
      if (has_next) program = "-c " + joined(arguments.subspan(i + 1));
    } else if (powershell_switch(key, "executionpolicy", "ex") || key == "ep" ||
               powershell_switch(key, "workingdirectory", "wo") || key == "wd" ||
               powershell_switch(key, "configurationname", "config") ||
               powershell_switch(key, "custompipename", "custompipename") ||
               powershell_switch(key, "inputformat", "inp") || key == "if" ||
               powershell_switch(key, "outputformat", "o") || key == "of" ||
               powershell_switch(key, "settingsfile", "settings") || powershell_switch(key, "windowstyle", "w") ||
               powershell_switch(key, "encodedarguments", "encodeda") || key == "ea" ||
               powershell_switch(key, "configurationfile", "configurationfile")) {
      ++i;
    } else if (powershell_switch(key, "encodedcommand", "e") || key == "ec") {
      if (has_next) program = "-EncodedCommand";
    }
  }
  if (!program || keeps_prompt) return std::nullopt;
  return Named{label_text(*program), {}};
}

// The first comma-separated field of a QEMU option value, or the value of its "name=" field.
std::string_view option_field(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto field = value.substr(0, comma);
    if (name.empty()) return field;
    if (field.starts_with(name)) return field.substr(name.size());
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return {};
}

// A virtual machine: its -name, otherwise its first disk image, kernel or bare image argument.
ProgramName qemu_program(Arguments arguments) {
  static constexpr std::array<std::string_view, 11> kDiskOptions{
      "-hda", "-hdb", "-hdc", "-hdd", "-cdrom", "-fda", "-fdb", "-kernel", "-sd", "-pflash", "-mtdblock"};
  // Options that take no value; any other option is taken to have one, so that a value is never
  // mistaken for the image.
  static constexpr std::array<std::string_view, 22> kFlags{
      "-nographic",   "-enable-kvm", "-snapshot",      "-no-reboot",       "-no-shutdown",    "-daemonize",
      "-full-screen", "-no-acpi",    "-no-hpet",       "-nodefaults",      "-no-user-config", "-s",
      "-S",           "-usb",        "-no-fd-bootchk", "-only-migratable", "-preconfig",      "-no-quit",
      "-alt-grab",    "-ctrl-grab",  "-win2k-hack",    "-singlestep"};
  std::string_view name;
  std::string_view disk;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.starts_with("--")) argument.remove_prefix(1);
    const bool has_next = i + 1 < arguments.size();
    if (argument.size() < 2 || argument.front() != '-') {
      if (disk.empty()) disk = argument;
      continue;
    }
    if (listed_in(argument, kFlags)) continue;
    if (!has_next) break;
    const std::string_view value = arguments[++i];
    if (argument == "-name" && name.empty()) {
      name = option_field(value, {});
      if (name.starts_with("guest=")) name.remove_prefix(std::string_view("guest=").size());
    } else if (listed_in(argument, kDiskOptions) && disk.empty()) {
      disk = value;
    } else if (argument == "-drive" && disk.empty()) {
      disk = option_field(value, "file=");
    }
  }
  if (!name.empty()) return Named{label_text(name), {}};
  if (!disk.empty()) return Named{label_text(last_component(disk)), {}};
  return std::nullopt;
}

// Wine: the Windows program after the loader's own names. Wine moves the program's name into its
// own first argument once it runs, so the whole command line is looked at.
ProgramName wine_program(Arguments command_line, const std::optional<fs::path>& working_directory) {
  static constexpr std::array<std::string_view, 4> kLoaders{"wine", "wine64", "wine-preloader", "wine64-preloader"};
  for (const auto& argument : command_line) {
    const auto name = last_component(argument, "/\\");
    if (name.empty() || listed_in(std::string_view(lower_ascii(name)), kLoaders)) continue;
    if (argument.front() == '-') return std::nullopt;
    // The program's name is part of the command line only here.
    return Named{label_text(name), folder_and_arguments(working_directory, command_line)};
  }
  return std::nullopt;
}

// Electron runs the application folder or archive it is given; its helper processes carry it as
// --app-path. Every process of one application is that application, whatever its other switches.
ProgramName electron_program(Arguments arguments, const std::optional<fs::path>& working_directory) {
  std::optional<std::string_view> given;
  for (const std::string_view argument : arguments) {
    if (argument.starts_with("--app-path=")) {
      given = argument.substr(std::string_view("--app-path=").size());
      break;
    }
  }
  for (std::size_t i = 0; i < arguments.size() && !given; ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "-r" || argument == "--require") {
      ++i;
    } else if (!argument.empty() && argument.front() != '-') {
      given = argument;
    }
  }
  if (!given || given->empty()) return std::nullopt;
  fs::path application(*given);
  if (application.is_relative()) {
    if (!working_directory) return std::nullopt;
    application = *working_directory / application;
  }
  application = application.lexically_normal();
  if (!application.has_filename()) application = application.parent_path();
  auto shown = application;
  // A packaged application keeps its code in "<name>/resources/app" or "app.asar".
  if ((shown.filename() == "app" || shown.filename() == "app.asar") && shown.parent_path().filename() == "resources") {
    shown = shown.parent_path().parent_path();
  }
  return Named{label_text(shown.filename().native()), "application" + std::string(1, '\0') + application.native()};
}

// Erlang: the script after -extra, the modules -s or -run start, the -eval code, the node name, a
// boot file of its own or a program name; plain `erl` is a prompt.
ProgramName erlang_program(Arguments arguments) {
  static constexpr std::array<std::string_view, 4> kStandardBoots{"start", "start_clean", "start_sasl",
                                                                  "no_dot_erlang"};
  std::string extra;
  std::string run;
  std::string eval;
  std::string node;
  std::string boot;
  std::string program_name;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool has_next = i + 1 < arguments.size();
    if (argument == "-extra") {
      if (has_next) extra = std::string(last_component(arguments[i + 1]));
      break;
    }
    if (!has_next) continue;
    const std::string_view value = arguments[i + 1];
    if ((argument == "-s" || argument == "-run") && run.empty()) {
      run = argument;
      for (std::size_t j = i + 1;
           j < arguments.size() && !arguments[j].starts_with('-') && !arguments[j].starts_with('+'); ++j) {
        run += " " + arguments[j];
      }
    } else if (argument == "-eval" && eval.empty()) {
      eval = "-eval " + std::string(value);
    } else if ((argument == "-sname" || argument == "-name") && node.empty()) {
      node = value;
    } else if (argument == "-boot" && boot.empty() && !listed_in(last_component(value), kStandardBoots)) {
      boot = last_component(value);
    } else if (argument == "-progname" && value != "erl") {
      program_name = value;
    }
  }
  for (const auto* label : {&extra, &run, &eval, &node, &boot, &program_name}) {
    if (!label->empty()) return Named{label_text(*label), {}};
  }
  return std::nullopt;
}

// Where the program a launcher starts stands among its arguments, after the launcher's own options.
std::optional<std::size_t> launched_program_at(Naming naming, Arguments arguments) {
  if (naming == Naming::Valgrind) {
    // Every valgrind option is one argument ("--tool=memcheck").
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (!arguments[i].starts_with('-')) return i;
    }
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 7> kValued{
      "--library-path",         "--preload",          "--argv0", "--audit", "--inhibit-rpath",
      "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  static constexpr std::array<std::string_view, 3> kFlags{"--list", "--verify", "--inhibit-cache"};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (listed_in(argument, kValued)) {
      ++i;
    } else if (!listed_in(argument, kFlags)) {
      // --help, --version, the listings and options this reading does not know run no program.
      if (argument.starts_with('-')) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

ProgramName name_program(Naming naming, Arguments command_line, const std::optional<fs::path>& working_directory) {
  const auto arguments = command_line.empty() ? Arguments() : command_line.subspan(1);
  switch (naming) {
    case Naming::Script:
      return script_program(arguments, false);
    case Naming::Python:
      return python_program(arguments);
    case Naming::ShellScript:
      return script_program(arguments, true);
    case Naming::Awk:
      return awk_program(arguments);
    case Naming::PowerShell:
      return powershell_program(arguments);
    case Naming::Qemu:
      return qemu_program(arguments);
    case Naming::Wine:
      return wine_program(command_line, working_directory);
    case Naming::Electron:
      return electron_program(arguments, working_directory);
    case Naming::Erlang:
      return erlang_program(arguments);
    case Naming::Loader:
    case Naming::Valgrind:
      break;
  }
  return std::nullopt;
}

// The variables that decide where Python looks for a module beyond the working folder: two runs
// that differ in one of them may load two files for one name.
constexpr std::array<std::string_view, 7> kPythonSearchVariables{
    "PYTHONPATH", "PYTHONHOME", "PYTHONSAFEPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE", "PYTHONPLATLIBDIR", "HOME"};
constexpr std::size_t kMaxSearchFolders = 64;
constexpr std::size_t kMaxModuleParts = 32;

std::optional<std::string_view> variable_in(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string_view entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

enum class Found : std::uint8_t { file, nothing, untold };

struct ModuleFile {
  Found found = Found::untold;
  std::optional<ResolvedFile> file{};
};

// What the process finds at `path`: the file it read, nothing, or a file it may not have read.
ModuleFile probe(const ProgramFileResolver& resolve, const fs::path& path) {
  auto file = resolve(path.native(), ProgramArgument::Script);
  if (!file) return {Found::nothing};
  if (!file->certain) return {Found::untold};
  return {Found::file, std::move(file)};
}

// The file a run of `python -m module` loads, looked for as Python looks for it in the folders of
// its search path that come before its own library (the working folder, then PYTHONPATH): a
// package's "__main__.py", or the module's ".py" file, below the packages its dotted name goes
// through. Nothing found: the module is in the interpreter's own library. Untold: a namespace
// package, a module that is no package, or a file the process may not have read.
ModuleFile python_module_file(std::string_view module, const std::vector<fs::path>& folders,
                              const ProgramFileResolver& resolve) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= module.size();) {
    const auto end = std::min(module.find('.', at), module.size());
    const auto part = module.substr(at, end - at);
    if (part.empty() || part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
        parts.size() == kMaxModuleParts) {
      return {Found::untold};
    }
    parts.emplace_back(part);
    at = end + 1;
  }
  for (const auto& folder : folders) {
    auto place = folder;
    bool inside_package = false;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto package = probe(resolve, place / parts[k] / "__init__.py");
      if (package.found == Found::untold || (package.found == Found::nothing && inside_package)) return {Found::untold};
      if (package.found == Found::nothing) break;
      place /= parts[k];
      inside_package = true;
    }
    if (parts.size() > 1 && !inside_package) continue;
    const auto package = probe(resolve, place / parts.back() / "__init__.py");
    if (package.found == Found::file) {
      const auto main = probe(resolve, place / parts.back() / "__main__.py");
      return main.found == Found::file ? main : ModuleFile{Found::untold};
    }
    if (package.found == Found::untold) return package;
    const auto plain = probe(resolve, place / (parts.back() + ".py"));
    if (plain.found != Found::nothing || inside_package) return plain.found == Found::file ? plain : ModuleFile{};
  }
  return {Found::nothing};
}

// What tells one `python -m` run from another beyond its folder and its arguments: the variables
// that steer its search and the file it loads. Nothing when that cannot be told.
std::optional<std::string> python_module_key(const Named& named, const std::optional<fs::path>& working_directory,
                                             const ProgramFileResolver& resolve,
                                             const ProgramEnvironment& environment) {
  const auto variables = environment ? environment() : std::nullopt;
  if (!variables || !resolve || !working_directory) return std::nullopt;
  std::string key;
  for (const auto name : kPythonSearchVariables) {
    key.push_back('\0');
    key += name;
    if (const auto value = variable_in(*variables, name)) {
      key.push_back('=');
      key += *value;
    }
  }
  std::vector<fs::path> folders;
  const auto safe = named.ignores_environment ? std::nullopt : variable_in(*variables, "PYTHONSAFEPATH");
  if (!named.safe_path && !(safe && !safe->empty())) folders.push_back(*working_directory);
  if (!named.ignores_environment) {
    std::string_view path = variable_in(*variables, "PYTHONPATH").value_or("");
    while (!path.empty()) {
      const auto end = std::min(path.find(':'), path.size());
      const fs::path entry(path.substr(0, end));
      path = end == path.size() ? std::string_view() : path.substr(end + 1);
      if (folders.size() == kMaxSearchFolders) return std::nullopt;
      folders.push_back(entry.empty() ? *working_directory : *working_directory / entry);
    }
  }
  const auto loaded = python_module_file(named.module, folders, resolve);
  if (loaded.found == Found::untold) return std::nullopt;
  key += std::string("\0module", 7);
  if (loaded.file) {
    key.push_back('\0');
    key += file_identity_text(loaded.file->identity);
  }
  return key;
}

}  // namespace

ProgramHostKind program_host_kind_of_name(std::string_view file_name) {
  const auto host = host_of(file_name);
  return host ? host->kind : ProgramHostKind::None;
}

ProgramHostKind program_host_kind(const fs::path& executable) {
  if (!executable.has_filename()) return ProgramHostKind::None;
  return program_host_kind_of_name(executable.filename().native());
}

std::optional<HostedProgram> hosted_program(const fs::path& executable, const std::vector<std::string>& command_line,
                                            const std::optional<fs::path>& working_directory,
                                            const ProgramFileResolver& resolve, const ProgramEnvironment& environment) {
  if (!executable.has_filename()) return std::nullopt;
  auto host = host_of(executable.filename().native());
  if (!host) return std::nullopt;
  HostedProgram program{executable, host->kind, false, {}, {}};
  Arguments line(command_line);
  // The launchers crossed so far, each with its own options: a program run with other libraries
  // preloaded, or under a checker, is not the same run as the program alone.
  std::string launchers;
  for (std::size_t launcher = 0; host->kind == ProgramHostKind::Launcher; ++launcher) {
    const auto arguments = line.empty() ? Arguments() : line.subspan(1);
    const auto at = launched_program_at(host->naming, arguments);
    if (!at || launcher == kMaxLaunchers || !resolve) return program;
    const auto resolved = resolve(arguments[*at], ProgramArgument::Program);
    // A program reached through a link re-pointed since the start may not be the one that runs.
    if (!resolved || !resolved->certain || !resolved->path.has_filename()) return program;
    const auto& file = resolved->path;
    launchers += "launcher";
    launchers.push_back('\0');
    launchers += program.file.native();
    for (const auto& option : arguments.first(*at)) {
      launchers.push_back('\0');
      launchers += option;
    }
    launchers.push_back('\0');
    launchers += file_identity_text(resolved->identity);
    launchers.push_back('\0');
    line = arguments.subspan(*at);
    host = host_of(file.filename().native());
    program.file = file;
    program.launched = true;
    if (!host) {
      // An ordinary program: every run of it through these launchers is the one application.
      program.kind = ProgramHostKind::None;
      program.key = launchers + "program";
      program.key.push_back('\0');
      program.key += file.native();
      return program;
    }
    program.kind = host->kind;
  }
  auto named = name_program(host->naming, line, working_directory);
  if (!named) return program;
  const auto arguments = line.empty() ? Arguments() : line.subspan(1);
  auto key = named->key ? std::move(*named->key) : folder_and_arguments(working_directory, arguments);
  if (!named->script.empty()) {
    // The script's text is read from its file: a named pipe, or a file deleted since, could have
    // given anything, and one path may name two files (replaced, or in two mount namespaces).
    const auto script = resolve ? resolve(named->script, ProgramArgument::Script) : std::nullopt;
    if (!script || !script->certain) return program;
    key.push_back('\0');
    key += "script";
    key.push_back('\0');
    key += file_identity_text(script->identity);
  }
  if (!named->module.empty()) {
    const auto module = python_module_key(*named, working_directory, resolve, environment);
    if (!module) return program;
    key += *module;
  }
  program.label = std::move(named->label);
  if (!key.empty()) program.key = launchers + key;
  return program;
}

}  // namespace quillmere::platform::system_resources
