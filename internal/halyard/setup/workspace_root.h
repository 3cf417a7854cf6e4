// The workspace root: the canonical absolute path of the directory named by --dir, its last
// component created when only that is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/async.h"

namespace internal::halyard::setup {

struct DirProbe {
  // The candidate is a directory; `path` is its canonical form.
  struct Existing {
    std::string path;
  };
  // The candidate is missing and its parent is a directory.
  struct Missing {};
  std::variant<Existing, Missing> value;
};

// `dir` is the first value of the parsed option "dir" (none when it has no value). With
// `announce_created`, a directory made here is announced as workspace_created.
async::Async<std::string> prepare_workspace_root(std::optional<std::string> dir,
                                                 bool announce_created);
async::Async<DirProbe> probe_dir(std::string path);

// Drops trailing slashes and backslashes, never past a root ("/", "//", "C:\").
std::string trim_trailing_path_separators(std::string_view path);
bool is_path_root(std::string_view text);
bool is_windows_drive_root(std::string_view text);

}  // namespace internal::halyard::setup
