#pragma once

namespace quillmere::test_support {

// The GoogleTest death-test style to use now: "fast" (the child is a fork of this process)
// while this process runs only its main thread, "threadsafe" (the child starts the binary
// afresh) otherwise. A fork keeps only the forking thread: a lock or worker pool that another
// thread owned would be lost in the child, which could then hang. Starting a sanitizer binary
// afresh costs far more than forking one, so the death tests run in a process of their own
// (ctest's death-test run), where no other test has started a thread yet.
[[nodiscard]] const char* death_test_style();

}  // namespace quillmere::test_support
