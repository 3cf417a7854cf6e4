/*
 * Turns the --dir value into a canonical workspace root. prepare_workspace_root cleans the text,
 * has probe_dir classify it, and creates the directory only when the probe finds it missing below
 * an existing parent. Unusable paths end in a SetupError, and other file system errors pass
 * through.
 */
#include "internal/halyard/setup/workspace_root.h"

#include "async/fs.h"
#include "async/os_error.h"
#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "internal/halyard/setup/error.h"
#include "x/path.h"

namespace internal::halyard::setup {

// The first character is not tested, so "?:/" counts as well.
bool is_windows_drive_root(std::string_view text) {
  return text.size() == 3 && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

bool is_path_root(std::string_view text) {
  switch (text.size()) {
    case 1:
      return text == "/" || text == "\\";
    case 2:
      return text == "//" || text == "\\\\";
    case 3:
      return is_windows_drive_root(text);
    default:
      return false;
  }
}

std::string trim_trailing_path_separators(std::string_view path) {
  // The root test runs before each cut, so "////" stops at "//" and a lone "/" stays whole.
  while (!path.empty() && !is_path_root(path) && (path.back() == '/' || path.back() == '\\'))
    path.remove_suffix(1);
  return std::string(path);
}

async::Async<DirProbe> probe_dir(std::string path) {
  if (path.empty()) throw SetupError("--dir must not be empty");
  const bool present = co_await async::fs::exists(path);
  if (present) {
    const async::fs::FileKind kind = co_await async::fs::kind(path, true);
    if (kind != async::fs::FileKind::Directory) {
      throw SetupError(std::string("--dir is not a directory: ").append(path));
    }
    std::string canonical = co_await async::fs::realpath(path);
    co_return DirProbe{DirProbe::Existing{std::move(canonical)}};
  }
  std::string parent = x::path::posix::Path::dirname(path);
  // An empty parent stands for the current directory.
  if (parent.empty()) parent.push_back('.');
  const bool parent_present = co_await async::fs::exists(parent);
  if (!parent_present)
    throw SetupError(std::string("parent directory for --dir does not exist: ").append(parent));
  const async::fs::FileKind parent_kind = co_await async::fs::kind(parent, true);
  if (parent_kind != async::fs::FileKind::Directory) {
    throw SetupError(std::string("parent path for --dir is not a directory: ").append(parent));
  }
  co_return DirProbe{DirProbe::Missing{}};
}

async::Async<std::string> prepare_workspace_root(std::optional<std::string> dir,
                                                 bool announce_created) {
  if (!dir) throw SetupError("missing parsed argument: dir");
  // Blanks go first, since they would hide the last separator: "  ./work/  " becomes "./work".
  std::string path = trim_trailing_path_separators(cli::trim(*dir));
  DirProbe probe = co_await probe_dir(path);
  if (std::holds_alternative<DirProbe::Existing>(probe.value)) {
    std::string existing = std::move(std::get<DirProbe::Existing>(probe.value).path);
    co_return existing;
  }
  // Another run may create the same directory at the same moment: then it is taken as found.
  std::exception_ptr taken;
  try {
    co_await async::fs::mkdir(path, 0755, false, false);
  } catch (const async::os_error::OSError& error) {
    if (!error.is_EEXIST()) throw;
    taken = std::current_exception();
  }
  // The second probe waits until here because co_await is not allowed inside a handler.
  if (taken) {
    DirProbe again = co_await probe_dir(path);
    if (auto* existing = std::get_if<DirProbe::Existing>(&again.value)) {
      std::string found = std::move(existing->path);
      co_return found;
    }
    // The path was taken a moment ago but is missing again, so the mkdir failure is reported after
    // all.
    std::rethrow_exception(taken);
  }
  std::string root = co_await async::fs::realpath(path);
  // Reached only when mkdir succeeded, so a directory that was found is not announced.
  if (announce_created) {
    halyard_protocol::emit::emit(halyard_protocol::Event::WorkspaceCreated{root});
  }
  co_return root;
}

}  // namespace internal::halyard::setup
