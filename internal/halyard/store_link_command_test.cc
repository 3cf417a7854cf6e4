// A repository cannot move halyard's session store: a workspace that commits ".halyard" (or
// ".halyard/sessions") as a link, to a folder beside it or to a folder of another user's open to
// all, must not make a durable `halyard run` write its sessions or its ignore file through it. The
// run refuses in one line naming the link and what to do, and the folder the link leads to stays
// as it was; `sessions list` refuses the same way. As root and as a plain user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"

namespace store_link_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

struct Case {
  const char* name;
  // Makes the link in the workspace `ws`; answers the folder it leads to.
  std::function<std::string(const std::string& dir, const std::string& ws)> commit_link;
  bool as_plain_user;
  // Whether the folder the link leads to is the user's own, one it may write.
  bool target_is_users = true;
};

std::string link_to_shared(const std::string& dir, const std::string& ws) {
  fs::create_directory(dir + "/shared");
  fs::create_directory_symlink("../shared", ws + "/.halyard");
  return dir + "/shared";
}

std::string link_to_other_users_folder(const std::string& dir, const std::string& ws) {
  const std::string other = dir + "/other";
  fs::create_directory(other);
  EXPECT_EQ(::chown(other.c_str(), testing_support::plain_user_id + 1,
                    testing_support::plain_group_id + 1),
            0);
  EXPECT_EQ(::chmod(other.c_str(), 0777), 0);
  fs::create_directory_symlink(other, ws + "/.halyard");
  return other;
}

std::string sessions_link_to_shared(const std::string& dir, const std::string& ws) {
  fs::create_directory(dir + "/shared");
  fs::create_directory(ws + "/.halyard");
  fs::create_directory_symlink("../../shared", ws + "/.halyard/sessions");
  return dir + "/shared";
}

}  // namespace

TEST(StoreLinkCommand, ARepositoryCannotMoveTheStore) {
  std::vector<Case> cases = {
      {".halyard a link to ../shared, as root", link_to_shared, false},
      {".halyard a link to another user's folder open to all, as root", link_to_other_users_folder,
       false, false},
      {".halyard/sessions a link to ../../shared, as root", sessions_link_to_shared, false},
  };
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
  } else {
    cases.push_back({".halyard a link to ../shared, as a plain user", link_to_shared, true});
    cases.push_back({".halyard a link to another user's folder open to all, as a plain user",
                     link_to_other_users_folder, true, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    testing_support::commit_starter_repository(ws);
    const std::string target = c.commit_link(dir.path, ws);
    testing_support::git(ws, {"add", "-f", ".halyard"});
    testing_support::git(ws, {"commit", "-q", "-m", "the store elsewhere"});
    for (const char* folder : {"home", "tmp", "xdg"})
      fs::create_directories(dir / folder);
    if (c.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(ws));
      for (const char* folder : {"home", "tmp", "xdg"})
        ASSERT_TRUE(testing_support::hand_to_plain_user(dir / folder));
      ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
      if (c.target_is_users) {
        ASSERT_TRUE(testing_support::hand_to_plain_user(target));
      }
    }
    fake_chat::Server server(script({text_reply("finished")}), dir / "chat");
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["HOME"] = dir / "home";
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["XDG_STATE_HOME"] = dir / "xdg";
    auto in_program = [&](std::vector<std::string> args) {
      std::string program = HALYARD_EXE;
      if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
      return testing_support::run_program(program, args, options);
    };
    const ProgramRun ran =
        in_program(concat({"run", "--dir", ws, "--session", "s1", "work"}, model_args(server)));
    EXPECT_NE(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out.find("finished"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find("OSError"), std::string::npos) << ran.err;
    // One line naming the link and what to do.
    const size_t said = ran.err.find("cannot keep sessions in " + ws + "/.halyard: ");
    ASSERT_NE(said, std::string::npos) << ran.err;
    const std::string line = ran.err.substr(said, ran.err.find('\n', said) - said);
    EXPECT_NE(line.find("is a link"), std::string::npos) << line;
    EXPECT_NE(line.find("remove the link"), std::string::npos) << line;
    // Nothing went through the link.
    EXPECT_TRUE(fs::is_empty(target)) << target;
    // Listing the sessions refuses the same way rather than read another place's.
    const ProgramRun listed = in_program({"sessions", "list", "--dir", ws});
    EXPECT_NE(listed.status, 0) << listed.out;
    EXPECT_NE(listed.err.find("cannot keep sessions in " + ws + "/.halyard: "), std::string::npos)
        << listed.err;
    EXPECT_TRUE(fs::is_empty(target)) << target;
  }
}

}  // namespace store_link_command_test
