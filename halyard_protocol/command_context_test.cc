/*
 * Checks the shell command block parser with whole prompts and their expected contexts, and the
 * truncation preamble check with bare line lists. The prompts are built from a shared opening and
 * closing, so a case spells out little more than the part that matters to it.
 */
#include "halyard_protocol/command_context.h"

#include <gtest/gtest.h>

namespace halyard_protocol::command_context {
namespace {

// Ends with a line feed while kClose doesn't, so the text put between them must end its own last
// line, and a case can append trailing line feeds after kClose itself.
const std::string kOpen = "<user_shell_command>\n<command>\n";
const std::string kClose = "</result>\n</user_shell_command>";

struct Case {
  const char* name;
  std::string prompt;
  std::optional<ShellCommandContext> expected;
};

// Covers how far the block may deviate: one final line feed passes, but a second one or leading
// text doesn't. When a closing pair appears twice the first one splits the block, so the second
// becomes output if the result starts with "exit=", and otherwise the prompt is refused.
TEST(CommandContext, Parse) {
  const Case cases[] = {
      {"only markers", kOpen + "</command>\n<result>\n" + kClose,
       ShellCommandContext{"", "failed", {}, false}},
      {"one trailing line feed", kOpen + "</command>\n<result>\n" + kClose + "\n",
       ShellCommandContext{"", "failed", {}, false}},
      {"two trailing line feeds", kOpen + "</command>\n<result>\n" + kClose + "\n\n", std::nullopt},
      {"text before", "x\n" + kOpen + "</command>\n<result>\n" + kClose, std::nullopt},
      {"two-line command", kOpen + "ls\npwd\n</command>\n<result>\nexit=0\n" + kClose,
       ShellCommandContext{"ls\npwd", "0", {}, false}},
      {"crlf line ends",
       "<user_shell_command>\r\n<command>\r\nls\r\npwd\r\n</command>\r\n<result>\r\nexit=0\r\n"
       "</result>\r\n</user_shell_command>\r\n",
       ShellCommandContext{"ls\npwd", "0", {}, false}},
      {"truncated",
       kOpen +
           "x\n</command>\n<result>\nexit=1\ntruncated=true\n"
           "output_limit_reached=\nshown_chars=5\nmax_output_chars=9\na\nb\n" +
           kClose,
       ShellCommandContext{"x", "1", {"a", "b"}, true}},
      {"three preamble lines only",
       kOpen +
           "x\n</command>\n<result>\nexit=1\ntruncated=true\n"
           "output_limit_reached=\nshown_chars=5\n" +
           kClose,
       ShellCommandContext{
           "x", "1", {"truncated=true", "output_limit_reached=", "shown_chars=5"}, false}},
      {"shell error",
       kOpen + "x\n</command>\n<result>\nerror running shell: no sh\nmore\n" + kClose,
       ShellCommandContext{"x", "failed", {"error running shell: no sh", "more"}, false}},
      {"unknown status line", kOpen + "x\n</command>\n<result>\nstatus 0\n" + kClose, std::nullopt},
      {"first closing pair wins",
       kOpen + "a\n</command>\n<result>\nb\n</command>\n<result>\nexit=0\n" + kClose, std::nullopt},
      {"first closing pair wins with exit",
       kOpen + "a\n</command>\n<result>\nexit=2\n</command>\n<result>\nexit=0\n" + kClose,
       ShellCommandContext{"a", "2", {"</command>", "<result>", "exit=0"}, false}},
      {"empty exit", kOpen + "</command>\n<result>\nexit=\n" + kClose,
       ShellCommandContext{"", "", {}, false}},
      {"too short", "<user_shell_command>\n<command>", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse(c.prompt), c.expected) << c.name;
}

TEST(CommandContext, PreambleNeedsFourLinesInOrder) {
  // Nothing follows the equals signs because the check compares prefixes and ignores the values.
  std::vector<std::string> exact{
      "truncated=", "output_limit_reached=", "shown_chars=", "max_output_chars="};
  EXPECT_TRUE(is_truncation_preamble(exact));
  // The same four lines still fail once two are swapped, since each prefix is tied to its index.
  std::swap(exact[0], exact[1]);
  EXPECT_FALSE(is_truncation_preamble(exact));
  EXPECT_FALSE(is_truncation_preamble(std::span(exact).first(3)));
}

}  // namespace
}  // namespace halyard_protocol::command_context
