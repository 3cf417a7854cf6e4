#include "internal/halyard/options/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/halyard/options/session.h"
#include "internal/halyard/options/values.h"
#include "x/failure.h"

namespace {

namespace options = internal::halyard::options;
using cli::ValueSource;

cli::Matches parse(std::vector<std::string> args, cli::Environment env = {}) {
  return cli::parse(options::root_command(), args, env);
}

// The Matches of the deepest subcommand.
cli::Matches leaf(std::vector<std::string> args, cli::Environment env = {}) {
  cli::Matches matches = parse(std::move(args), std::move(env));
  while (matches.subcommand) {
    cli::Matches next = *matches.subcommand;
    matches = std::move(next);
  }
  return matches;
}

std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (const cli::HelpRequested&) {
    return "help";
  }
  return "none";
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST(CommandTree, SubcommandsInOrder) {
  cli::Command root = options::root_command();
  std::vector<std::string> names;
  for (const cli::Command& sub : root.subcommands)
    names.emplace_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"setup", "run", "serve", "mcp", "sessions"}));
  std::vector<std::string> sessions;
  for (const cli::Command& sub : root.subcommands.back().subcommands) {
    sessions.emplace_back(sub.name);
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"list", "show", "compact", "fork"}));
  EXPECT_TRUE(root.subcommand_required);
  EXPECT_TRUE(root.subcommands.back().subcommand_required);
}

TEST(CommandTree, DeclarationsOfEachCommand) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> flags;
    std::vector<std::string> options;
    std::vector<std::string> positionals;
  };
  const std::vector<std::string> agent = {"dir", "system-prompt-file",
                                          "system-prompt-addendum-file", "global-skills-dir",
                                          "mcp-config"};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {{"setup"}, {}, {}, {}},
      {{"run"},
       {"no-session", "inspect", "review-gate", "cancel-on-stdin-eof"},
       plus(agent, {"review-deadline", "approval", "result-file", "result-root", "kind", "claim",
                    "input-format"}),
       {"task"}},
      {{"serve"}, {"no-session", "review-gate"}, plus(agent, {"review-deadline", "approval"}), {}},
      {{"mcp"}, {}, agent, {}},
      {{"sessions", "list"}, {}, {"dir", "format"}, {}},
      {{"sessions", "show"}, {}, {"dir"}, {"id"}},
      {{"sessions", "compact"}, {}, {"dir", "file", "from", "to"}, {"id"}},
      {{"sessions", "fork"},
       {},
       {"dir", "system-prompt-file", "system-prompt-addendum-file", "global-skills-dir", "as",
        "through"},
       {"id"}},
  };
  cli::Command root = options::root_command();
  for (const Case& c : cases) {
    const cli::Command* command = &root;
    for (const std::string& name : c.path) {
      for (const cli::Command& sub : command->subcommands) {
        if (sub.name == name) command = &sub;
      }
    }
    ASSERT_EQ(command->name, c.path.back());
    std::vector<std::string> flags, opts, positionals;
    for (const auto& flag : command->flags)
      flags.emplace_back(flag.name);
    for (const auto& option : command->options)
      opts.emplace_back(option.name);
    for (const auto& positional : command->positionals)
      positionals.emplace_back(positional.name);
    EXPECT_EQ(flags, c.flags) << c.path.back();
    EXPECT_EQ(opts, c.options) << c.path.back();
    EXPECT_EQ(positionals, c.positionals) << c.path.back();
  }
}

TEST(CommandTree, GlobalModelAtEitherLevel) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--model", "kimi-k2.7-code", "run", "x"}, {"run", "--model", "kimi-k2.7-code", "x"}}) {
    cli::Matches run = leaf(args);
    EXPECT_EQ(run.first("model"), "kimi-k2.7-code");
    EXPECT_EQ(run.source("model"), ValueSource::CommandLine);
  }
}

TEST(CommandTree, EnvironmentFallbacks) {
  cli::Matches env = leaf({"run", "x"}, {{"HALYARD_MODEL", "glm-5.3"}});
  EXPECT_EQ(env.first("model"), "glm-5.3");
  EXPECT_EQ(env.source("model"), ValueSource::Environment);
  cli::Matches wins =
      leaf({"run", "--model", "deepseek-v4-pro", "x"}, {{"HALYARD_MODEL", "glm-5.3"}});
  EXPECT_EQ(wins.first("model"), "deepseek-v4-pro");
  cli::Matches empty = leaf({"run"}, {{"HALYARD_MODEL", ""}});
  EXPECT_EQ(empty.first("model"), "");
  EXPECT_EQ(empty.source("model"), ValueSource::Environment);
  cli::Matches defaults = leaf({"run"});
  EXPECT_EQ(defaults.first("model"), "deepseek-flash");
  EXPECT_EQ(defaults.first("thinking"), "high");
  EXPECT_EQ(defaults.first("session-root"), ".halyard");
  EXPECT_EQ(defaults.first("approval"), "never");
  EXPECT_EQ(defaults.first("input-format"), "text");
  EXPECT_EQ(defaults.get("task"), nullptr);
  EXPECT_EQ(defaults.get("session"), nullptr);
  EXPECT_EQ(defaults.get("retry-attempts"), nullptr);
}

TEST(CommandTree, McpConfigValues) {
  EXPECT_EQ(*leaf({"mcp", "--mcp-config", "a.json", "--mcp-config", "b.json"}).get("mcp-config"),
            (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(*leaf({"mcp"}).get("mcp-config"), std::vector<std::string>{""});
  EXPECT_EQ(*leaf({"mcp"}, {{"HALYARD_MCP_CONFIG", "a.json:b.json,c"}}).get("mcp-config"),
            std::vector<std::string>{"a.json:b.json,c"});
}

TEST(CommandTree, HiddenProviderKeys) {
  cli::Matches run = leaf({"--deepseek-api-key", "k1", "run"});
  EXPECT_EQ(run.first("deepseek-api-key"), "k1");
  cli::Matches env = leaf({"sessions", "list"}, {{"DEEPSEEK", "d"}, {"KIMI", "k"}, {"GLM", "g"}});
  EXPECT_EQ(env.first("deepseek-api-key"), "d");
  EXPECT_EQ(env.first("kimi-api-key"), "k");
  EXPECT_EQ(env.first("glm-api-key"), "g");
  std::string help = cli::help_text(options::root_command(), {"halyard"});
  EXPECT_EQ(help.find("deepseek-api-key"), std::string::npos);
  EXPECT_NE(help.find("--api-key <API_KEY>"), std::string::npos);
}

TEST(CommandTree, ParsesWithoutOptionalPositionals) {
  EXPECT_EQ(leaf({"sessions", "show"}).get("id"), nullptr);
  EXPECT_EQ(leaf({"sessions", "show", "abc"}).first("id"), "abc");
}

TEST(CommandTree, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "error: the following required argument was not provided: 'subcommand'"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"help"}, "error: unrecognized subcommand 'help'"},
      {{"sessions"}, "error: the following required argument was not provided: 'subcommand'"},
      {{"sessions", "show", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"run", "--model"},
       "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"setup", "--dir", "x"}, "error: unexpected argument '--dir' found"},
  };
  for (const Case& c : cases) {
    std::string text = failure_of([&] { parse(c.args); });
    EXPECT_EQ(first_line(text), c.first_line);
  }
  EXPECT_NE(failure_of([] {
              parse({"sesions"});
            }).find("\ntip: a similar subcommand exists: 'sessions'\n\n"),
            std::string::npos);
}

TEST(CommandTree, HelpTextsAsDeclared) {
  cli::Command root = options::root_command();
  std::string mcp = cli::help_text(root, {"halyard", "mcp"});
  EXPECT_NE(mcp.find("Path to a JSON file of MCP servers ({\"mcpServers\": {\"<name>\": "
                     "{\"command\", \"args\", \"env\"} | {\"url\", \"headers\"}}}); each"),
            std::string::npos);
  EXPECT_NE(mcp.find("[env: HALYARD_MCP_CONFIG] [default: ]"), std::string::npos);
  std::string run = cli::help_text(root, {"halyard", "run"});
  EXPECT_NE(run.find("Usage: halyard run [OPTIONS] [TASK]...\n"), std::string::npos);
  EXPECT_NE(run.find("  [TASK]...  Task description.\n"), std::string::npos);
  EXPECT_NE(run.find("--retry-attempts <RETRY_ATTEMPTS>"), std::string::npos);
  std::string sessions = cli::help_text(root, {"halyard", "sessions"});
  EXPECT_NE(sessions.find("  fork     Copy <id> into a new session that continues from its last "
                          "finished turn.\n"),
            std::string::npos);
  // What the listing does with what it cannot read is said in its own help, not in the list of
  // the sessions commands.
  EXPECT_NE(sessions.find("  list     List durable sessions (see --format).\n"), std::string::npos);
  EXPECT_EQ(sessions.find("warning:"), std::string::npos);
  std::string list = cli::help_text(root, {"halyard", "sessions", "list"});
  EXPECT_TRUE(list.starts_with("List durable sessions (see --format).\n\nOne row per session"))
      << list;
  for (const char* said : {"`<id> - -`", "one `warning:` line on standard\nerror",
                           "a link of any kind) are skipped", "still exits 0"})
    EXPECT_NE(list.find(said), std::string::npos) << said;
}

TEST(OptionValues, OptionalPositiveIntNamesTheOption) {
  cli::Matches env = leaf({"run"}, {{"HALYARD_MAX_STEPS", "many"}});
  EXPECT_EQ(failure_of([&] { options::max_steps(env); }),
            "--max-steps must be a positive integer, got: many");
  EXPECT_EQ(options::max_steps(leaf({"run", "--max-steps", "0x10"})), 16);
  EXPECT_EQ(options::max_steps(leaf({"run"})), std::nullopt);
  EXPECT_EQ(options::review_deadline_ms(leaf({"run", "--review-deadline", "5"})), 5);
  EXPECT_EQ(failure_of([&] {
              options::max_steps(leaf({"run", "--max-steps", " 7"}));
            }),
            "--max-steps must be a positive integer, got:  7");
}

TEST(OptionValues, RetryOverridesStopAtTheFirstFailure) {
  cli::Matches both = leaf({"run", "--retry-attempts", "x", "--retry-backoff-ms", "y"});
  EXPECT_EQ(failure_of([&] { options::retry_overrides(both); }),
            "--retry-attempts must be a positive integer, got: x");
  auto values = options::retry_overrides(leaf({"run", "--retry-attempts", "3"}));
  EXPECT_EQ(values.attempts, 3);
  EXPECT_EQ(values.backoff_ms, std::nullopt);
}

TEST(OptionValues, ExplicitlyProvidedOnlyFromTheCommandLine) {
  cli::Matches run = leaf({"run", "--dir", "x"}, {{"HALYARD_MODEL", "glm-5.3"}});
  EXPECT_TRUE(options::explicitly_provided(run, "dir"));
  EXPECT_FALSE(options::explicitly_provided(run, "model"));
  EXPECT_FALSE(options::explicitly_provided(run, "thinking"));
  EXPECT_FALSE(options::explicitly_provided(run, "session"));
  EXPECT_TRUE(options::review_gate_enabled(leaf({"run", "--review-gate"})));
  EXPECT_FALSE(options::review_gate_enabled(run));
}

TEST(OptionValues, AgentSettings) {
  auto settings = options::agent_settings(leaf({"run", "--api-url", "  "}));
  EXPECT_EQ(settings.model.to_string(), "deepseek-flash");
  EXPECT_EQ(settings.thinking, deepseek::ThinkingMode::High);
  EXPECT_EQ(settings.api_url, std::nullopt);
  auto url = options::agent_settings(leaf({"run", "--api-url", " http://h/v1 "}));
  EXPECT_EQ(url.api_url, "http://h/v1");
  EXPECT_EQ(failure_of([] {
              options::agent_settings(leaf({"run", "--model", "DeepSeek-Flash"}));
            }),
            "unknown model: DeepSeek-Flash");
  EXPECT_EQ(failure_of([] {
              options::agent_settings(leaf({"run", "--model", "m", "--thinking", "t"}));
            }),
            "unknown model: m");
  EXPECT_EQ(failure_of([] { options::agent_settings(cli::Matches{}); }),
            "missing parsed agent defaults");
}

TEST(OptionValues, McpPathsKeyAndTask) {
  cli::Matches three = leaf({"mcp", "--mcp-config", "", "--mcp-config", "p", "--mcp-config", ""});
  EXPECT_EQ(options::mcp_config_paths(three), std::vector<std::string>{"p"});
  EXPECT_TRUE(options::mcp_config_paths(leaf({"mcp"})).empty());
  EXPECT_TRUE(options::mcp_config_paths(leaf({"mcp"}, {{"HALYARD_MCP_CONFIG", ""}})).empty());
  EXPECT_EQ(options::mcp_config_paths(leaf({"mcp", "--mcp-config", "  "})),
            std::vector<std::string>{"  "});
  EXPECT_TRUE(options::mcp_config_paths(cli::Matches{}).empty());

  EXPECT_EQ(options::deepseek_api_key(leaf({"run"}, {{"DEEPSEEK", " k \n"}})), "k");
  EXPECT_EQ(options::deepseek_api_key(leaf({"run"}, {{"DEEPSEEK", "  "}})), std::nullopt);
  EXPECT_EQ(options::deepseek_api_key(leaf({"run"})), std::nullopt);

  EXPECT_EQ(options::task_text(leaf({"run", "  rename", "the", "module  "})), "rename the module");
  EXPECT_EQ(failure_of([] { options::task_text(leaf({"run"})); }),
            "task description is required for agent runs");
  EXPECT_EQ(failure_of([] {
              options::task_text(leaf({"run", " ", ""}));
            }),
            "task description is required for agent runs");
}

TEST(SessionChecks, RejectSessionContradiction) {
  EXPECT_EQ(
      failure_of([] {
        options::reject_session_contradiction(leaf({"serve", "--no-session", "--session", "s1"}));
      }),
      "--no-session contradicts --session; pick one behavior");
  EXPECT_EQ(
      failure_of([] {
        options::reject_session_contradiction(leaf({"--session", "s1", "run", "--no-session"}));
      }),
      "--no-session contradicts --session; pick one behavior");
  for (auto args :
       std::vector<std::vector<std::string>>{{"serve", "--no-session", "--session", " \t"},
                                             {"serve", "--no-session"},
                                             {"serve", "--session", "s1"}}) {
    EXPECT_EQ(failure_of([&] { options::reject_session_contradiction(leaf(args)); }), "none");
  }
}

TEST(SessionChecks, ExportRetryOverridesInDecimal) {
  ::unsetenv("HALYARD_RETRY_ATTEMPTS");
  ::setenv("HALYARD_RETRY_BACKOFF_MS", "0x20", 1);
  cli::Matches run =
      leaf({"run", "--retry-attempts", "+3"}, {{"HALYARD_RETRY_BACKOFF_MS", "0x20"}});
  options::export_retry_overrides(run);
  EXPECT_STREQ(::getenv("HALYARD_RETRY_ATTEMPTS"), "3");
  EXPECT_STREQ(::getenv("HALYARD_RETRY_BACKOFF_MS"), "32");

  ::setenv("HALYARD_RETRY_ATTEMPTS", "kept", 1);
  cli::Matches bad = leaf({"run", "--retry-attempts", "2", "--retry-backoff-ms", "0"});
  EXPECT_EQ(failure_of([&] { options::export_retry_overrides(bad); }),
            "--retry-backoff-ms must be a positive integer, got: 0");
  EXPECT_STREQ(::getenv("HALYARD_RETRY_ATTEMPTS"), "kept");

  options::export_retry_overrides(leaf({"run"}));
  EXPECT_STREQ(::getenv("HALYARD_RETRY_ATTEMPTS"), "kept");
  ::unsetenv("HALYARD_RETRY_ATTEMPTS");
  ::unsetenv("HALYARD_RETRY_BACKOFF_MS");
}

// Every file of the source tree that a help text sends the reader to is there.
TEST(Help, NamedDocumentsExist) {
  cli::Command root = options::root_command();
  std::vector<std::vector<std::string_view>> paths;
  std::function<void(const cli::Command&, std::vector<std::string_view>)> walk =
      [&](const cli::Command& command, std::vector<std::string_view> path) {
        path.push_back(command.name);
        paths.push_back(path);
        for (const cli::Command& sub : command.subcommands)
          walk(sub, path);
      };
  walk(root, {});
  std::set<std::string> named;
  const std::regex document(R"(docs/[A-Za-z0-9_./-]*[A-Za-z0-9_])");
  for (const auto& path : paths) {
    std::string help = cli::help_text(root, path);
    for (auto it = std::sregex_iterator(help.begin(), help.end(), document);
         it != std::sregex_iterator(); ++it) {
      named.insert(it->str());
    }
  }
  EXPECT_TRUE(named.count("docs/run-result.md")) << "the run's help no longer names its document";
  for (const std::string& file : named) {
    std::string path = std::string(HALYARD_SOURCE_DIR) + "/" + file;
    EXPECT_EQ(::access(path.c_str(), R_OK), 0) << file << " is named in a help text but missing";
  }
}

}  // namespace
