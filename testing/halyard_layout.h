// Test support: halyard laid out as a user may have it, in a folder of the test's own. Needs
// HALYARD_EXE and HALYARD_SANDBOX_EXE, as the tests of the program have them. Test-only code.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

// halyard with only halyard-sandbox beside it (no halyard-contain), in `dir`/bin: links to the
// built programs, or copies where they cannot be linked. Answers the program to start.
inline std::string halyard_without_contain(const std::string& dir) {
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  for (const std::string& from : {std::string(HALYARD_EXE), std::string(HALYARD_SANDBOX_EXE)}) {
    const std::string to = bin + "/" + std::filesystem::path(from).filename().string();
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked) std::filesystem::copy_file(from, to);
  }
  return bin + "/halyard";
}

}  // namespace testing_support
