#pragma once

// The platform tests' name for the shared temporary folder of the test support library.

#include "test_support/temp_folder.h"

namespace quillmere::platform::system_resources {

using TempFolderForTests = test_support::TempFolder;

}  // namespace quillmere::platform::system_resources
