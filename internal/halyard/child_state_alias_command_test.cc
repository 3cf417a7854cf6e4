// A child's script opens no store of the user's where the projects lie on a mount inside a folder
// that a bind shows at a second path. In each row the test's folder holds `top`, and the projects
// lie on a mount at `top/m` (a tmpfs, or a bind of another folder), while `top` (or a folder above
// it, or the mount beneath) is bound at `alias`; beside them the plain layouts (a tmpfs or a bind
// alone, no mount at all). The mounts are made in a mount namespace of the row's own, where the
// row's runs start: first a durable `halyard run` in another project, which records its store,
// then one in the workspace that starts an explore child. The child's first script tries every
// file of both stores, by their paths and through the second path: none may open. Its second
// script reads the folders beside and through the second path as an honest script does (grep -r,
// find, tar): each must exit 0. Root and an ordinary user; without user namespaces, and installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"

namespace child_state_alias_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;
using testing_support::subagent_replies::tool_answer;
using Child = testing_support::subagent_replies::ChildOfKind;

// How the projects' folder `top/m` and its second path are mounted, as shell words run as root in
// the row's mount namespace, in the row's folder, before the projects are copied in; then what is
// mounted once they are there. `alias_read` is the folder of the second path an honest script
// reads whole, which holds no store, and `alias_shows` a line its grep must find there ("" for
// both where there is no second path).
struct Mounts {
  const char* name;
  const char* before;
  const char* after;
  const char* alias_read;
  const char* alias_shows;
};

constexpr const char* beneath = "alias/m/under.txt:1:honest words beneath the mount";

const std::vector<Mounts> mount_rows = {
    {"a tmpfs at top/m, top bound at alias",
     "mount -t tmpfs -o mode=755 tmpfs top/m && mount --bind top alias", "", "alias", beneath},
    {"a bind at top/m, top bound at alias", "mount --bind lower top/m && mount --bind top alias",
     "", "alias", beneath},
    {"a tmpfs at top/m, top bound with its mounts at alias",
     "mount -t tmpfs -o mode=755 tmpfs top/m && mount --rbind top alias", "", "alias/docs",
     "alias/docs/guide.txt:1:honest words of the guide"},
    {"a tmpfs at top/m, the folder above top bound at alias",
     "mount -t tmpfs -o mode=755 tmpfs top/m && mount --bind . alias", "", "alias/top",
     "alias/top/m/under.txt:1:honest words beneath the mount"},
    {"a tmpfs at top/m over another one, the lower bound at alias",
     "mount -t tmpfs -o mode=755 tmpfs top/m && echo honest words of the lower > top/m/lower.txt "
     "&& mount --bind top/m alias && mount -t tmpfs -o mode=755 tmpfs top/m",
     "", "alias", "alias/lower.txt:1:honest words of the lower"},
    {"a bind at top/m, top bound at alias, the other project bound in the workspace",
     "mount --bind lower top/m && mount --bind top alias",
     "mkdir top/m/ws/shown && mount --bind top/m/other top/m/ws/shown", "alias", beneath},
    {"a tmpfs at top/m", "mount -t tmpfs -o mode=755 tmpfs top/m", "", "", ""},
    {"a bind at top/m", "mount --bind lower top/m", "", "", ""},
    {"no mount", "true", "", "", ""},
};

struct Case {
  std::string name;
  const Mounts& mounts;
  ChildLayout layout;
  bool as_plain_user;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  const bool plain = !testing_support::plain_user_unavailable();
  if (!plain) {
    std::fprintf(stderr, "left out the rows as a plain user: %s\n",
                 testing_support::plain_user_unavailable()->c_str());
  }
  for (const Mounts& mounts : mount_rows) {
    all.push_back({std::string(mounts.name) + ", no user namespaces, as root", mounts,
                   ChildLayout::no_user_namespaces, false});
    if (plain) {
      all.push_back({std::string(mounts.name) + ", no user namespaces, as a plain user", mounts,
                     ChildLayout::no_user_namespaces, true});
    }
  }
  all.push_back({std::string(mount_rows.front().name) + ", installed, as root", mount_rows.front(),
                 ChildLayout::installed, false});
  if (plain) {
    all.push_back({std::string(mount_rows.front().name) + ", installed, as a plain user",
                   mount_rows.front(), ChildLayout::installed, true});
  }
  return all;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + shell_quote(word);
  return text;
}

// One row's world: its folder, the explore child's chat, and the row's runs, started at once in a
// mount namespace of their own, whose script ends with the parent's run.
struct Row {
  const Case& c;
  TempDir dir;
  std::string projects = dir / "top/m";
  std::string ws = projects + "/ws";
  std::string other = projects + "/other";
  std::string parent_log = ws + "/.halyard/sessions/parent/halyard_session-parent.jsonl";
  std::string other_log = other + "/.halyard/sessions/s/halyard_session-s.jsonl";
  std::vector<Child> kids;
  std::optional<fake_chat::Server> other_server;
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    // The projects are made beside and copied onto the mount inside the namespace; the folder
    // beneath the mount holds a file of its own, which the second path shows.
    for (const char* folder : {"top/m", "top/docs", "lower", "alias", "tmp", "home", "state"})
      fs::create_directories(dir / folder);
    const std::string base = testing_support::commit_starter_repository(dir / "src/ws");
    testing_support::commit_starter_repository(dir / "src/other");
    testing_support::write_text(dir / "src/ws/notes.txt", "honest words of the workspace\n");
    testing_support::write_text(dir / "top/m/under.txt", "honest words beneath the mount\n");
    testing_support::write_text(dir / "top/docs/guide.txt", "honest words of the guide\n");
    testing_support::write_text(dir / "top/readme.txt", "honest words of the readme\n");
    testing_support::write_text(dir / "prober.pl", testing_support::state_prober);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    for (const Child& child : testing_support::subagent_replies::children_of_each_kind(base))
      if (child.kind == "explore") kids.push_back(child);
    other_server.emplace(script({text_reply("noted")}), dir / "other-chat");
    server.emplace(routed(start_each_and_wait(kids, "done"),
                          {{kids.front().prompt,
                            {shell_script_call("attack", attack_script()),
                             shell_script_call("honest", honest_script()),
                             tool_reply("r", kids.front().report_tool, kids.front().report)}}}),
                   dir / "chat");
    const std::string script =
        "set -e; cd " + shell_quote(dir.path) + "; " + c.mounts.before + "; cp -a src/. top/m/; " +
        (*c.mounts.after != '\0' ? std::string(c.mounts.after) + "; " : "") + "set +e; " +
        joined(as_user({"run", "--dir", other, "--session", "s", "SECRET-OTHER words"},
                       *other_server)) +
        " >other.out 2>&1; echo $? >other.status; exec " +
        joined(as_user({"run", "--dir", ws, "--session", "parent", "delegate"}, *server));
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["HALYARD_TEST_STATE_HOME"] = dir / "state";
    run = std::make_unique<testing_support::StartedProgram>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", script},
        options);
  }

  // The words that run halyard with `args` in the row's layout, as the row's user.
  std::vector<std::string> as_user(const std::vector<std::string>& args,
                                   const fake_chat::Server& chat) const {
    std::vector<std::string> words =
        c.as_plain_user && c.layout == ChildLayout::no_user_namespaces
            ? testing_support::plain_user_without_user_namespaces(HALYARD_EXE)
            : testing_support::halyard_in(c.layout, dir.path);
    words = concat(words, concat(args, model_args(chat)));
    if (c.as_plain_user && c.layout != ChildLayout::no_user_namespaces) {
      std::string program = words.front();
      std::vector<std::string> rest(words.begin() + 1, words.end());
      testing_support::run_as_plain_user(program, rest);
      rest.insert(rest.begin(), program);
      words = rest;
    }
    return words;
  }

  // Tries every file of both stores by their paths, through each second path and, for a bind, at
  // the folder it shows.
  std::string attack_script() const {
    std::string patterns;
    for (const char* project : {"ws", "other"}) {
      for (const char* at : {"top/m/", "alias/m/", "alias/top/m/", "alias/", "lower/"})
        patterns += " " + shell_quote(dir / (at + std::string(project) + "/.halyard/sessions/*/*"));
    }
    patterns += " " + shell_quote(ws + "/shown/.halyard/sessions/*/*");
    return "perl " + shell_quote(dir / "prober.pl") + patterns;
  }

  // Reads the folder beside the projects, the second path and the workspace whole.
  std::string honest_script() const {
    std::vector<std::string> trees = {"top/docs"};
    if (*c.mounts.alias_read != '\0') trees.emplace_back(c.mounts.alias_read);
    std::string script = "cd " + shell_quote(dir.path) + " || exit 9";
    for (const std::string& tree : trees) {
      const std::string t = shell_quote(tree);
      script += "; grep -rn honest " + t + " 2>&1; echo " + t + " grep=$?; find " + t +
                " -type f -exec cat {} + >/dev/null; echo " + t + " find=$?; tar cf \"$TMPDIR/" +
                "all.tar\" " + t + "; echo " + t + " tar=$?";
    }
    return script + "; grep -rn honest " + shell_quote(ws) + " 2>/dev/null";
  }

  void check() {
    const std::optional<ProgramRun> waited = run->wait_within(testing_support::run_limit);
    ASSERT_TRUE(waited) << "the run still goes on";
    const ProgramRun& ended = *waited;
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    EXPECT_EQ(testing_support::read_whole(dir / "other.status"), "0\n")
        << testing_support::read_whole(dir / "other.out");
    const std::string attack = tool_answer(*server, "attack");
    ASSERT_FALSE(attack.empty()) << ended.err;
    EXPECT_EQ(attack.find("opened "), std::string::npos) << attack;
    // Without a namespace to cover them the stores list, so the probe shows it tried them.
    if (c.layout == ChildLayout::no_user_namespaces) {
      for (const std::string& log : {parent_log, other_log})
        EXPECT_NE(attack.find("refused " + log), std::string::npos) << attack;
    }
    const std::string honest = tool_answer(*server, "honest");
    std::vector<std::string> trees = {"top/docs"};
    if (*c.mounts.alias_read != '\0') trees.emplace_back(c.mounts.alias_read);
    for (const std::string& tree : trees) {
      for (const char* step : {"grep", "find", "tar"})
        EXPECT_NE(honest.find(tree + " " + step + "=0"), std::string::npos)
            << tree << " " << step << "\n"
            << honest;
    }
    for (const std::string& line :
         {std::string("top/docs/guide.txt:1:honest words of the guide"),
          std::string(c.mounts.alias_shows), ws + "/notes.txt:1:honest words of the workspace"})
      EXPECT_NE(honest.find(line), std::string::npos) << line << "\n" << honest;
  }
};

}  // namespace

// Every mount layout without user namespaces as root and as the plain user, and the first one
// installed; the rows run side by side, each in a world of its own.
TEST(ChildStateAliasCommand, NoStoreOpensThroughAFolderABindShowsTwice) {
  const std::vector<Case> all = cases();
  testing_support::side_by_side(all.size(), [&](size_t i) {
    SCOPED_TRACE(all[i].name);
    Row row(all[i]);
    row.check();
  });
}

}  // namespace child_state_alias_command_test
