/*
 * Narrows the parsed command line of a delegated run in place. An option typed on the command line
 * but missing from the granted table throws before any value is changed; the ignored settings are
 * blanked only after that check has passed.
 */
#include "internal/halyard/run/delegated.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "x/failure.h"

namespace internal::halyard::run {

void restrict_delegated_run(cli::Matches& matches) {
  auto granted = [](std::string_view name) {
    return std::find(delegated_options.begin(), delegated_options.end(), name) !=
           delegated_options.end();
  };
  // Flags and options given on the command line, in name order; the task words are not options.
  std::vector<std::string> given;
  for (const auto& [name, set] : matches.flags) {
    if (set) given.push_back(name);
  }
  for (const auto& [name, source] : matches.sources) {
    if (source == cli::ValueSource::CommandLine && name != "task") given.push_back(name);
  }
  // Flags and options were collected from two maps, so sorting them together makes the error name
  // the alphabetically first refused one.
  std::sort(given.begin(), given.end());
  for (const std::string& name : given) {
    if (!granted(name)) {
      throw x::Failure("a delegated run (--cancel-on-stdin-eof) does not take --" + name +
                       ": it gets only what its parent's launch grants");
    }
  }
  for (std::string_view name : delegated_ignored_settings) {
    auto values = matches.values.find(name);
    // Absent and blank settings are passed over, so the event below is emitted only when a
    // configured value is really dropped.
    if (values == matches.values.end() || values->second.empty()) continue;
    if (cli::is_blank(values->second.front())) continue;
    if (name == "mcp-config") {
      halyard_protocol::emit::emit(halyard_protocol::Event::McpConfigIgnored{
          "a delegated run starts no MCP servers its parent did not grant"});
    }
    values->second = {std::string()};
  }
}

}  // namespace internal::halyard::run
