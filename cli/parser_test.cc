/*
 * Runs the command-line parser and its help writer over two small declaration trees and compares
 * values, sources and texts with what is expected. The first tree serves the tests of levels,
 * fallbacks, usage errors and help. The second mixes values that must be valid UTF-8 with plain
 * text that is decoded. Results are mostly read from the nested Matches of a subcommand, because
 * global options are carried down to it. The environment is passed in as a map, so the variables
 * of the machine running the tests play no part.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli::ValueSource;

// A small tree with every kind of declaration.
cli::Command tree() {
  // The declarations are filled by position: name, about, flags, options, positionals,
  // subcommands, then subcommand_required. An empty {} keeps the members after it in their places.
  cli::Command list{"list", "List things.", {}, {{"format", "Output format.", "", {"text"}}}};
  cli::Command show{"show", "Show one.", {}, {}, {{"id", "Thing id."}}};
  cli::Command things{"things", "Manage things.", {}, {}, {}, {list, show}, true};
  cli::Command go{"go",
                  "Go somewhere.",
                  {{"fast", "Go fast."}},
                  {{"dir", "Directory.", "", {"."}}, {"tag", "A tag.", "TAGS", {""}, true}},
                  {{"task", "Task words.", true}}};
  // The three booleans after an option's defaults are repeatable, hidden and global. So all three
  // options here reach every level, secret is also hidden, and limit has no default, which lets
  // the tests see a value that is absent.
  cli::Command root{"tool",
                    "A tool.",
                    {},
                    {{"model", "Model name.", "TOOL_MODEL", {"small"}, false, false, true},
                     {"secret", "", "SECRET", {""}, false, true, true},
                     {"limit", "Limit.", "TOOL_LIMIT", {}, false, false, true}},
                    {},
                    {go, things},
                    true};
  // The declarations hold string views, and the ones here point at literals, so the tree can be
  // returned by value.
  return root;
}

// The tree is a temporary that ends with the call. The result can outlive it because Matches owns
// its strings.
cli::Matches parse(std::vector<std::string> args, cli::Environment env = {}) {
  return cli::parse(tree(), args, env);
}

// Folds the outcome into one string: the usage error's text, "help" or "parsed". HelpRequested is
// not an exception class, so it needs its own catch clause.
std::string usage_error(std::vector<std::string> args) {
  try {
    parse(args);
  } catch (const cli::UsageError& error) {
    return error.what();
  } catch (const cli::HelpRequested&) {
    return "help";
  }
  return "parsed";
}

TEST(Parser, GlobalsAtAnyLevelReachTheSubcommand) {
  for (auto args : std::vector<std::vector<std::string>>{{"--model", "big", "go", "x"},
                                                         {"go", "--model", "big", "x"},
                                                         {"go", "--model=big", "x"}}) {
    cli::Matches root = parse(args);
    ASSERT_EQ(root.subcommand_name, "go");
    // This refers into the Matches that root shares ownership of, so root must stay alive while go
    // is read.
    const cli::Matches& go = *root.subcommand;
    EXPECT_EQ(go.first("model"), "big");
    EXPECT_EQ(go.source("model"), ValueSource::CommandLine);
    EXPECT_EQ(*go.get("task"), std::vector<std::string>{"x"});
  }
}

TEST(Parser, SourcesCommandLineThenEnvironmentThenDefault) {
  // The dereference copies the nested Matches before the temporary that owns it is destroyed.
  cli::Matches env_only = *parse({"go"}, {{"TOOL_MODEL", "mid"}}).subcommand;
  EXPECT_EQ(env_only.first("model"), "mid");
  EXPECT_EQ(env_only.source("model"), ValueSource::Environment);

  // A variable that is set but empty still counts as given: the default "small" does not replace
  // it, and the source stays Environment.
  cli::Matches empty_env = *parse({"go"}, {{"TOOL_MODEL", ""}}).subcommand;
  EXPECT_EQ(empty_env.first("model"), "");
  EXPECT_EQ(empty_env.source("model"), ValueSource::Environment);

  cli::Matches both = *parse({"go", "--model", "big"}, {{"TOOL_MODEL", "mid"}}).subcommand;
  EXPECT_EQ(both.first("model"), "big");

  cli::Matches none = *parse({"go"}).subcommand;
  EXPECT_EQ(none.first("model"), "small");
  EXPECT_EQ(none.source("model"), ValueSource::Default);
  // With no default and nothing given, the name is absent from both values and sources. An
  // unfilled positional is likewise nullptr, not an empty list.
  EXPECT_EQ(none.get("limit"), nullptr);
  EXPECT_FALSE(none.source("limit"));
  EXPECT_EQ(none.get("task"), nullptr);
  EXPECT_FALSE(none.flag("fast"));
}

TEST(Parser, RepeatableOptionsAndUnsplitEnvironment) {
  cli::Matches given = *parse({"go", "--tag", "a", "--tag=b"}).subcommand;
  EXPECT_EQ(*given.get("tag"), (std::vector<std::string>{"a", "b"}));
  // A variable supplies one value even for a repeatable option: "a:b,c" is not split at the colon
  // or the comma.
  cli::Matches fallback = *parse({"go"}, {{"TAGS", "a:b,c"}}).subcommand;
  EXPECT_EQ(*fallback.get("tag"), std::vector<std::string>{"a:b,c"});
  cli::Matches neither = *parse({"go"}).subcommand;
  EXPECT_EQ(*neither.get("tag"), std::vector<std::string>{""});
}

TEST(Parser, DoubleDashEndsOptionReading) {
  // After the double dash, --dir and -h are plain words, so dir keeps its default and no help is
  // thrown. The dash pair itself is not among the task words.
  cli::Matches go = *parse({"go", "--fast", "--", "--dir", "-h", "x"}).subcommand;
  EXPECT_TRUE(go.flag("fast"));
  EXPECT_EQ(*go.get("task"), (std::vector<std::string>{"--dir", "-h", "x"}));
  EXPECT_EQ(go.first("dir"), ".");
}

TEST(Parser, HiddenOptionIsAcceptedButNotShown) {
  cli::Matches go = *parse({"--secret", "s", "go"}).subcommand;
  EXPECT_EQ(go.first("secret"), "s");
  EXPECT_EQ((*parse({"go"}, {{"SECRET", "e"}}).subcommand).first("secret"), "e");
  EXPECT_EQ(cli::help_text(tree(), {"tool"}).find("secret"), std::string::npos);
}

TEST(Parser, OnePositionalWordThenSurplus) {
  cli::Matches show = *parse({"things", "show", "abc"}).subcommand->subcommand;
  EXPECT_EQ(show.first("id"), "abc");
  // A missing positional is no usage error; the value is just absent.
  EXPECT_EQ((*parse({"things", "show"}).subcommand->subcommand).get("id"), nullptr);
  // The 41 characters are the 36 of the error line, two newlines and the first three letters of
  // "Show one.". That pins both the blank line and the level whose help follows.
  EXPECT_EQ(usage_error({"things", "show", "a", "b"}).substr(0, 41),
            "error: unexpected argument 'b' found\n\nSho");
}

TEST(Parser, UsageErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_lines;  // up to the blank line
    std::string help_of;      // the Usage line of the level concerned
  };
  // --version, -V and help get no special treatment. The tip for --modle finds --model although
  // root declares it, and a repeated global is caught across levels and reported at the level of
  // its second use.
  const Case cases[] = {
      {{}, "error: the following required argument was not provided: 'subcommand'", "tool"},
      {{"things"},
       "error: the following required argument was not provided: 'subcommand'",
       "tool things"},
      {{"--version"}, "error: unexpected argument '--version' found", "tool"},
      {{"-V"}, "error: unexpected argument '-V' found", "tool"},
      {{"help"}, "error: unrecognized subcommand 'help'", "tool"},
      {{"thngs"},
       "error: unrecognized subcommand 'thngs'\ntip: a similar subcommand exists: 'things'",
       "tool"},
      {{"go", "--modle", "x"},
       "error: unexpected argument '--modle' found\ntip: a similar argument exists: '--model'",
       "tool go"},
      {{"go", "--dir"},
       "error: a value is required for '--dir <DIR>' but none was supplied",
       "tool go"},
      {{"go", "--dir", "a", "--dir", "b"},
       "error: the argument '--dir <DIR>' cannot be used multiple times",
       "tool go"},
      {{"--model", "a", "go", "--model", "b"},
       "error: the argument '--model <MODEL>' cannot be used multiple times",
       "tool go"},
      {{"go", "--fast", "--fast"},
       "error: the argument '--fast' cannot be used multiple times",
       "tool go"},
      {{"go", "--fast=yes"},
       "error: unexpected value 'yes' for '--fast' found; no more were expected",
       "tool go"},
      {{"things", "list", "extra"}, "error: unexpected argument 'extra' found", "tool things list"},
  };
  for (const Case& c : cases) {
    std::string text = usage_error(c.args);
    std::size_t blank = text.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, blank), c.first_lines);
    // The newline ties the match to the start of a line, and the [OPTIONS] after the path stops
    // "tool" from matching the usage line of "tool go".
    EXPECT_NE(text.find("\nUsage: " + c.help_of + " [OPTIONS]"), std::string::npos) << text;
  }
}

TEST(Parser, HelpAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Help wins over a missing required subcommand, as --help alone and after things show, and -h
  // still works after a positional word.
  const Case cases[] = {
      {{"--help"}, "Usage: tool [OPTIONS] <COMMAND>\n"},
      {{"go", "x", "-h"}, "Usage: tool go [OPTIONS] [TASK]...\n"},
      {{"things", "--help"}, "Usage: tool things [OPTIONS] <COMMAND>\n"},
      {{"--model", "x", "things", "show", "-h"}, "Usage: tool things show [OPTIONS] [ID]\n"}};
  for (const Case& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "no help";
    } catch (const cli::HelpRequested& help) {
      EXPECT_NE(help.text.find(c.usage), std::string::npos) << help.text;
    }
  }
}

TEST(Parser, HelpLayout) {
  // Descriptions line up two spaces after the longest entry, --model <MODEL>. Options without a
  // short form are indented by the width of "-h, ". Inherited globals follow the level's own
  // options, and the hidden secret is left out.
  EXPECT_EQ(cli::help_text(tree(), {"tool", "go"}),
            "Go somewhere.\n"
            "\n"
            "Usage: tool go [OPTIONS] [TASK]...\n"
            "\n"
            "Arguments:\n"
            "  [TASK]...  Task words.\n"
            "\n"
            "Options:\n"
            "      --fast           Go fast.\n"
            "      --dir <DIR>      Directory. [default: .]\n"
            "      --tag <TAG>      A tag. [env: TAGS] [default: ]\n"
            "      --model <MODEL>  Model name. [env: TOOL_MODEL] [default: small]\n"
            "      --limit <LIMIT>  Limit. [env: TOOL_LIMIT]\n"
            "  -h, --help           Show help information.\n");
  std::string root = cli::help_text(tree(), {"tool"});
  EXPECT_NE(root.find("Commands:\n  go      Go somewhere.\n  things  Manage things.\n"),
            std::string::npos)
      << root;
}

}  // namespace

// A tree whose --dir, --session (from SESSION too) and <id> name things, beside plain text.
cli::Command naming_tree() {
  cli::Option dir{.name = "dir", .help = "Directory.", .defaults = {"."}, .is_name = true};
  cli::Option session{.name = "session", .help = "Session.", .env = "SESSION", .is_name = true};
  cli::Option note{.name = "note", .help = "A note.", .env = "NOTE"};
  cli::Command show{"show", "Show one.", {}, {dir, session, note}};
  // Order matters: the first word goes to id, which must be valid UTF-8, and the remaining words
  // go to words, which are decoded.
  show.positionals = {{.name = "id", .help = "Session id.", .is_name = true},
                      {.name = "words", .help = "Words.", .many = true}};
  return cli::Command{"tool", "A tool.", {}, {}, {}, {show}, true};
}

TEST(Parser, NamesThatAreNotUtf8AreRefusedAndTextIsDecoded) {
  // Neither 0xFF nor 0xFE can occur in valid UTF-8, so each is ill-formed on its own.
  const std::string bad = "s\xff\xfe";
  struct Case {
    const char* shows;
    std::vector<std::string> args;
    cli::Environment env;
    std::string refusal;  // empty: parsed
  };
  // A refusal names where the value came from: the option with its dashes, the positional's name,
  // or the variable. In the decoding case the word "id" fills the id positional, so the bad bytes
  // land in words.
  const Case cases[] = {
      {"an option value", {"show", "--session", bad}, {}, "--session is not valid UTF-8"},
      {"an inline option value", {"show", "--dir=" + bad}, {}, "--dir is not valid UTF-8"},
      {"a positional", {"show", bad}, {}, "the id argument is not valid UTF-8"},
      {"an environment fallback", {"show"}, {{"SESSION", bad}}, "SESSION is not valid UTF-8"},
      {"text is decoded", {"show", "--note", bad, "id", bad}, {{"NOTE", bad}}, ""},
      {"valid names pass", {"show", "--session", "s\u00e9", "--dir=d\u00e9", "\u00e9"}, {}, ""},
  };
  for (const Case& c : cases) {
    std::string refusal;
    cli::Matches matches;
    try {
      matches = cli::parse(naming_tree(), c.args, c.env);
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.shows;
    // After a refusal matches is still empty and has no subcommand to dereference.
    if (!refusal.empty()) continue;
    const cli::Matches& show = *matches.subcommand;
    for (const char* key : {"note", "words"}) {
      // Not each case gives a note or words, so a null list is skipped.
      if (const std::vector<std::string>* values = show.get(key)) {
        for (const std::string& value : *values)
          EXPECT_EQ(value.find('\xff'), std::string::npos) << c.shows << ": " << key;
      }
    }
  }
  // The loop above shows that no raw byte is left; this checks the exact result, one U+FFFD for
  // each bad byte.
  cli::Matches decoded = cli::parse(naming_tree(), {"show", "--note", bad, "id", bad}, {});
  EXPECT_EQ(decoded.subcommand->first("note"), "s\uFFFD\uFFFD");
  EXPECT_EQ(*decoded.subcommand->get("words"), std::vector<std::string>{"s\uFFFD\uFFFD"});
}
