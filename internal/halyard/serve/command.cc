/*
 * Turns a JSON value into a serve command: the protocol's parser accepts or rejects it, then
 * Translate maps the parsed alternative, folding the two goal commands into one Goal.
 */
#include "internal/halyard/serve/command.h"

#include <utility>

#include "jsonl/jsonl.h"

namespace internal::halyard::serve {

namespace {

using Protocol = halyard_protocol::Command;

struct Translate {
  ServeCommand operator()(Protocol::GoalSet set) const {
    return ServeCommand{ServeCommand::Goal{std::move(set)}};
  }
  // A Goal with an empty set means clear.
  ServeCommand operator()(Protocol::GoalClear) const { return ServeCommand{ServeCommand::Goal{}}; }
  template <class Same>
  ServeCommand operator()(Same command) const {
    return ServeCommand{std::move(command)};
  }
};

}  // namespace

std::variant<ServeCommand, std::string> decode_serve_command(const x::json::Json& value) {
  std::variant<Protocol, std::string> parsed = Protocol::parse(value);
  if (std::string* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  Protocol command = std::get<Protocol>(std::move(parsed));
  if (auto* set = std::get_if<Protocol::GoalSet>(&command.value)) {
    // Only the check ignores whitespace; an accepted text is passed on unchanged.
    if (jsonl::is_blank(set->text)) return std::string("goal text must not be blank");
  }
  return std::visit(Translate{}, std::move(command.value));
}

}  // namespace internal::halyard::serve
