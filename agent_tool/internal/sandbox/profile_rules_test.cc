/*
 * Checks how profile text becomes an ordered list of rules and, where the caller passes a place
 * for them, kept covers, and which texts are refused. Several accepted texts come from the
 * functions that write profiles (source_write_regex, worker_write_profile_data, kept_covers_text),
 * so a change to what those write has to be matched in parse_profile. Kept trees land in two
 * parallel lists, trees and unmoved, and stay out of the returned rules. Some refusals are
 * compared by their exact message and offset, so rewording an error or reordering the reader's
 * checks shows up here.
 */
#include "agent_tool/internal/sandbox/profile_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_covers.h"
#include "agent_tool/internal/sandbox/worker_profile.h"

namespace agent_tool::internal::sandbox {
namespace {

using Action = RuleAction;
using Filter = RuleFilter;

// The deny comes before the build carve-out because later rules win: the other way round, sources
// inside a "_build" directory would be denied too. Each regex is escaped a second time as a
// string, since its own backslashes would otherwise be read as string escapes.
std::string source_write_text(const std::string& root) {
  return "(version 1)\n(allow default)\n(deny file-write* (regex \"" +
         sbpl_string_escape(source_write_regex(root)) + "\"))\n(allow file-write* (regex \"" +
         sbpl_string_escape(source_write_build_carveout_regex(root)) + "\"))\n";
}

TEST(SandboxProfileRulesTest, ReadsTheSourceWriteProfile) {
  // The root holds a space, regex metacharacters, a backslash and a quote, so the reader must undo
  // both the string escaping and the regex escaping to get this same path back.
  const std::string root = "/w s/a.b+c\\d\"e";
  std::string text = source_write_text(root);
  text += "(deny file-write* (literal \"" + sbpl_string_escape(root + "/src") + "\"))\n";
  text += "(allow file-write* (subpath \"/tmp/call\"))\n";
  // The empty line before this form must be skipped without producing a rule.
  text += "\n(deny file-write* (literal \"/tmp/call/build/source-write.sb\"))\n";
  EXPECT_EQ(parse_profile(text),
            (std::vector<ProfileRule>{
                {Action::Deny, Filter::SourceNames, root},
                {Action::Allow, Filter::BuildTrees, root},
                {Action::Deny, Filter::Literal, root + "/src"},
                {Action::Allow, Filter::Subpath, "/tmp/call"},
                {Action::Deny, Filter::Literal, "/tmp/call/build/source-write.sb"},
            }));
}

TEST(SandboxProfileRulesTest, ReadsTheWorkerAndProbeProfiles) {
  const WorkerWriteProfileData worker =
      worker_write_profile_data({"/repo"}, "/repo/.worktrees/w1", "/repo/.git/worktrees/w1");
  // Order is part of the expectation. A write to /repo/.worktrees/w1/x is denied by the first two
  // rules and then allowed by the third, while the last rule denies .git itself again inside the
  // allowed tree.
  EXPECT_EQ(parse_profile(worker.profile),
            (std::vector<ProfileRule>{
                {Action::Deny, Filter::Subpath, "/"},
                {Action::Deny, Filter::Subpath, "/repo"},
                {Action::Allow, Filter::Subpath, "/repo/.worktrees/w1"},
                {Action::Allow, Filter::Literal, "/dev/null"},
                {Action::Deny, Filter::Literal, "/repo/.worktrees/w1/.git"},
            }));
  EXPECT_EQ(
      parse_profile("(version 1)\n(allow default)\n(deny file-write* (literal \"/p/blocked\"))"),
      (std::vector<ProfileRule>{{Action::Deny, Filter::Literal, "/p/blocked"}}));
  // The last argument names a path to withhold from reading; it is written as a file-read* deny
  // and comes back as an Unreadable rule. Only the last rule is compared, because the write rules
  // are pinned above.
  const WorkerWriteProfileData withholding = worker_write_profile_data(
      {"/repo"}, "/repo/.worktrees/w1", "/repo/.git/worktrees/w1", {}, {}, {"/repo/.git/halyard"});
  EXPECT_EQ(parse_profile(withholding.profile).back(),
            (ProfileRule{Action::Deny, Filter::Unreadable, "/repo/.git/halyard"}));
}

TEST(SandboxProfileRulesTest, RefusesWhatItCannotEnforce) {
  const std::string head = "(version 1)\n(allow default)\n";
  // The rows go from a missing, wrong, misplaced or repeated header, through operations, filters
  // and relative paths outside the grammar, to broken strings, brackets and regexes. The last ones
  // vary the file-write-create form, which is accepted only as a deny on a subpath with both vnode
  // types listed.
  const char* refused[] = {
      "",
      "(allow default)",
      "(version 2)\n(allow default)",
      "(version 1)",
      "(version 1)\n(deny default)",
      "(version 1)\n(deny file-write* (subpath \"/x\"))\n(allow default)",
      "(version 1)\n(allow default)\n(version 1)",
      "(version 1)\n(allow default)\n(deny network*)",
      "(version 1)\n(allow default)\n(allow file-read* (subpath \"/x\"))",
      "(version 1)\n(allow default)\n(deny file-read* (literal \"/x\"))",
      "(version 1)\n(allow default)\n(deny file-read* (subpath \"x\"))",
      "(version 1)\n(allow default)\n(deny file-read-data (subpath \"/x\"))",
      "(version 1)\n(allow default)\n(deny file-write* (prefix \"/x\"))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"relative\"))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"/x\" \"/y\"))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath /x))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"/x\\q\"))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"/x))",
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"/x\")",
      "(version 1)\n(allow default))",
      "(version 1)\n(allow default)\n(deny file-write* (regex \"^/x\"))",
      "(version 1)\n(allow default)\n(deny file-write* (regex \"^\\\\/a.b(/|$)(.*/)?x$\"))",
      "(version 1)\n(allow default)\nallow",
      "(version 1)\n(allow default)\n(allow file-write-create (subpath \"/x\") (require-not "
      "(vnode-type REGULAR-FILE DIRECTORY)))",
      "(version 1)\n(allow default)\n(deny file-write-create (subpath \"/x\"))",
      "(version 1)\n(allow default)\n(deny file-write-create (literal \"/x\") (require-not "
      "(vnode-type REGULAR-FILE DIRECTORY)))",
      "(version 1)\n(allow default)\n(deny file-write-create (subpath \"/x\") (require-not "
      "(vnode-type REGULAR-FILE)))",
      "(version 1)\n(allow default)\n(deny file-write-create (subpath \"x\") (require-not "
      "(vnode-type REGULAR-FILE DIRECTORY)))",
  };
  for (const char* text : refused)
    EXPECT_THROW(parse_profile(text), ProfileSyntaxError) << text;
  // An unescaped metacharacter in a regex root is not a root we wrote.
  std::string regex = source_write_regex("/a.b");
  // The first "\." lies in the root, ahead of those in the file name part, so erasing one
  // character turns "\/a\.b" into "\/a.b" and leaves the rest of the regex as it was written.
  regex.erase(regex.find("\\."), 1);
  EXPECT_THROW(
      parse_profile(head + "(deny file-write* (regex \"" + sbpl_string_escape(regex) + "\"))"),
      ProfileSyntaxError);
}

}  // namespace
// The forms of a namespace kept with covers are read where they are asked for, written back as
// they were read, and refused anywhere else and in any other shape.
TEST(SandboxProfileRulesTest, ReadsKeptCoversOnlyWhereAskedFor) {
  const std::string head = "(version 1)\n(allow default)\n";
  KeptCovers kept;
  // The largest 64-bit unsigned value must survive the round trip; one more, 18446744073709551616,
  // is among the refused forms below.
  kept.namespace_id = 18446744073709551615ULL;
  kept.mounts = 42;
  kept.devices = {"0:41", "0:57"};
  // The second path holds a quote and a backslash, so it comes back equal only if the writer's
  // escaping and the reader's unescaping agree.
  kept.trees = {"/home/u/p/.halyard/sessions", "/home/u/a \"q\"\\/.git/halyard"};
  // The second one the run saw unmoved since the namespace was made.
  kept.unmoved = {false, true};
  const std::string text = head + "(deny file-read* (subpath \"/x\"))\n" + kept_covers_text(kept);
  KeptCovers read;
  // The rule list holds just the file-read* deny: the covers go into the caller's object and add
  // no rule.
  EXPECT_EQ(parse_profile(text, &read),
            (std::vector<ProfileRule>{{Action::Deny, Filter::Unreadable, "/x"}}));
  EXPECT_EQ(read, kept);
  EXPECT_THROW(parse_profile(text), ProfileSyntaxError);
  // Spaced otherwise, a form reads the same.
  KeptCovers spaced;
  // Covers a tab as separator, a space before the closing bracket, one after the opening bracket,
  // and two forms with nothing between them.
  parse_profile(head + "(unmoved\t\"/c\" )\n( covered \"/d\")(covered \"/e\")", &spaced);
  EXPECT_EQ(spaced.trees, (std::vector<std::string>{"/c", "/d", "/e"}));
  // Each flag belongs to the tree at the same index, so only "/c", written as unmoved, is true.
  EXPECT_EQ(spaced.unmoved, (std::vector<bool>{true, false, false}));
  // Numbers must be quoted, unsigned and within range, a namespace id of 0 is refused, and the
  // kept-covers form may appear only once. In the last row a good form is followed by a lone
  // bracket, which still refuses the whole text.
  const char* refused[] = {
      "(kept-covers)",
      "(kept-covers \"1\")",
      "(kept-covers \"0\" \"1\")",
      "(kept-covers \"x\" \"1\")",
      "(kept-covers \"18446744073709551616\" \"1\")",
      "(kept-covers \"1\" \"-1\")",
      "(kept-covers 1 \"1\")",
      "(kept-covers \"1\" \"1\")\n(kept-covers \"2\" \"1\")",
      "(covered)",
      "(covered \"relative\")",
      "(covered \"/a\" \"/b\")",
      "(covered (subpath \"/a\"))",
      "(unmoved)",
      "(unmoved \"relative\")",
      "(unmoved \"/a\" \"/b\")",
      "(covered \"\")",
      "(unmoved \"/a\"",
      "(covered \"/a\")(",
  };
  for (const char* form : refused) {
    // A new object for each form keeps whatever was read before a refusal from affecting the next
    // case, such as the check for a second kept-covers form.
    KeptCovers ignored;
    EXPECT_THROW(parse_profile(head + form, &ignored), ProfileSyntaxError) << form;
  }
}

// A covered tree's form reads the same however it is written, whether the quick way of reading a
// plain one takes it or the full reader does, and a bad one is refused with the same line.
TEST(SandboxProfileRulesTest, ReadsEachCoveredTreeFormAsTheFullReaderDoes) {
  const std::string head = "(version 1)\n(allow default)\n";
  // 100019 characters long (1 + 100000 + 18), so a reader with a fixed buffer or a step per
  // character on the stack would show itself.
  const std::string long_path = "/" + std::string(100000, 'x') + "/.halyard/sessions";
  struct Row {
    std::string forms;
    std::vector<std::string> trees;
    std::vector<bool> unmoved;
  };
  // Rows differ in escapes, spacing, and several forms in a row. Brackets inside the quotes are
  // part of the path, and bytes outside ASCII pass through unchanged.
  const Row rows[] = {
      {"(covered \"/a/b\")", {"/a/b"}, {false}},
      {"(unmoved \"/a/b\")", {"/a/b"}, {true}},
      {"(covered \"/a \\\"q\\\"\")", {"/a \"q\""}, {false}},
      {"(unmoved \"/a\\\\b\")", {"/a\\b"}, {true}},
      {"(covered \"/t\\tn\\nr\\r\")", {"/t\tn\nr\r"}, {false}},
      {"(covered  \"/a\")", {"/a"}, {false}},
      {"(covered \"/a\" )", {"/a"}, {false}},
      {"(covered\t\"/a\")", {"/a"}, {false}},
      {"(unmoved\n\"/a\"\n)", {"/a"}, {true}},
      {"\n\n  (covered \"/a\")  \r\n\t(unmoved \"/b\")", {"/a", "/b"}, {false, true}},
      {"(covered \"/a\")(unmoved \"/b\")(covered \"/c\")",
       {"/a", "/b", "/c"},
       {false, true, false}},
      {"(covered \"/a)b(\")", {"/a)b("}, {false}},
      {"(covered \"/a b/\xc3\xa9\xe6\x97\xa5\")", {"/a b/\xc3\xa9\xe6\x97\xa5"}, {false}},
      {"(covered \"/\")", {"/"}, {false}},
      {"(unmoved \"" + long_path + "\")", {long_path}, {true}},
      {"(covered \"" + long_path + "\")\n(unmoved \"/b\")", {long_path, "/b"}, {false, true}},
  };
  for (const Row& row : rows) {
    KeptCovers read;
    // A write rule follows the forms, so reading must also resume at the right place after the
    // last of them.
    EXPECT_EQ(parse_profile(head + row.forms + "\n(allow file-write* (subpath \"/w\"))", &read),
              (std::vector<ProfileRule>{{Action::Allow, Filter::Subpath, "/w"}}))
        << row.forms.substr(0, 80);
    EXPECT_EQ(read.trees, row.trees) << row.forms.substr(0, 80);
    EXPECT_EQ(read.unmoved, row.unmoved) << row.forms.substr(0, 80);
    // A call's program reads them as views of the text, each the same.
    const std::string text = head + row.forms;
    // The text is a named variable declared before the views, so it is destroyed after them;
    // passing the concatenation directly would leave the views pointing into a destroyed
    // temporary.
    KeptCoverViews views;
    parse_profile(text, views);
    EXPECT_EQ(std::vector<std::string>(views.trees.begin(), views.trees.end()), row.trees)
        << row.forms.substr(0, 80);
    EXPECT_EQ(views.unmoved, row.unmoved) << row.forms.substr(0, 80);
  }
  const std::string covered_shape =
      "profile: a covered tree is (covered \"/PATH\") or (unmoved \"/PATH\")";
  // Offsets count from the start of the whole text, so the 28 characters of the header are added
  // to each position within the form.
  const size_t at = head.size();
  struct Refused {
    std::string forms;
    std::string error;
  };
  // An unclosed form or string is reported at the end of the text: (covered "/a" has 13
  // characters, giving 28 + 13 = 41. A bad escape is reported at the character after the
  // backslash, and trailing text at its first character.
  const Refused refused[] = {
      {"(covered \"/a\" \"/b\")", covered_shape},
      {"(unmoved \"relative\")", covered_shape},
      {"(covered \"\")", covered_shape},
      {"(covered \"/a\" x)", covered_shape},
      {"(covered /a)", covered_shape},
      {"(covered \"/a\"", "profile: unclosed \"(\" at offset " + std::to_string(at + 13)},
      {"(covered \"/a", "profile: unclosed string at offset " + std::to_string(at + 12)},
      {"(unmoved \"" + long_path,
       "profile: unclosed string at offset " + std::to_string(at + 10 + long_path.size())},
      {"(covered \"/a\\q\")",
       "profile: unsupported escape in a string at offset " + std::to_string(at + 13)},
      {"(covered \"/a\"))", "profile: expected \"(\" at offset " + std::to_string(at + 14)},
      {"(covered \"/a\")x", "profile: expected \"(\" at offset " + std::to_string(at + 14)},
      {"(coveredx \"/a\")", "profile: unsupported form"},
      {"(Covered \"/a\")", "profile: unsupported form"},
  };
  for (const Refused& row : refused) {
    KeptCovers ignored;
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared.
    // ADD_FAILURE does not throw, so a form wrongly accepted is reported and the loop goes on.
    try {
      parse_profile(head + row.forms, &ignored);
      ADD_FAILURE() << "read: " << row.forms.substr(0, 80);
    } catch (const ProfileSyntaxError& error) {
      EXPECT_EQ(error.what(), row.error) << row.forms.substr(0, 80);
    }
    KeptCoverViews views;
    const std::string text = head + row.forms;
    // For the views overload only the exception type is checked, not its message.
    EXPECT_THROW(parse_profile(text, views), ProfileSyntaxError) << row.forms.substr(0, 80);
  }
  // Without a place for them the forms are refused, the plain ones too.
  for (const char* form : {"(covered \"/a\")", "(unmoved \"/a\")"}) {
    try {
      parse_profile(head + form);
      ADD_FAILURE() << "read: " << form;
    } catch (const ProfileSyntaxError& error) {
      // The message is the same one an unknown form name gets, so a caller that passes no place
      // for covers cannot tell the two apart.
      EXPECT_STREQ(error.what(), "profile: unsupported form") << form;
    }
  }
  // Before (version 1) a plain form is refused as any other form is.
  KeptCovers ignored;
  try {
    // A place for the covers is passed here, so the refusal can come only from the order of the
    // forms.
    parse_profile("(covered \"/a\")\n" + head, &ignored);
    ADD_FAILURE() << "read a form before the version";
  } catch (const ProfileSyntaxError& error) {
    EXPECT_STREQ(error.what(), "profile: (version 1) must come first");
  }
}

}  // namespace agent_tool::internal::sandbox
