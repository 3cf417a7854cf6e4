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

std::string source_write_text(const std::string& root) {
  return "(version 1)\n(allow default)\n(deny file-write* (regex \"" +
         sbpl_string_escape(source_write_regex(root)) + "\"))\n(allow file-write* (regex \"" +
         sbpl_string_escape(source_write_build_carveout_regex(root)) + "\"))\n";
}

TEST(SandboxProfileRulesTest, ReadsTheSourceWriteProfile) {
  const std::string root = "/w s/a.b+c\\d\"e";
  std::string text = source_write_text(root);
  text += "(deny file-write* (literal \"" + sbpl_string_escape(root + "/src") + "\"))\n";
  text += "(allow file-write* (subpath \"/tmp/call\"))\n";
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
  const WorkerWriteProfileData withholding = worker_write_profile_data(
      {"/repo"}, "/repo/.worktrees/w1", "/repo/.git/worktrees/w1", {}, {}, {"/repo/.git/halyard"});
  EXPECT_EQ(parse_profile(withholding.profile).back(),
            (ProfileRule{Action::Deny, Filter::Unreadable, "/repo/.git/halyard"}));
}

TEST(SandboxProfileRulesTest, RefusesWhatItCannotEnforce) {
  const std::string head = "(version 1)\n(allow default)\n";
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
  kept.namespace_id = 18446744073709551615ULL;
  kept.mounts = 42;
  kept.devices = {"0:41", "0:57"};
  kept.trees = {"/home/u/p/.halyard/sessions", "/home/u/a \"q\"\\/.git/halyard"};
  // The second one the run saw unmoved since the namespace was made.
  kept.unmoved = {false, true};
  const std::string text = head + "(deny file-read* (subpath \"/x\"))\n" + kept_covers_text(kept);
  KeptCovers read;
  EXPECT_EQ(parse_profile(text, &read),
            (std::vector<ProfileRule>{{Action::Deny, Filter::Unreadable, "/x"}}));
  EXPECT_EQ(read, kept);
  EXPECT_THROW(parse_profile(text), ProfileSyntaxError);
  // Spaced otherwise, a form reads the same.
  KeptCovers spaced;
  parse_profile(head + "(unmoved\t\"/c\" )\n( covered \"/d\")(covered \"/e\")", &spaced);
  EXPECT_EQ(spaced.trees, (std::vector<std::string>{"/c", "/d", "/e"}));
  EXPECT_EQ(spaced.unmoved, (std::vector<bool>{true, false, false}));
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
    KeptCovers ignored;
    EXPECT_THROW(parse_profile(head + form, &ignored), ProfileSyntaxError) << form;
  }
}

}  // namespace agent_tool::internal::sandbox
