#include "app/entry/helper_table.h"
#include "app/entry/process_entry.h"
#include "app/entry/run.h"

int main(int argc, char** argv) {
  namespace entry = quillmere::app::entry;
  entry::install_process_handlers();
  return entry::process_main(argc, argv, entry::installed_helpers(), entry::run);
}
