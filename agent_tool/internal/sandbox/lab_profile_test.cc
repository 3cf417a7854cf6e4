/*
 * Checks the lab profile builder by its exact output: the profile text, the rules parse_profile
 * reads back from that text, and the message of the Failure raised for bad input. The paths are
 * plain strings compared as given, so the expected text must change along with any change in rule
 * order, quoting or wording.
 */
#include "agent_tool/internal/sandbox/lab_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/profile_rules.h"

namespace agent_tool::internal::sandbox {
namespace {

// Turns the outcome into a string so that one table can hold good and bad inputs: the Failure's
// message, or "" when the profile was built. Only agent_tool::Failure is caught; another exception
// type would fail the test itself.
std::string lab_profile_failure(const std::string& workspace,
                                const std::vector<std::string>& call_dirs,
                                const std::vector<std::string>& withheld = {}) {
  try {
    lab_write_profile_data(workspace, call_dirs, withheld);
  } catch (const agent_tool::Failure& failure) {
    return failure.message();
  }
  return "";
}

// Every write is refused but those inside the lab, the call's other directories and /dev/null;
// the sandbox program reads the text back as exactly those rules.
TEST(LabProfileTest, RefusesEverythingButTheCallsDirectories) {
  const LabWriteProfileData data =
      lab_write_profile_data("/ws/app", {"/tmp/lab \"1\"", "/cache/gen-1"});
  // Order matters, since the last matching rule decides: the deny of "/" comes first and each
  // allow after it reopens one place. The quotes in the lab's name are escaped in the text and
  // come back bare from parse_profile below.
  EXPECT_EQ(data.profile,
            "(version 1)\n"
            "(allow default)\n"
            "(deny file-write* (subpath \"/\"))\n"
            "(allow file-write* (subpath \"/tmp/lab \\\"1\\\"\"))\n"
            "(allow file-write* (subpath \"/cache/gen-1\"))\n"
            "(allow file-write* (literal \"/dev/null\"))\n");
  EXPECT_EQ(data.denial_subjects, (std::vector<std::string>{"/ws/app", "app"}));
  using Action = RuleAction;
  using Filter = RuleFilter;
  EXPECT_EQ(parse_profile(data.profile), (std::vector<ProfileRule>{
                                             {Action::Deny, Filter::Subpath, "/"},
                                             {Action::Allow, Filter::Subpath, "/tmp/lab \"1\""},
                                             {Action::Allow, Filter::Subpath, "/cache/gen-1"},
                                             {Action::Allow, Filter::Literal, "/dev/null"},
                                         }));
}

// halyard's state is withheld from reading, but a lab inside it, and the sandbox program reads
// the rules back.
TEST(LabProfileTest, WithholdsStateButTheCallsDirectories) {
  const LabWriteProfileData data =
      lab_write_profile_data("/ws", {"/ws/.halyard/sessions/s1/scratch/lab"},
                             {"/ws/.halyard/sessions", "/ws/.halyard/general-child.lock",
                              "/ws/.halyard/sessions/s1/scratch/lab/x"});
  // The read rules end the profile, so the tail from the first one holds them all. The third
  // withheld path lies inside the call directory and gets no rule, which leaves two.
  const std::string rules = data.profile.substr(data.profile.find("(deny file-read*"));
  EXPECT_EQ(rules,
            "(deny file-read* (subpath \"/ws/.halyard/sessions\"))\n"
            "(deny file-read* (subpath \"/ws/.halyard/general-child.lock\"))\n");
  using Action = RuleAction;
  using Filter = RuleFilter;
  const std::vector<ProfileRule> parsed = parse_profile(data.profile);
  // A read denial written as a subpath comes back with the Unreadable filter, not Subpath.
  EXPECT_EQ(std::vector<ProfileRule>(parsed.end() - 2, parsed.end()),
            (std::vector<ProfileRule>{
                {Action::Deny, Filter::Unreadable, "/ws/.halyard/sessions"},
                {Action::Deny, Filter::Unreadable, "/ws/.halyard/general-child.lock"},
            }));
  EXPECT_EQ(lab_profile_failure("/ws", {"/tmp/lab"}, {"ws/.halyard"}),
            "a withheld tree must be an absolute path: ws/.halyard");
}

// A call directory never hands the workspace back.
TEST(LabProfileTest, CallDirectoryChecks) {
  // An empty message means the directory is accepted. "/ws/application" shares the characters of
  // "/ws/app" but is a sibling, so a bare prefix comparison would wrongly refuse it; "/ws/app/"
  // must count as the root despite its trailing slash.
  struct Case {
    std::string call_dir;
    std::string message;
  } cases[] = {
      {"/tmp/halyard-explore-lab-1", ""},
      {"/ws/app/.halyard/lab", ""},
      {"/ws/application", ""},
      {"tmp/lab", "a call directory must be an absolute path: tmp/lab"},
      {"/", "a call directory covers the workspace root: /ws/app"},
      {"/ws", "a call directory covers the workspace root: /ws/app"},
      {"/ws/app/", "a call directory covers the workspace root: /ws/app"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lab_profile_failure("/ws/app", {c.call_dir}), c.message) << c.call_dir;
}

}  // namespace
}  // namespace agent_tool::internal::sandbox
