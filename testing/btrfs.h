// Test support: a btrfs of a test's own, made in a file and mounted through a loop device, where
// root can make one here. Test-only code.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent_tool/internal/sandbox/capability.h"

namespace testing_support {

// A btrfs of `size` made in "btrfs.img" below `dir` and mounted at "btrfs" there; unmounted when
// it goes. Not mounted, with the reason in `unavailable`, where that cannot be done here.
struct Btrfs {
  std::string image;
  std::string at;
  bool mounted = false;
  std::string unavailable;

  explicit Btrfs(const std::string& dir, const std::string& size = "128M")
      : image(dir + "/btrfs.img"), at(dir + "/btrfs") {
    using agent_tool::internal::sandbox::shell_quote;
    if (::geteuid() != 0) {
      unavailable = "the test does not run as root, so it cannot mount a loop device";
      return;
    }
    if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
      unavailable = "mkfs.btrfs is missing (Debian's btrfs-progs)";
      return;
    }
    std::filesystem::create_directories(at);
    const std::string make = "truncate -s " + size + " " + shell_quote(image) +
                             " && mkfs.btrfs -q " + shell_quote(image) +
                             " >/dev/null 2>&1 && mount -o loop " + shell_quote(image) + " " +
                             shell_quote(at) + " 2>/dev/null";
    mounted = std::system(make.c_str()) == 0;
    if (!mounted) unavailable = "no btrfs can be mounted on a loop device here";
  }
  ~Btrfs() {
    if (mounted) std::system(("umount " + agent_tool::internal::sandbox::shell_quote(at)).c_str());
  }
  Btrfs(const Btrfs&) = delete;
  Btrfs& operator=(const Btrfs&) = delete;
};

}  // namespace testing_support
