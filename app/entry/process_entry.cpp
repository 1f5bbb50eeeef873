#include "app/entry/process_entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/entry/helper_switches.h"
#include "app/entry/program_switches.h"

namespace quillmere::app::entry {

namespace {

// A terminate that is not an exception (a broken noexcept, a joinable thread
// destroyed) is still an internal fatal error, not an abort status that a caller
// could mistake for a helper's answer.
[[noreturn]] void on_terminate() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      end_with_fatal_error(error.what());
    } catch (...) {
    }
  }
  end_with_fatal_error("unhandled failure");
}

}  // namespace

void end_with_fatal_error(std::string_view what) {
  const std::string line = "quillmere: internal fatal error: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kInternalFatalError);
}

void install_process_handlers() {
  std::set_terminate(on_terminate);
  std::signal(SIGPIPE, SIG_IGN);
}

int process_main(int argc, char** argv, const HelperTable& helpers, const std::function<int(const Arguments&)>& run) {
  try {
    const Arguments arguments(argv, argv + argc);
    if (const auto code = helper_exit_code(arguments, helpers)) {
      // The whole code is the helper's answer; the process status keeps its low 8 bits.
      return process_exit_status(*code);
    }
    if (const auto answered = answer_program_switches(arguments, stdout, stderr)) return *answered;
    return run(arguments);
  } catch (const std::exception& error) {
    end_with_fatal_error(error.what());
  } catch (...) {
    end_with_fatal_error("unhandled failure");
  }
}

}  // namespace quillmere::app::entry
