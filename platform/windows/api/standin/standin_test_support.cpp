#include "platform/windows/api/standin/standin_test_support.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace quillmere::platform::windows::api::standin {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-standin-XXXXXX").string();
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace quillmere::platform::windows::api::standin
