// What a run is asked to do: how it reads its task (words, a JSON request on standard input, or
// one request line of a delegated run), the invocation read, and the lease that keeps two
// delegated general runs out of one workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "async/async.h"
#include "async/fs.h"
#include "cli/parser.h"
#include "internal/halyard/run/kinds.h"
#include "x/json.h"

namespace internal::halyard::run {

enum class InputMode { Text, Json, DelegatedJson };

struct Profile {
  struct General {
    std::string task;
  };
  struct Preset {
    Kind kind;
    std::string name;
    x::json::Json input;
  };
  std::variant<General, Preset> value;
};

struct Invocation {
  Profile profile;
  std::optional<int32_t> max_steps;

  // The preset's name as the request or --kind gave it; none for the general agent.
  std::optional<std::string> kind_name() const;
};

InputMode input_mode(const cli::Matches& matches);
bool inspect_requested(const cli::Matches& matches);
// Reads the invocation; `on_request_id` gets a non-blank "request_id" of a JSON request before
// the request is checked.
async::Async<Invocation> read_invocation(const cli::Matches& matches, InputMode mode,
                                         std::function<void(std::string)> on_request_id);
// Parses one request text (the body of the JSON modes).
Invocation parse_request_text(std::string_view text, const std::optional<std::string>& kind_option,
                              const std::function<void(std::string)>& on_request_id);
// Holds an exclusive lock on "<root>/.halyard/general-child.lock" while the file stays open.
async::Async<async::fs::File> acquire_general_child_lease(std::string workspace_root);
// --max-steps from the command line, else the request's limit, else HALYARD_MAX_STEPS.
std::optional<int32_t> resolved_max_steps(const cli::Matches& matches,
                                          std::optional<int32_t> requested);

}  // namespace internal::halyard::run
