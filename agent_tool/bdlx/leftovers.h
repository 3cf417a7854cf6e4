// agent_tool::bdlx leftovers — nothing a child run's script starts outlives the call that ran it.
// A delegated child run (explore, review, goal audit, worker) says once, at its start, where the
// processes its scripts leave can be found; each call of its script tool then ends them all
// before it answers, and the run again before its scratch lab is removed:
//
//   bdlx::end_leftovers_after_calls(bdlx::Leftovers::rest_of_namespace);  // halyard-contain's
//   co_await bdlx::end_leftovers();  // throws LeftoversError when some could not be ended
//
// A child's tools run one at a time and it keeps no background jobs, so once a call's commands
// have ended, every other process in its reach is a stray of that call: one holding a lock the
// child or its parent waits for, writing into the lab, or racing the next call's files.
#pragma once

#include "async/async.h"
#include "x/failure.h"

namespace agent_tool::bdlx {

enum class Leftovers {
  // The main agent's scripts act for the user and may leave what they like running.
  kept,
  // The only program of a pid namespace of its own: every other process of the namespace but its
  // init.
  rest_of_namespace,
  // A child subreaper (platform::keep_orphaned_descendants): every process below it.
  descendants,
};

// "processes left by a script could not be ended: <reason>".
class LeftoversError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// Set once at the start of a delegated child run; the rule holds for the whole process.
void end_leftovers_after_calls(Leftovers where);

// Ends every leftover the rule finds and waits until they are gone (a few seconds at most), on a
// worker thread and shielded from cancellation, so that a cancelled call ends them too. Nothing
// while leftovers are kept.
async::Async<void> end_leftovers();

}  // namespace agent_tool::bdlx
