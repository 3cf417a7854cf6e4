/*
 * Turns the command line and standard input into one Invocation: the general agent with its task,
 * or a preset kind with input that has passed its check. input_mode picks the mode from two
 * options, and read_invocation then takes the task from the words or reads a JSON request and
 * passes it to parse_request_text. Anything unusable is raised as a failure whose message names
 * the option or field at fault where there is one. The rest serves the run itself: a lock that
 * keeps delegated general runs apart in one workspace, and the choice between competing step
 * limits.
 */
#include "internal/halyard/run/request.h"

#include <fcntl.h>

#include "agent_session/store.h"
#include "async/blocking.h"
#include "async/os_error.h"
#include "async/stdio.h"
#include "cli/cli.h"
#include "halyard_protocol/run.h"
#include "internal/halyard/options/values.h"
#include "platform/state_record.h"
#include "x/failure.h"
#include "x/utf.h"

namespace internal::halyard::run {

namespace {

using x::json::Json;

// Blank words do not count as a task, so an empty argument beside a JSON request is accepted.
bool any_task_word(const cli::Matches& matches) {
  if (const std::vector<std::string>* words = matches.get("task")) {
    for (const std::string& word : *words) {
      if (!cli::is_blank(word)) return true;
    }
  }
  return false;
}

std::string request_error_message(const halyard_protocol::RunRequestError& error) {
  using Kind = halyard_protocol::RunRequestError::Kind;
  switch (error.kind) {
    case Kind::Malformed:
      return "malformed request: `" + error.field + "`";
    case Kind::UnsupportedVersion:
      return "unsupported request version " + std::to_string(error.version);
    case Kind::Unsupported:
      return "this engine does not support the request's `" + error.field + "`";
  }
  // Reached only if the kind holds a value outside the three enumerators, each of which returns
  // above.
  return "malformed request";
}

}  // namespace

std::optional<std::string> Invocation::kind_name() const {
  if (const Profile::Preset* preset = std::get_if<Profile::Preset>(&profile.value)) {
    return preset->name;
  }
  return std::nullopt;
}

// Delegated mode needs both options together. The flag with text input is an error instead of
// being ignored, and an unknown format is reported first, whether or not the flag is given.
InputMode input_mode(const cli::Matches& matches) {
  std::string format = matches.first("input-format").value_or("text");
  bool cancel_on_eof = matches.flag("cancel-on-stdin-eof");
  if (format == "json") return cancel_on_eof ? InputMode::DelegatedJson : InputMode::Json;
  if (format != "text") throw x::Failure("--input-format must be text or json, not " + format);
  if (cancel_on_eof) throw x::Failure("--cancel-on-stdin-eof needs --input-format json");
  return InputMode::Text;
}

bool inspect_requested(const cli::Matches& matches) {
  return matches.flag("inspect");
}

Invocation parse_request_text(std::string_view text, const std::optional<std::string>& kind_option,
                              const std::function<void(std::string)>& on_request_id) {
  Json document;
  try {
    document = x::json::parse(cli::trim(text), 1024);
  } catch (const x::json::ParseError& error) {
    throw x::Failure(std::string("the request on stdin is not JSON: ") + error.what());
  }
  // Taken from the raw document, so a request refused further down can still be tied to its id.
  // Text that is not JSON has failed by now and reports none; an id that is blank or not a string
  // is passed over here without an error.
  if (const Json* request_id = document.find("request_id")) {
    if (request_id->is_string() && !cli::is_blank(request_id->as_string())) {
      on_request_id(request_id->as_string());
    }
  }
  std::variant<halyard_protocol::RunRequest, halyard_protocol::RunRequestError> parsed =
      halyard_protocol::parse_run_request(document);
  if (const auto* error = std::get_if<halyard_protocol::RunRequestError>(&parsed)) {
    throw x::Failure(request_error_message(*error));
  }
  halyard_protocol::RunRequest& request = std::get<halyard_protocol::RunRequest>(parsed);

  std::string name;
  // The option and the request may each name the kind, but must agree when both do. With --kind
  // review, a request without a kind runs as review and one that says "explore" is refused; with
  // neither, the general agent runs.
  if (!kind_option) {
    name = request.kind.value_or("general");
  } else if (!request.kind || *request.kind == *kind_option) {
    name = *kind_option;
  } else {
    throw x::Failure("--kind " + *kind_option + " does not match the request's kind " +
                     *request.kind);
  }
  // Has to come before parse_kind, which knows only the presets and would reject this name as
  // unknown.
  if (name == "general") {
    const Json* task = request.input.find("task");
    if (!request.input.is_object() || task == nullptr || !task->is_string() ||
        cli::is_blank(task->as_string())) {
      throw x::Failure("a general request's input needs a non-empty `task`");
    }
    return Invocation{Profile{Profile::General{std::string(cli::trim(task->as_string()))}},
                      request.max_steps};
  }
  std::optional<Kind> kind = parse_kind(name);
  if (!kind) throw x::Failure("unknown kind: " + name);
  // A Preset built here therefore always carries input that suits its kind.
  if (std::optional<std::string> message = check_input(*kind, request.input)) {
    throw x::Failure(*message);
  }
  return Invocation{Profile{Profile::Preset{*kind, name, std::move(request.input)}},
                    request.max_steps};
}

async::Async<Invocation> read_invocation(const cli::Matches& matches, InputMode mode,
                                         std::function<void(std::string)> on_request_id) {
  std::optional<std::string> kind_option = matches.first("kind");
  // Text mode carries no step limit of its own, so the nullopt leaves the limit to the options.
  if (mode == InputMode::Text) {
    if (kind_option)
      throw x::Failure("--kind needs --input-format json: a preset reads a JSON request");
    co_return Invocation{Profile{Profile::General{options::task_text(matches)}}, std::nullopt};
  }
  // Checked before standard input is read, so the mistake shows at once instead of after a wait
  // for a request.
  if (any_task_word(matches)) {
    throw x::Failure("a task on the command line cannot be combined with --input-format json");
  }
  std::string text;
  // A plain JSON request is everything up to end of input, so it may span lines, and its bytes are
  // checked as UTF-8 before parsing.
  if (mode == InputMode::Json) {
    text = co_await async::stdio::stdin.read_all();
    x::utf::Result valid = x::utf::validate_utf8(text);
    if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  } else {
    // A delegated request is a single line. Reading to the end would wait for the very close of
    // standard input that this mode treats as a cancellation.
    std::optional<std::string> line = co_await async::stdio::stdin.read_until("\n");
    if (!line) throw x::Failure("stdin closed before a request arrived");
    text = std::move(*line);
  }
  co_return parse_request_text(text, kind_option, on_request_id);
}

// The lock lasts only as long as the returned file stays open, so the caller must hold on to it
// while the run works. The directory has to exist before the lease can be opened in it, which
// fixes the order of the first steps.
async::Async<async::fs::File> acquire_general_child_lease(std::string workspace_root) {
  std::string dir = workspace_root + "/.halyard";
  // The directory is the default session root, and no more part of the project than the sessions.
  std::string prepared = dir;
  co_await agent_session::store::prepare_session_root(std::move(prepared));
  std::string made = dir;
  co_await async::fs::mkdir(std::move(made), 0755, true, true);
  std::string lock_path =
      dir + "/" + std::string(agent_session::store::general_child_lock_file_name);
  // A lease that is there as a link, a folder or a FIFO (a repository can commit one) is not
  // followed or waited on.
  std::optional<async::fs::File> opened = co_await async::fs::open_regular(
      lock_path, async::fs::Mode::ReadWrite, false, async::fs::CreateMode::CreateIfMissing, 0644);
  if (!opened)
    throw x::Failure("the lease " + lock_path +
                     " is not a regular file; remove it to run a delegated general run here");
  async::fs::File file = std::move(*opened);
  // Children are kept out of the lease and the store beside it, wherever the run is; the lease
  // is recorded once it is there, before it is locked.
  co_await async::run_blocking(
      [&dir, &lock_path]() -> int64_t {
        // The references to the local strings stay valid because the coroutine waits for this job
        // before going on.
        platform::record_state_place(lock_path);
        platform::record_state_place(dir + "/" +
                                     std::string(agent_session::store::session_dir_name));
        return 0;
      },
      "@fs.write()");
  // Two outcomes are kept apart: false means another run holds the lease, while an exception means
  // the locking itself failed. Both close the file before raising, but only the first tells the
  // user about another run.
  bool locked = false;
  std::optional<async::os_error::OSError> failure;
  try {
    locked = file.try_lock_state(true);
  } catch (const async::os_error::OSError& error) {
    failure = error;
  }
  if (failure) {
    file.close();
    // Keeps the error number and names the lock attempt as the failed operation.
    throw async::os_error::OSError(failure->error_number, "@fs.File::try_lock()");
  }
  if (!locked) {
    file.close();
    throw x::Failure("another delegated general run is already working in " + workspace_root +
                     "; run a worker for parallel writes");
  }
  co_return file;
}

std::optional<int32_t> resolved_max_steps(const cli::Matches& matches,
                                          std::optional<int32_t> requested) {
  // The source matters because the option's value may also come from the environment, which ranks
  // below the request. With a request of 5, HALYARD_MAX_STEPS=9 gives 5 but --max-steps 9 gives 9.
  // When the request wins, the option is not parsed at all, so a malformed environment value goes
  // unnoticed.
  if (requested && matches.source("max-steps") != cli::ValueSource::CommandLine) return requested;
  return options::optional_positive_int(matches, "max-steps");
}

}  // namespace internal::halyard::run
