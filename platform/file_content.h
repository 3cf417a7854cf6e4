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
//
// The path may be looked up from an open directory, so a caller that has walked to the
// directory without following links (platform/confined_open.h) replaces the file there.
#include <fcntl.h>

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
  HardLinked,  // refuse_hard_links: the file has another name; nothing was written
};

struct ContentReplacement {
  // The request.
  std::string path;  // the bytes handed to the system
  // The open directory a relative `path` is looked up from (AT_FDCWD: the working directory).
  // With a directory and links followed, the content is never renamed into place (the rename
  // needs the file's real place); it is written in place.
  int directory = AT_FDCWD;
  std::string_view content;
  Creation creation = Creation::IfMissing;
  bool follow_links = true;
  // A file with more than one hard link is not written: its other names may lie where the
  // caller must not write.
  bool refuse_hard_links = false;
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

// Creates `name` in the open directory `dir_fd` holding all of `content` or nothing: the bytes go
// to a new file beside it (created with `mode`, less the umask) and are synced, and only then is
// it moved to `name`, never over an entry that exists by then (EEXIST). The file beside is gone
// on every way out. Returns 0, or -1 with errno set.
int create_file_whole(int dir_fd, const std::string& name, std::string_view content, int mode);

}  // namespace platform
