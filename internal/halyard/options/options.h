// The whole command line of halyard as data: global options, the five subcommands and the four
// subcommands of `sessions`, with every default, environment variable and help text.
#pragma once

#include <vector>

#include "cli/parser.h"

namespace internal::halyard::options {

// A fresh tree on every call.
cli::Command root_command();

cli::Option dir_option();
std::vector<cli::Option> prompt_options();
// --dir, the three prompt options, --mcp-config.
std::vector<cli::Option> agent_options();
cli::Option review_deadline_option();
cli::Option approval_option();
cli::Flag review_gate_flag();

}  // namespace internal::halyard::options
