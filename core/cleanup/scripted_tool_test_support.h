#pragma once

// For tests of cleaners that run an outside tool: a stand-in tool written as a shell script in
// a folder of its own. The script records every argument list it is given, one a line, in
// "calls", then runs the body the test gives with `d` set to its folder, so that the body can
// answer from files the test writes there.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::testing {

class ScriptedTool {
 public:
  ScriptedTool(std::string_view name, std::string_view body, std::string_view folder_prefix)
      : folder_(folder_prefix), script_(folder_.path() / name) {
    std::ofstream out(script_);
    out << "#!/bin/sh\n"
        << "d='" << folder_.path().string() << "'\n"
        << "echo \"$*\" >> \"$d/calls\"\n"
        << body;
    out.close();
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }

  void write(std::string_view name, std::string_view content) const { folder_.write(name, content); }
  [[nodiscard]] const std::filesystem::path& script() const { return script_; }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::ifstream in(folder_.path() / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  quillmere::test_support::TempFolder folder_;
  std::filesystem::path script_;
};

}  // namespace quillmere::core::cleanup::testing
