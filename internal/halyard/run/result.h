// How a run reports its end to whoever started it: the result-file location checks, the record
// of the run's turn, the status and token accounting read from it, and the atomic write of the
// result file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_session/session.h"
#include "async/async.h"
#include "cli/parser.h"
#include "halyard_protocol/run.h"
#include "x/json.h"

namespace internal::halyard::run {

// What the run's turn recorded: the durable session's id (none for a one-shot session), the last
// sequence before the turn, and the session as last recorded.
struct TurnRecord {
  std::optional<std::string> session_id;
  int32_t base_sequence = 0;
  std::optional<agent_session::Session> session;
  // The model's answer that could not be stored (the session root went read-only, full or away
  // while the model answered): the turn fails, and the run still prints the answer, as a serve
  // has streamed it. None once an answer was stored.
  std::optional<std::string> unrecorded_answer;

  // Keeps `session` as the last recorded one and returns it.
  agent_session::Session record(agent_session::Session value);
  // How the turn stores an item (the agent's append).
  using Append = std::function<async::Async<agent_session::Session>(agent_session::Session,
                                                                    agent_session::SessionItem)>;
  // `append` with the answer of an item it fails to store (a reply that called no tool, or a
  // finished terminal) kept in `unrecorded_answer`.
  Append keeping_answer(Append append);

  using OutputOf = std::function<std::optional<x::json::Json>(const std::string& answer)>;
  // The run's status from the newest terminal of the recorded session, else from the run's
  // failure text, else from a closed standard input.
  halyard_protocol::RunStatus status(const std::optional<std::string>& failure, bool stdin_closed,
                                     const OutputOf& output_of) const;
  // Usage summed over the assistant items recorded after base_sequence (replays left out), and
  // their count; none without a session. Sums stop at 2147483647.
  std::optional<std::pair<halyard_protocol::Usage, int32_t>> accounting() const;
};

// The --result-file path; none when absent. Raises "--result-file needs a path" for a blank one.
std::optional<std::string> result_file_path(const cli::Matches& matches);
// The canonical --result-root after its checks, or none without --result-root.
async::Async<std::optional<std::string>> check_result_root(const cli::Matches& matches,
                                                           std::optional<std::string> result_file);
// Why a status is not a completed run; none for a completed one.
std::optional<std::string> incomplete_reason(const halyard_protocol::RunStatus& status);

// Writes the result as one JSON line. A path that leads to the run's own standard output or
// error (/dev/stdout, /dev/fd/2, the file standard output was sent to) takes the line through
// that descriptor, after what the run wrote there; a FIFO or character device at `path` (or at
// the end of a link there) is written into as it is; otherwise the line goes to
// "<path>.<salt>.tmp" (created exclusively, data synchronised, removed again when the write
// fails), which is renamed over `path`, replacing at most a regular file or a link, never under
// /dev or /proc. With a result root (the canonical directory the checks returned) the temporary
// file is made in the canonical directory of `path` and the rename refuses to replace a file, so
// the result is always a new file. Every failure is one line naming the option and the path:
// "--result-file <path> cannot be written: <reason>".
async::Async<void> write_result_file(std::string path, halyard_protocol::RunResult result,
                                     std::optional<std::string> result_root = std::nullopt);

// What the run reads, which its result must never overwrite: the files that exist (as regular
// files, by device and inode, so that any name of one counts), each with what a refusal calls
// it ("--system-prompt-file", "--mcp-config", "AGENTS.md", "skill file", "session <id>"), and
// the canonical session roots whose store's entries are refused (the run's root and the
// workspace's own ".halyard"), those that exist.
struct RunInputs {
  struct File {
    std::string what;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<File> files;
  std::vector<std::string> session_roots;
};
async::Async<RunInputs> run_inputs(const cli::Matches& matches);

// Checks, before the run, the place the result will go and clears the way for it. A stream, a
// FIFO or a character device is kept, to be written into, unless it is a standard stream that
// was closed when the run started ("--result-file /dev/stdout names the run's standard output,
// which was closed when it started"). A directory, socket or block device is refused
// ("--result-file is a directory: <path>", "--result-file <path> is a socket: ..."), as is a path
// ending in "/", "/." or "/.." (`--result-file x/ ends in "/": name a file`), a file made or
// replaced under /dev or /proc, the store's own entries in a session root ("--result-file <path>
// would write inside the session root <root>"), a file the run reads and its standard input
// ("--result-file <path> would overwrite the run's --system-prompt-file"). Where a file will be
// made its directory must take it ("--result-file's directory does not exist: <dir>", "... is
// not a directory: <dir>", "... is not writable: <dir>"); with `clear_stale` a regular file or a
// link there is removed. Another failure names the option and the path.
async::Async<void> prepare_result_file(std::string path, RunInputs inputs, bool clear_stale);

// The user-facing text of a failure (cli::failure_message of its text).
std::string failure_text(const std::exception_ptr& failure);

}  // namespace internal::halyard::run
