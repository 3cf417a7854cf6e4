#pragma once
// The per-user record of the places of halyard's own state: every session store and worktree
// registry a run of this user locks, wherever it lies, so that the scripts of a child run can be
// kept out of all of them, those of the user's runs in other projects too.
//
//   platform::record_state_place("/home/u/proj/.halyard/sessions");  // before its first lock
//   std::vector<std::string> places = platform::recorded_state_places();  // the ones there now
//
// The record is one file, "state-places" in the folder state_record_dir() names, one canonical
// path a line. Runs only append to it (a line is written whole by one write, so runs side by side
// never mix their lines), each path once; no lock guards it, so no lock there can be held against
// a run. Entries whose paths are gone are passed over by the reader; a writer that finds the
// record grown past 256 KiB rewrites it without them. The folder itself belongs with the places:
// children never open it.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// The record could not be read: the places it lists are not known.
class StateRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "$XDG_STATE_HOME/halyard", else "$HOME/.local/state/halyard"; none where neither variable holds
// an absolute path.
std::optional<std::string> state_record_dir();

// Adds the absolute path `place` (made canonical where it exists) to the record unless it is
// there already; once per place and process. Best effort: a record that cannot be written (no
// home, a read-only one) leaves the run going, as it went before there was a record.
void record_state_place(const std::string& place);

// The places recorded that exist now, canonical, in the order recorded. None when there is no
// record yet, or none this user can reach. Raises StateRecordError when it is there but cannot be
// read whole.
std::vector<std::string> recorded_state_places();

}  // namespace platform
