// agent_subrun contain — starting a child run so that nothing it starts outlives it: through
// `halyard-contain`, which runs it in a pid namespace of its own whose init reaps its
// orphans and whose end takes every process left in it along.
//
//   std::optional<std::string> helper = containing_program();
//   if (helper) { args = contained_arguments(program, args); program = *helper; }
//
// Without the helper beside this executable (or where the kernel makes no namespace, which the
// helper finds out) the child runs directly, adopts its orphans and kills them on its way out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent_subrun {

// halyard-contain beside this executable, when it is there and executable.
std::optional<std::string> containing_program();

// Absent when a child run started now is contained; otherwise a sentence saying what a child's
// scripts are not kept from, and why: `helper` is containing_program()'s answer. Whether this
// system makes pid namespaces is found out once per process.
std::optional<std::string> uncontained_notice(const std::optional<std::string>& helper);

// The helper's arguments that run `program` with `args` contained.
std::vector<std::string> contained_arguments(const std::string& program,
                                             const std::vector<std::string>& args);

}  // namespace agent_subrun
