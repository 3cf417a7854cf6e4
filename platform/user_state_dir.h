#pragma once
// The per-user folder of halyard's own state that every run of this user finds, whatever its
// environment. Two launchers of one user may set HOME or XDG_STATE_HOME differently, or not at
// all (service accounts); the password database names one home for the user, and that is where
// the folder lies:
//
//   std::optional<std::string> dir = platform::user_state_dir();
//   // "<home>/.local/state/halyard", or "/tmp/halyard-<uid>" where that home cannot be used
//
// Each folder below the home is made where it is missing and must be a real folder (no symbolic
// link) of this user; the last one is this user's alone (mode 0700, put right when something
// changed it). Where the home is missing, read-only or not this user's, the folder is
// "/tmp/halyard-<uid>", held to the same checks (another local user may have made that path
// first: then there is none). The answer is found once per process.
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> user_state_dir();

// The same search from a given home ("" for none) and uid, uncached; for tests.
std::optional<std::string> find_user_state_dir(const std::string& home, unsigned uid,
                                               const std::string& temporary_root);

}  // namespace platform
