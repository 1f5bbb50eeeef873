// The entry of every test program: GoogleTest's own, and, when QUILLMERE_TEST_CPU_LOG names a
// file, one line per test with the processor time it took ("<ms> <Suite.Test>"). Wall time
// hides a test that keeps every core busy or starts costly processes; scripts/test lists the
// costliest tests from these lines.
// The run's patience (QUILLMERE_TEST_PATIENCE, test_support/waiting.h) is checked first.
// Tests read their fixtures from the source folder named by QUILLMERE_SOURCE_DIR; the test runner
// sets it, and a test program started by hand finds the folder it was built from instead.
// In a sanitizer build the leak check at exit does not read dynamic TLS records (see
// __asan_default_options below).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support/waiting.h"

namespace {

// Processor time of this process's threads and of its children it has waited for, in ms.
double processor_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    if (getrusage(who, &usage) != 0) continue;
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) total += t.tv_sec * 1000.0 + t.tv_usec / 1000.0;
  }
  return total;
}

class ProcessorTimeLog : public testing::EmptyTestEventListener {
 public:
  explicit ProcessorTimeLog(int fd) : fd_(fd) {}

  void OnTestStart(const testing::TestInfo&) override { started_ = processor_ms(); }

  void OnTestEnd(const testing::TestInfo& test) override {
    // One write per line on a descriptor opened for appending: the lines of test programs that
    // run side by side do not interleave.
    std::string line = std::to_string(static_cast<long long>(processor_ms() - started_)) + " " +
                       test.test_suite_name() + "." + test.name() + "\n";
    [[maybe_unused]] auto written = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
  double started_ = 0;
};

}  // namespace

#if defined(QUILLMERE_ADDRESS_SANITIZER)
// The leak check at exit scans each thread's dynamic TLS blocks (those of libraries loaded with
// dlopen: the window module brings WebKitGTK's) as the sanitizer recorded them in __tls_get_addr.
// This runtime still guesses a block's range from a header that glibc before 2.25 put in front of
// it whenever the block starts 16 bytes into a page; since 2.25 the block is a plain malloc'ed
// chunk, so about one block in 128 yields the allocator's own chunk header as its range, and the
// check dies scanning unmapped memory ("Tracer caught signal 11" after the last test). Without the
// records the check still follows the blocks from the thread's TLS descriptor like any heap chunk,
// so no pointer they hold is missed and a real leak is still reported. ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // A patience the run cannot mean ends the program before its first test, not at the first wait.
  (void)quillmere::test_support::patience();
  if (const char* source = std::getenv("QUILLMERE_SOURCE_DIR"); source == nullptr || source[0] == '\0') {
    ::setenv("QUILLMERE_SOURCE_DIR", QUILLMERE_TEST_SOURCE_DIR, 1);
  }
  if (const char* path = std::getenv("QUILLMERE_TEST_CPU_LOG"); path != nullptr && path[0] != '\0') {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) testing::UnitTest::GetInstance()->listeners().Append(new ProcessorTimeLog(fd));
  }
  return RUN_ALL_TESTS();
}
