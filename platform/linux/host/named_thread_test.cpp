#include "platform/host/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace quillmere::platform::host {
namespace {

TEST(NamedThread, TheSystemKeepsTheFirstFifteenBytesCutToAWholeCharacter) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"quillmere-cleaner-preview", "quillmere-clean"},
      // The fifteenth byte is the first half of "é": the whole character goes.
      {"abcdefghijklmn\xC3\xA9tail", "abcdefghijklmn"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_thread_name(c.name), c.kept);
  }
}

TEST(NamedThread, TheWorkRunsUnderTheWholeNameWithTheSystemsShortOneAndTheProgramsStack) {
  std::string seen_name;
  std::string system_name;
  std::size_t stack_bytes = 0;
  auto thread = NamedThread::start("quillmere-cleaner-preview", [&] {
    seen_name = std::string(current_thread_name());
    system_name = current_system_thread_name().value_or("unreadable");
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      (void)::pthread_attr_getstacksize(&attributes, &stack_bytes);
      (void)::pthread_attr_destroy(&attributes);
    }
  });
  ASSERT_TRUE(thread) << thread.error().diagnostic;
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(seen_name, "quillmere-cleaner-preview");
  EXPECT_EQ(system_name, "quillmere-clean");
  EXPECT_GE(stack_bytes, kProgramThreadStackBytes);
  // A thread the program did not start under a name has none of its own.
  EXPECT_EQ(current_thread_name(), "");
}

}  // namespace
}  // namespace quillmere::platform::host
