#pragma once
// Replacing the whole content of a regular file without ever leaving it cut short.
//
// The file keeps its inode, its links and its place: the new length is reserved first
// (platform/file_space.h), then the new bytes are written over the old ones in place with
// data-synchronous writes, and only then is the file shortened when the new content is shorter.
// Where the file system cannot reserve, the content goes to a new file beside it that takes the
// file's mode and owner and is renamed over it; a file with several links, or one whose owner
// cannot be kept, is then written in place without a reservation. A write that still fails puts
// the earlier bytes back (a file the call created is removed again), and the answer says whether
// that worked.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class Creation {
  Existing,   // the file must exist
  IfMissing,  // created with permission 0644 (less the umask) when missing
  Exclusive,  // created; an existing file is refused with EEXIST
};

enum class ReplaceOutcome {
  Replaced,    // the file holds the new content
  NotRegular,  // the path names something other than a regular file; nothing was opened
  Differs,     // the file did not hold `expected`; nothing was written
  Unopened,    // the open failed; nothing changed
  Untouched,   // a later step failed before any byte of the file changed
  Restored,    // a write failed part-way; the earlier content is back
  Damaged,     // a write failed part-way, and putting the earlier content back failed too
};

struct ContentReplacement {
  // The request.
  std::string path;  // the bytes handed to the system
  std::string_view content;
  Creation creation = Creation::IfMissing;
  bool follow_links = true;
  // Replace only a file that holds exactly these bytes.
  std::optional<std::string_view> expected;

  // The answer.
  ReplaceOutcome outcome = ReplaceOutcome::Unopened;
  int error_number = 0;  // the failure, for every outcome but Replaced, NotRegular and Differs
  const char* failed_call = nullptr;
  int restore_error_number = 0;  // Damaged: why the earlier content could not be put back
  const char* restore_failed_call = nullptr;
  std::string found;  // Differs: the bytes the file held
};

// Runs the whole replacement on the calling thread; the outcome and the failures are in `job`.
void replace_file_content(ContentReplacement& job);

}  // namespace platform
