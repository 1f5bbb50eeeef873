#pragma once

// Runs a real tool of the machine for a fixture (git, cp) and waits for it: the fixture is made as a
// user makes it, not as the test imagines the tool's result.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::test_support {

// Runs `words` (found on PATH) with only `environment`, its standard output on /dev/null; its exit
// status, or -1 when it could not be started or did not exit.
int run_tool(std::vector<std::string> words, std::vector<std::string> environment);

// Runs git in `folder` with none of the machine's or the user's configuration; its exit status.
int run_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

}  // namespace quillmere::test_support
