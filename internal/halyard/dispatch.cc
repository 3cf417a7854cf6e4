#include "internal/halyard/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "agent_subrun/child_session.h"
#include "agent_subrun/key_handover.h"
#include "async/lasting.h"
#include "async/stdio.h"
#include "cli/cli.h"
#include "installation/installation.h"
#include "internal/halyard/commands/mcp.h"
#include "internal/halyard/commands/sessions.h"
#include "internal/halyard/options/options.h"
#include "internal/halyard/options/session.h"
#include "internal/halyard/run/run.h"
#include "internal/halyard/serve/serve.h"
#include "internal/halyard/setup/launch.h"
#include "platform/dumpable.h"
#include "platform/handover.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

extern char** environ;

namespace internal::halyard {

namespace {

std::optional<std::string>& stored_claim() {
  static std::optional<std::string> claim;
  return claim;
}

constexpr std::string_view kProviderKeyVariables[] = {"DEEPSEEK", "KIMI", "GLM"};
constexpr std::string_view kKeyOptions[] = {"--api-key", "--deepseek-api-key", "--kimi-api-key",
                                            "--glm-api-key"};

std::vector<std::pair<std::string, std::string>>& stored_provider_keys() {
  static std::vector<std::pair<std::string, std::string>> keys;
  return keys;
}

// Why a key handed over by a launching parent could not be taken; the run fails with it.
std::optional<std::string>& key_handover_failure() {
  static std::optional<std::string> failure;
  return failure;
}

// Takes the key a launching parent handed over on the descriptor named in the environment. It
// runs once this process is no longer dumpable, so no other process can take the key from the
// descriptor or from memory, and before anything is started, so nothing inherits the descriptor.
void take_key_handover() {
  const char* named = ::getenv(agent_subrun::key_handover_env);
  if (named == nullptr) return;
  const std::string text = named;
  ::unsetenv(agent_subrun::key_handover_env);
  const int fd = platform::handover_descriptor(text);
  if (fd < 0) {
    key_handover_failure() = std::string(agent_subrun::key_handover_env) +
                             " names no descriptor: " + x::utf::utf8_lossy(text);
    return;
  }
  std::string bytes;
  if (platform::take_handover(fd, bytes, agent_subrun::max_key_handover_bytes) != 0) {
    key_handover_failure() =
        "the key handed over on descriptor " + text + " is unreadable: " + std::strerror(errno);
    return;
  }
  std::optional<agent_subrun::ProviderKey> key = agent_subrun::parse_key_handover(bytes);
  const bool known =
      key && std::find(std::begin(kProviderKeyVariables), std::end(kProviderKeyVariables),
                       key->variable) != std::end(kProviderKeyVariables);
  if (!known) {
    key_handover_failure() = "the key handed over on descriptor " + text + " names no provider";
    return;
  }
  // It replaces a key of the same provider that the environment may also hold.
  std::erase_if(stored_provider_keys(),
                [&key](const auto& entry) { return entry.first == key->variable; });
  stored_provider_keys().emplace_back(std::move(key->variable), std::move(key->key));
}

// Overwrites the text in place, where /proc/<pid>/environ or cmdline would show it.
void erase(char* text) {
  std::memset(text, 0, std::strlen(text));
}

async::Async<void> route(const std::string& name, const cli::Matches& sub) {
  if (name == "setup") {
    co_await installation::setup();
    co_return;
  }
  if (name == "serve") {
    co_await serve::run_serve_command(sub);
    co_return;
  }
  if (name == "mcp") {
    co_await commands::run_mcp_command(sub);
    co_return;
  }
  if (name == "sessions") {
    co_await commands::run_sessions_command(sub);
    co_return;
  }
  if (name == "run") {
    co_await run::run_task_command(sub);
    co_return;
  }
  throw x::Failure("unhandled subcommand: " + name);
  co_return;
}

}  // namespace

void set_process_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  // Kept as the system gave them: the parser decodes each, and refuses a name it cannot keep.
  for (int i = 0; i < argc; ++i)
    arguments.push_back(argv[i]);
  setup::keep_process_arguments(std::move(arguments));
}

const std::vector<std::string>& process_arguments() {
  return setup::kept_process_arguments();
}

void take_claim_from_environment() {
  const char* claim = ::getenv(agent_subrun::claim_env);
  if (claim == nullptr) return;
  stored_claim() = x::utf::utf8_lossy(claim);
  ::unsetenv(agent_subrun::claim_env);
}

void hide_provider_keys(int argc, char** argv) {
  // Best effort: a kernel that refuses still gets the erased blocks below.
  (void)platform::make_undumpable();
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") break;
    for (std::string_view option : kKeyOptions) {
      if (word == option && i + 1 < argc) {
        erase(argv[++i]);
      } else if (word.starts_with(option) && word.size() > option.size() &&
                 word[option.size()] == '=') {
        erase(argv[i] + option.size() + 1);
      }
    }
  }
  for (std::string_view name : kProviderKeyVariables) {
    // Every entry of the name, a repeated one too; the first is the one getenv would give.
    std::vector<char*> values;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=')
        values.push_back(*entry + name.size() + 1);
    }
    if (values.empty()) continue;
    const std::string variable(name);
    stored_provider_keys().emplace_back(variable, values.front());
    ::unsetenv(variable.c_str());
    for (char* value : values)
      erase(value);
  }
  take_key_handover();
}

cli::Environment process_environment() {
  cli::Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(x::utf::utf8_lossy(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  if (stored_claim()) env.insert_or_assign(agent_subrun::claim_env, *stored_claim());
  for (const auto& [name, value] : stored_provider_keys())
    env.insert_or_assign(name, value);
  return env;
}

async::Async<void> dispatch() {
  if (key_handover_failure()) throw x::Failure(*key_handover_failure());
  cli::Command root = options::root_command();
  cli::Environment env = process_environment();
  const std::vector<std::string>& all = process_arguments();
  std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  std::optional<std::string> help;
  cli::Matches matches;
  try {
    matches = cli::parse(root, args, env);
  } catch (const cli::HelpRequested& requested) {
    help = requested.text;
  }
  if (help) {
    // Help ends the process: it goes into our stdout buffer, which the exit flushes, without
    // waking a worker thread for one write.
    std::fwrite(help->data(), 1, help->size(), stdout);
    end_process(0);
  }
  if (!matches.subcommand) {
    throw x::Failure("missing subcommand (argparse should have rejected this)");
  }
  const std::string& name = matches.subcommand_name;
  const cli::Matches& sub = *matches.subcommand;
  if (name == "run" || name == "serve") options::export_retry_overrides(sub);
  co_await route(name, sub);
}

async::Async<void> run_cli() {
  std::string line;
  try {
    // What the end of a child, a turn or a serve leaves to finish beside the command ends before
    // the process does, however the command ends.
    co_await async::with_lasting_work([] { return dispatch(); });
    co_return;
  } catch (const cli::UsageError& usage) {
    // Its lines are the parser's own, the user's words in them made safe where it wrote them.
    line = std::string(usage.what()) + "\n";
  } catch (const std::exception& failure) {
    line = x::text::terminal_line("error", cli::failure_message(failure.what()));
  }
  bool cancelled = false;
  try {
    co_await async::stdio::stderr.write(std::string_view(line));
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    // The status still tells the failure.
  }
  if (cancelled) throw async::Cancelled{};
  end_process(1);
}

void end_process(int status) {
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace internal::halyard
