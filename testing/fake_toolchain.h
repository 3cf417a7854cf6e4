// Test support: puts tests/fake_toolchain/bin first on PATH, gives each test a project
// directory, and reads the fake's invocation log. Test-only code.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/internal/auto_check/capture.h"
#include "testing/loop.h"
#include "x/json.h"

namespace agent_tool::internal::auto_check::testing {

class FakeToolchain {
 public:
  testing_support::TempDir dir;

  FakeToolchain() {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    fake_path_ = std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" + old_path_;
    ::setenv("PATH", fake_path_.c_str(), 1);
    ::setenv("FAKE_TOOLCHAIN_LOG", log_path().c_str(), 1);
    toolchain_deadlines() = ToolchainDeadlines{};
  }
  ~FakeToolchain() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_TOOLCHAIN_LOG");
    toolchain_deadlines() = ToolchainDeadlines{};
  }
  FakeToolchain(const FakeToolchain&) = delete;
  FakeToolchain& operator=(const FakeToolchain&) = delete;

  // Hides the toolchain: PATH without the fake.
  void remove_from_path() { ::setenv("PATH", old_path_.c_str(), 1); }

  std::string log_path() const { return dir.path + "/.invocations.jsonl"; }

  // Writes `content` to `rel` below the test directory, creating directories.
  std::string write(const std::string& rel, const std::string& content) const {
    const std::string path = dir.path + "/" + rel;
    for (size_t slash = path.find('/', dir.path.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      ::mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // {argv, cwd, provider_keys} of every run so far.
  std::vector<x::json::Json> runs() const {
    std::ifstream in(log_path());
    std::vector<x::json::Json> records;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) records.push_back(x::json::parse(line));
    return records;
  }

 private:
  std::string old_path_;
  std::string fake_path_;
};

}  // namespace agent_tool::internal::auto_check::testing
