// Stands in for the window module in the loader's tests: built once without the entry point, and
// once with an entry that answers for another build.
#include <cstdint>

#if QUILLMERE_STUB_ENTRY
namespace {
// The two leading fields every version of the table keeps.
struct TableHead {
  std::uint32_t abi;
  const char* build;
};
TableHead other_build{0, "0.0.0-other"};
}  // namespace

// The entry has the type the loader calls it through (a call through another function type is
// undefined, and the sanitizers' function check stops it), though only the table's head is here.
namespace quillmere::desktop::window_mode {
struct WindowModule;
}

// Answers for whichever ABI it is asked, as a module of another version with the same ABI would.
extern "C" __attribute__((visibility("default"))) const quillmere::desktop::window_mode::WindowModule*
quillmere_window_module(std::uint32_t abi) {
  other_build.abi = abi;
  return reinterpret_cast<const quillmere::desktop::window_mode::WindowModule*>(&other_build);
}
#else
extern "C" __attribute__((visibility("default"))) int quillmere_not_a_window_module() { return 0; }
#endif
