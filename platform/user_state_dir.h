#pragma once
// The one folder of halyard's own state per user, found the same way by every run of the user's
// whatever its environment: from the password database's home, never from $HOME or
// $XDG_STATE_HOME, which two launchers of one user may set differently.
//
//   std::optional<std::string> dir = platform::user_state_dir();  // made on first use
//   if (!dir) warn(platform::user_state_dir_absence());            // why there is none
//
// The folder is "<home>/.local/state/halyard", else "/tmp/halyard-<uid>" where the home cannot
// hold it (none, read-only, not the user's). Either is used only as a real folder of this user's,
// reached without following a link at its last component, with no write for group or others: a
// folder someone else planted there is refused, never used.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The folder named above, made (0700) when missing; none where neither place can be had. Chosen
// once per process.
std::optional<std::string> user_state_dir();
// Why user_state_dir() found none, as a clause ("no usable home, and /tmp/halyard-0 is a link");
// empty when it found one.
std::string user_state_dir_absence();

// The places a state folder of this user's may be at, neither made nor checked, in the order a run
// prefers them: "<home>/.local/state/halyard" (left out where the password database gives no
// home), then "/tmp/halyard-<uid>". Found once per process. A run may keep the record of
// halyard's state places (platform/state_record.h) in either, so every run reads both.
const std::vector<std::string>& user_state_dir_places();

// The home the password database gives this user, as user_state_dir_places() found it; empty
// where it gives none (no entry, or one that is not an absolute path).
const std::string& user_state_dir_home();

// The place `place` of user_state_dir_places() made and checked as user_state_dir() makes its
// folder: the canonical path, or none with `absence` saying why.
std::optional<std::string> make_user_state_dir_place(const std::string& place,
                                                     std::string& absence);

// Opens the folder `name` in the folder `parent` without following a link, making it (0700) when
// it is missing, as a folder of this user's alone: one of another owner is refused (EPERM), and
// its modes are given back where a script took them (platform/own_modes.h).
// Returns the descriptor, or -1 with errno set (ELOOP for a link, ENOTDIR for anything but a
// folder).
int open_own_dir(int parent, const char* name);

// The folder of halyard's state below `home` (made as above), else `fallback`: the path chosen,
// or none with `absence` saying why. For user_state_dir() and its tests.
std::optional<std::string> choose_state_dir(const std::string& home, const std::string& fallback,
                                            std::string& absence);

}  // namespace platform
