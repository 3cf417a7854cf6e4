/*
 * Feeds JSON texts to the decoder and checks either the decoded fields or the exact failure
 * message. Successful calls cover the defaults, a call with all fields and null for optional ones;
 * tables of cases cover the failures. The messages are written out in full because the constants
 * in the decoder are private to its file, so a changed wording has to be changed in both places.
 */
#include "agent_tool/bdlx/internal/decode/decode.h"

#include <gtest/gtest.h>

#include "agent_tool/agent_tool.h"

namespace agent_tool::bdlx::internal::decode {
namespace {

using x::json::Json;

// The decoder's message for the arguments, or "" when they decode.
std::string failure_of(std::string_view arguments) {
  // Only Failure is caught; an error of another type, for instance from parsing a malformed case,
  // escapes and fails the test instead of passing for a decoder message.
  try {
    decode(x::json::parse(arguments));
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "";
}

// Guards the defaults in BdlxInput: a change to one of them alters what a call that names only its
// source does.
TEST(BdlxDecode, MinimalInlineCallTakesEveryDefault) {
  const BdlxInput input = decode(x::json::parse(R"({"source":"fn main { }"})"));
  ASSERT_TRUE(std::holds_alternative<Inline>(input.program));
  EXPECT_EQ(std::get<Inline>(input.program).source, "fn main { }");
  // The optional fields must stay unset and not become empty strings, so that a missing cwd
  // differs from an empty one.
  EXPECT_TRUE(input.args.empty());
  EXPECT_FALSE(input.description);
  EXPECT_EQ(input.target, "wasm");
  EXPECT_FALSE(input.cwd);
  EXPECT_FALSE(input.warning);
  EXPECT_FALSE(input.escalated);
  EXPECT_FALSE(input.ptc);
}

// Each value differs from its default where there is one, so a field that is not copied shows up.
// The extra key has to be ignored.
TEST(BdlxDecode, EveryFieldIsTakenOver) {
  const BdlxInput input = decode(x::json::parse(
      R"({"source":"s","filename":"scripts/x.bdlx","args":["a","b"],"description":"d",)"
      R"("target":"js","cwd":"sub","warning":"on","escalated":true,"ptc":false,"extra":1})"));
  // Source and filename together select save-and-run; the alternative held by the variant is what
  // tells the modes apart.
  ASSERT_TRUE(std::holds_alternative<SaveAndRun>(input.program));
  EXPECT_EQ(std::get<SaveAndRun>(input.program).filename, "scripts/x.bdlx");
  EXPECT_EQ(input.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(input.description, "d");
  EXPECT_EQ(input.target, "js");
  EXPECT_EQ(input.cwd, "sub");
  EXPECT_TRUE(input.warning);
  EXPECT_TRUE(input.escalated);
  // Compares with false and not just for falsehood: an unset optional would fail here, which shows
  // that the explicit choice is kept.
  EXPECT_EQ(input.ptc, false);

  // A namespaced name is allowed when no source comes with it, and it arrives unchanged, prefix
  // included.
  const BdlxInput builtin = decode(x::json::parse(R"({"filename":"@builtin/check.bdlx"})"));
  ASSERT_TRUE(std::holds_alternative<Existing>(builtin.program));
  EXPECT_EQ(std::get<Existing>(builtin.program).filename, "@builtin/check.bdlx");
}

// A NUL would cut the name the system sees short of the one the checks and answers use.
TEST(BdlxDecode, NulCharactersAreRefused) {
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({"source":"s","filename":"s.bdlx\u0000.txt"})",
       "arguments.filename without NUL characters"},
      {R"({"filename":"s.bdlx\u0000.txt"})", "arguments.filename without NUL characters"},
      {R"({"source":"s","cwd":"src\u0000/nowhere"})", "arguments.cwd without NUL characters"},
      {R"({"source":"s","args":["ok","--flag\u0000x"]})", "arguments.args without NUL characters"},
      {R"({"source":"fn main { println(\"\u0000\") }","args":["--flag=x"]})", ""},
  };
  // Printing the arguments shows which row failed, since all rows share one expectation.
  for (const Case& c : cases)
    EXPECT_EQ(failure_of(c.arguments), c.message) << c.arguments;
}

// Covers the fields read through given. source, filename and args are left out because null is an
// error for them, as the failure cases show.
TEST(BdlxDecode, NullIsTheDefaultForOptionalFields) {
  const BdlxInput input = decode(
      x::json::parse(R"({"source":"s","description":null,"target":null,"cwd":null,"warning":null,)"
                     R"("escalated":null,"ptc":null})"));
  EXPECT_FALSE(input.description);
  // null must not replace the target with an empty string; the default has to survive.
  EXPECT_EQ(input.target, "wasm");
  EXPECT_FALSE(input.warning);
  EXPECT_FALSE(input.ptc);
}

// Several rows contain two mistakes or a null on purpose, to fix which message comes first and
// which keys do not accept null.
TEST(BdlxDecode, FailuresNameTheArgument) {
  const std::string source_message =
      "arguments.source to be a string containing a complete .bdlx program. To run a saved "
      "script, omit source entirely and use {\"filename\":\"./check.bdlx\"}; do not send "
      "source: null";
  // Expected for a source of 1 beside a filename, and for a null filename beside a good source:
  // once both keys are present, the mistake is reported as one about the pair.
  const std::string save_message =
      "source and filename to both be strings for save-and-run. Omit unused fields entirely "
      "instead of sending null";
  // Shared by a filename of spaces and an empty one, as both count as blank. With a source present
  // a blank name gets another message, because there it is the place to save to.
  const std::string blank_existing =
      "arguments.filename to be a nonblank path to an existing script, for example "
      "{\"filename\":\"./check.bdlx\"}. Omit source entirely";
  // The row with a null run_in_background also has a wrong args, which shows that the removed
  // field is reported first. The row with args "a" and 1 shows that items after the first are
  // checked too.
  const struct {
    const char* arguments;
    std::string message;
  } cases[] = {
      {R"({"source":"s","run_in_background":false})",
       "arguments without run_in_background; that field was removed and background handoff is "
       "automatic when a job runtime is available"},
      {R"({"run_in_background":null,"args":3})",
       "arguments without run_in_background; that field was removed and background handoff is "
       "automatic when a job runtime is available"},
      {R"([1])", "object arguments"},
      {R"("text")", "object arguments"},
      {R"({"source":null})", source_message},
      {R"({"source":1,"filename":"a"})", save_message},
      {R"({"source":"s","filename":null})", save_message},
      {R"({"source":"s","filename":" \t"})",
       "arguments.filename to be a nonblank filesystem path when saving source"},
      {R"({"source":"s","filename":"@builtin/check.bdlx"})",
       "a filesystem path when source is supplied. Namespaced scripts are read-only: call "
       "{\"filename\":\"@builtin/check.bdlx\"} without source, or save your custom source as "
       "{\"source\":\"...\",\"filename\":\"check.bdlx\"}"},
      {R"({"filename":null})",
       "arguments.filename to be a string naming an existing script, for example "
       "{\"filename\":\"./check.bdlx\"}. For inline code, omit filename entirely and pass "
       "source; do not send filename: null"},
      {R"({"filename":"   "})", blank_existing},
      {R"({"filename":""})", blank_existing},
      {R"({"description":"x"})",
       "source or filename. Use {\"source\":\"fn main { println(42) }\"} for inline code, "
       "{\"filename\":\"./check.bdlx\"} for an existing script, or both strings to save and "
       "run. Omit unused fields entirely; do not send null"},
      {R"({"source":"s","args":null})", "arguments.args to be an array of strings"},
      {R"({"source":"s","args":["a",1]})", "arguments.args to be an array of strings"},
      {R"({"source":"s","description":3})", "arguments.description to be a string"},
      {R"({"source":"s","target":3})", "arguments.target to be a string"},
      {R"({"source":"s","target":"WASM"})",
       "arguments.target to be one of wasm, wasm-gc, js, llvm"},
      {R"({"source":"s","cwd":[]})", "arguments.cwd to be a string"},
      {R"({"source":"s","warning":"ON"})", "arguments.warning to be \"on\" or \"off\""},
      {R"({"source":"s","warning":true})", "arguments.warning to be \"on\" or \"off\""},
      {R"({"source":"s","escalated":"yes"})", "arguments.escalated to be a boolean"},
      {R"({"source":"s","ptc":1})", "arguments.ptc to be a boolean"},
  };
  // A row that decodes gives an empty string and so fails against its message.
  for (const auto& c : cases)
    EXPECT_EQ(failure_of(c.arguments), c.message) << c.arguments;
}

// Checks the function directly, apart from decode, which reaches it only for strings.
TEST(BdlxDecode, ValidTargetsAreExact) {
  for (const char* target : {"wasm", "wasm-gc", "js", "llvm"})
    EXPECT_TRUE(valid_target(target));
  // An empty string, a capital, a trailing space and an unlisted name are all refused, so no near
  // match is accepted.
  for (const char* target : {"", "Wasm", "wasm ", "native"})
    EXPECT_FALSE(valid_target(target));
}

}  // namespace
}  // namespace agent_tool::bdlx::internal::decode
