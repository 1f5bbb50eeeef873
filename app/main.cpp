#include "app/entry/helper_table.h"
#include "app/entry/process_entry.h"
#include "app/entry/run.h"

#if defined(QUILLMERE_ADDRESS_SANITIZER)
// The program loads the window module (WebKitGTK) with dlopen. The sanitizer runtime misreads
// about one in 128 of such a library's dynamic TLS blocks (it takes a header glibc no longer
// writes for the block's range), and its leak check at exit then dies scanning unmapped memory.
// Without the records the check still finds what the blocks point to through the thread's TLS
// descriptor, as any heap chunk. ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  namespace entry = quillmere::app::entry;
  entry::install_process_handlers();
  return entry::process_main(argc, argv, entry::installed_helpers(), entry::run);
}
