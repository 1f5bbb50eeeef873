#include <unistd.h>

#include "app/entry/helper_table.h"

namespace quillmere::app::entry {

// Each helper's subsystem fills its slot here; until then its switch is
// claimed and refused.
HelperTable installed_helpers() {
  HelperTable table;
  table.maintenance_elevation = []() -> std::expected<bool, std::string> { return ::geteuid() == 0; };
  return table;
}

}  // namespace quillmere::app::entry
