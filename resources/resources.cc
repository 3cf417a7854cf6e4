/*
 * Finds the directory from the running executable: its path is resolved first, so a program
 * started through a link looks beside the real file, and the candidate built from that is then
 * examined and resolved in turn.
 */
#include "resources/resources.h"

#include "async/fs.h"
#include "async/os_error.h"
#include "env/env.h"
#include "x/path.h"

namespace resources {

std::string candidate_for(const std::string& exe) {
  return x::path::posix::Path::join(x::path::posix::Path::dirname(exe), "../share");
}

async::Async<std::optional<std::string>> directory() {
  std::string exe = env::current_exe_internal();
  std::string canonical = co_await async::fs::realpath(std::move(exe));
  std::string candidate = candidate_for(canonical);
  std::optional<async::fs::FileKind> kind;
  try {
    kind = co_await async::fs::kind(candidate, true);
  } catch (const async::os_error::OSError& error) {
    // A missing path leaves `kind` empty, which becomes "none" below; other errors go on to the
    // caller.
    if (!error.is_ENOENT()) throw;
  }
  if (!kind) co_return std::nullopt;
  if (*kind != async::fs::FileKind::Directory) {
    throw ResourcesError("bundled resources path is not a directory: " + candidate);
  }
  co_return co_await async::fs::realpath(std::move(candidate));
}

}  // namespace resources
