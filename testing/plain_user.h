// Test support: running a program as a plain user through setpriv, which needs root.
//
// The user is uid and gid 47123: neither root nor nobody. Inside a user namespace every owner that
// is not mapped, root included, reads as the overflow user (65534), which is nobody's uid too, so
// a check of ownership made there passes for nobody and fails for every real user. A row run as
// nobody hides that; a row run as this user shows it. The user has no entry in the password
// database, so its halyard finds no home there and keeps its per-user state in
// /tmp/halyard-47123. Test-only code.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr uid_t plain_user_id = 47123;
inline constexpr gid_t plain_group_id = 47123;

// Why a program cannot be run as the plain user here, or nothing when it can.
inline std::optional<std::string> plain_user_unavailable() {
  if (::geteuid() != 0) return "the test does not run as root, so it cannot drop to a plain user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "/usr/bin/setpriv is missing";
  return std::nullopt;
}

// The setpriv words that run a program as the plain user, without supplementary groups.
inline std::vector<std::string> plain_user_words() {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(plain_user_id),
          "--regid=" + std::to_string(plain_group_id), "--clear-groups"};
}

// Turns `program` with `args` into the command line that runs it as the plain user.
inline void run_as_plain_user(std::string& program, std::vector<std::string>& args) {
  std::vector<std::string> words = plain_user_words();
  args.insert(args.begin(), program);
  args.insert(args.begin(), words.begin() + 1, words.end());
  program = words.front();
}

// Hands the tree `path` to the plain user (chown -R, links not followed); false when that fails.
// A file with a second name is left to its owner: a layout's "bin" holds hard links to the build's
// programs, which must stay the build's, as installed programs stay root's.
inline bool hand_to_plain_user(const std::string& path) {
  const std::string command = "find '" + path + "' ! \\( -type f -links +1 \\) -exec chown -h " +
                              std::to_string(plain_user_id) + ":" + std::to_string(plain_group_id) +
                              " {} +";
  return std::system(command.c_str()) == 0;
}

}  // namespace testing_support
