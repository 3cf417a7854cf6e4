#include "internal/halyard/options/options.h"

#include <utility>

#include "agent_subrun/child_session.h"
#include "cli/cli.h"

namespace internal::halyard::options {

namespace {

constexpr const char* mcp_config_help =
    "Path to a JSON file of MCP servers ({\"mcpServers\": {\"<name>\": {\"command\", \"args\", "
    "\"env\"} | {\"url\", \"headers\"}}}); each server's tools (stdio subprocess or Streamable "
    "HTTP) are exposed to the agent, namespaced mcp__<server>__<tool>. Repeat to merge files in "
    "order; later servers with the same name replace earlier ones. Empty values are ignored; an "
    "empty value alone disables MCP.";

cli::Option single(std::string_view name, std::string_view help,
                   std::vector<std::string_view> defaults = {}) {
  return cli::Option{name, help, "", std::move(defaults)};
}

// An option whose value names a file or a session.
cli::Option name(cli::Option option) {
  option.is_name = true;
  return option;
}

void append(std::vector<cli::Option>& to, std::vector<cli::Option> more) {
  for (cli::Option& option : more)
    to.push_back(std::move(option));
}

cli::Positional id_positional() {
  return {"id", "Session id.", false, true};
}

cli::Command run_command() {
  cli::Command run{
      "run", "Run one task headlessly; print its answer on stdout and its progress on stderr."};
  run.flags = {
      {"no-session", "Run ephemerally: do not record this run to a durable session."},
      {"inspect",
       "Watch this run live in the browser: start (or reuse) the session viewer, `tarnx "
       "wrenfold/inspect --ensure --watch`, print its link and open it in your default browser "
       "before the agent starts. Needs a recorded session."},
      review_gate_flag(),
      {"cancel-on-stdin-eof",
       "For a parent that launches this run: read the JSON request as one line, keep reading "
       "stdin, and cancel the run when it closes. Needs --input-format json. The run delegates no "
       "further work."},
  };
  run.options = agent_options();
  run.options.push_back(review_deadline_option());
  run.options.push_back(approval_option());
  run.options.push_back(name(single(
      "result-file",
      "Write how the run ended (status, answer, session, token usage) to this file as JSON once "
      "it is over; see docs/run-result.md. A missing file means the run did not finish.")));
  run.options.push_back(name(single(
      "result-root",
      "The directory --result-file must be written in: the result must be a new file inside it. "
      "A launcher pins it to decide where a run it starts may write.")));
  run.options.push_back(single(
      "kind",
      "Run a preset instead of the general agent: explore, review, worker, pattern-repair, or "
      "echo (general selects the general agent). Needs --input-format json; the request's input "
      "is the preset's input."));
  run.options.push_back(cli::Option{
      "claim",
      "Start the --kind run in the --session its launcher claimed for it, presenting the claim's "
      "token. Without it, a --kind run refuses a session that already exists. A launcher passes "
      "the token in the environment, never on the command line, which every local user can read.",
      agent_subrun::claim_env});
  run.options.push_back(single("input-format",
                               "text: the task is the command-line words. json: read one JSON "
                               "request from stdin instead (see docs/run-result.md).",
                               {"text"}));
  run.positionals = {{"task", "Task description.", true}};
  return run;
}

cli::Command serve_command() {
  cli::Command serve{
      "serve",
      "Session server: read JSONL commands (prompt/steer/cancel/compact/goal) from stdin."};
  serve.flags = {
      {"no-session",
       "Run ephemerally: do not record this server's conversation to a durable session."},
      review_gate_flag()};
  serve.options = agent_options();
  serve.options.push_back(review_deadline_option());
  serve.options.push_back(approval_option());
  return serve;
}

cli::Command sessions_command() {
  cli::Command list{"list", "List durable sessions (see --format)."};
  list.options = {dir_option(), single("format", "Output format: text or json.", {"text"})};
  list.details =
      "One row per session folder, newest first. A session it cannot read whole (a file refused\n"
      "for want of rights, a log or title that is no regular file) keeps its row with what could\n"
      "be read (`<id> - -` when nothing could) and is named in one `warning:` line on standard\n"
      "error. Entries of the sessions folder that are no session folder (a file, a FIFO, a\n"
      "socket, a link of any kind) are skipped, each named in one `warning:` line; no link is\n"
      "followed. The listing still exits 0; only a sessions folder it cannot list fails it.";

  cli::Command show{"show", "Print the durable session JSON for <id>."};
  show.options = {dir_option()};
  show.positionals = {id_positional()};

  cli::Command compact{"compact", "Append a summary to <id> covering a sequence range."};
  compact.options = {dir_option(), name(single("file", "Read summary text from this file.", {""})),
                     single("from", "First event sequence covered by the summary.", {""}),
                     single("to", "Last event sequence covered by the summary.", {""})};
  compact.positionals = {id_positional()};

  cli::Command fork{"fork",
                    "Copy <id> into a new session that continues from its last finished turn."};
  fork.options = {dir_option()};
  append(fork.options, prompt_options());
  fork.options.push_back(name(single("as", "Id of the new session; generated when omitted.")));
  fork.options.push_back(
      single("through", "Copy only up to the turn that ended at this event sequence."));
  fork.positionals = {id_positional()};

  cli::Command sessions{"sessions", "Manage durable sessions."};
  sessions.subcommands = {std::move(list), std::move(show), std::move(compact), std::move(fork)};
  sessions.subcommand_required = true;
  return sessions;
}

}  // namespace

cli::Option dir_option() {
  return name(single("dir",
                     "Workspace directory for relative paths; creates only the final path "
                     "component if its parent exists.",
                     {"."}));
}

std::vector<cli::Option> prompt_options() {
  return {
      name({"system-prompt-file",
            "Read the complete system prompt from this file instead of the built-in prompt.",
            "HALYARD_SYSTEM_PROMPT_FILE",
            {""}}),
      name({"system-prompt-addendum-file",
            "Append this file to the selected system prompt for prompt experiments.",
            "HALYARD_SYSTEM_PROMPT_ADDENDUM_FILE",
            {""}}),
      name({"global-skills-dir",
            "User-level skills directory advertised alongside workspace skills; empty means "
            "$HOME/.halyard/skills, or %USERPROFILE%/.halyard/skills on Windows.",
            "HALYARD_GLOBAL_SKILLS_DIR",
            {""}}),
  };
}

std::vector<cli::Option> agent_options() {
  std::vector<cli::Option> options{dir_option()};
  append(options, prompt_options());
  options.push_back(name({"mcp-config", mcp_config_help, "HALYARD_MCP_CONFIG", {""}, true}));
  return options;
}

cli::Option review_deadline_option() {
  return single("review-deadline",
                "Wall-clock deadline in milliseconds for one --review-gate audit; default 900000 "
                "(15 minutes).");
}

cli::Option approval_option() {
  return {"approval",
          "What happens when a tool needs permission (sandbox escalation or file deletion): never "
          "(default; refuse without asking), ask (prompt the controller over the command stream "
          "and wait), always (grant without asking).",
          "HALYARD_APPROVAL",
          {"never"}};
}

cli::Flag review_gate_flag() {
  return {"review-gate",
          "On goal(met), audit the worktree against the goal with a review subagent and inject "
          "the findings as an advisory notice."};
}

cli::Command root_command() {
  cli::Command root{"halyard", "DeepSeek-backed Brindle coding agent (headless automation CLI)."};
  root.options = cli::agent_shared_options(true);
  cli::Command setup{"setup",
                     "Install bundled rg and missing dependencies in ~/.tarn and ~/.halyard."};
  cli::Command mcp{"mcp", "List configured MCP servers and the tools they expose."};
  mcp.options = agent_options();
  root.subcommands = {std::move(setup), run_command(), serve_command(), std::move(mcp),
                      sessions_command()};
  root.subcommand_required = true;
  return root;
}

}  // namespace internal::halyard::options
