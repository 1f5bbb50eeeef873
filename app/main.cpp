#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/entry/helper_switches.h"
#include "app/entry/run.h"

namespace {

namespace entry = quillmere::app::entry;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "quillmere: internal fatal error: %s\n", what);
  std::fflush(stderr);
  std::_Exit(entry::kInternalFatalError);
}

// An unexpected failure on any thread ends the process with 101 instead of an
// abort status that a caller could mistake for a helper's answer.
[[noreturn]] void on_terminate() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      fatal(error.what());
    } catch (...) {
    }
  }
  fatal("unhandled failure");
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  // A closed standard output must not kill the process on its next log line;
  // writes then simply fail.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const entry::Arguments arguments(argv, argv + argc);
    if (const auto code = entry::helper_exit_code(arguments, entry::installed_helpers())) {
      // The whole code is what the helper answered; the process status keeps its low 8 bits.
      return entry::process_exit_status(*code);
    }
    return entry::run();
  } catch (const std::exception& error) {
    fatal(error.what());
  } catch (...) {
    fatal("unhandled failure");
  }
}
