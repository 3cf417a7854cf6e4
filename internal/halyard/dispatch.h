// The command-line entry: parses the command tree against the process arguments and the
// environment and routes to the subcommands; every failure becomes one error line and status 1.
#pragma once

#include <string>
#include <vector>

#include "async/async.h"
#include "cli/parser.h"

namespace internal::halyard {

// Keeps the process arguments, as bytes, for the parser; called once by main before the event
// loop.
void set_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments();

// Takes the claim token a launching parent put into the environment out of it, before any
// thread starts, so that no process this one starts presents the token as its own; the parser
// still sees it. Called once by main before the event loop.
void take_claim_from_environment();

// Keeps the model providers' keys where no other process can read them: marks this process
// not dumpable (its /proc environ and memory then belong to root), takes DEEPSEEK, KIMI and GLM
// out of the environment, and overwrites their values, and the value of every key option on the
// command line, in the process's initial environment and argument blocks, which /proc shows to
// others. Then it reads the key a launching parent handed over on the descriptor that
// HALYARD_KEY_FD names, and closes it; a handover that cannot be read fails the command. The
// parser still sees the keys; a process this one starts gets a key only when it is given one.
// Called once by main, after set_process_arguments and before anything else.
void hide_provider_keys(int argc, char** argv);

// The whole process environment: names decoded from UTF-8 with malformed sequences replaced,
// values as bytes, which the parser decodes; the claim token and the provider keys are taken out
// of it at start-up and put back here.
cli::Environment process_environment();

async::Async<void> dispatch();

// Runs dispatch; prints a failure as "error: <message>" on standard error and ends the process
// with status 1. Raises only cancellation.
async::Async<void> run_cli();

// Ends the process: our buffered standard output is flushed, then the process exits at once
// without static destructors, which could race the worker threads.
[[noreturn]] void end_process(int status);

}  // namespace internal::halyard
