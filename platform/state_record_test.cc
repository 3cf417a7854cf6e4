#include "platform/state_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace state_record_test {
namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string path;
  Folder() {
    const char* base = getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/halyard_test.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) ADD_FAILURE() << "cannot make " << path;
    path = fs::canonical(path).string();
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string record_text(const std::string& state) {
  std::ifstream in(state + "/halyard/state-places");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StateRecordTest, FolderFollowsTheUsersStateHome) {
  struct Case {
    const char* state;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/s", "/h", "/s/halyard"},
      {nullptr, "/h", "/h/.local/state/halyard"},
      {"relative", "/h", "/h/.local/state/halyard"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv state("XDG_STATE_HOME", c.state ? c.state : "");
    testing_support::ScopedEnv home("HOME", c.home ? c.home : "");
    if (!c.state) ::unsetenv("XDG_STATE_HOME");
    if (!c.home) ::unsetenv("HOME");
    EXPECT_EQ(platform::state_record_dir(), c.expected) << (c.state ? c.state : "(unset)");
  }
}

// Each place is recorded once, canonical, whoever records it how often; the reader passes over
// the places that are gone and a line cut short before it.
TEST(StateRecordTest, RecordsEachPlaceOnceAndReadsThoseThere) {
  const Folder world;
  const std::string state = world.path + "/state";
  testing_support::ScopedEnv state_home("XDG_STATE_HOME", state);
  EXPECT_TRUE(platform::recorded_state_places().empty());
  fs::create_directories(world.path + "/proj/.halyard/sessions");
  fs::create_directories(world.path + "/gone/.halyard/sessions");
  platform::record_state_place(world.path + "/proj/.halyard/../.halyard/sessions");
  platform::record_state_place(world.path + "/proj/.halyard/sessions");
  platform::record_state_place(world.path + "/gone/.halyard/sessions");
  platform::record_state_place(world.path + "/not yet/general-child.lock");
  platform::record_state_place("relative/sessions");
  EXPECT_EQ(record_text(state), world.path + "/proj/.halyard/sessions\n" + world.path +
                                    "/gone/.halyard/sessions\n" + world.path +
                                    "/not yet/general-child.lock\n");
  struct stat status {};
  ASSERT_EQ(::stat((state + "/halyard").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  fs::remove_all(world.path + "/gone");
  std::ofstream(state + "/halyard/state-places", std::ios::app) << world.path << "/proj/cut";
  fs::create_directories(world.path + "/proj/cut");
  EXPECT_EQ(
      platform::recorded_state_places(),
      (std::vector<std::string>{world.path + "/proj/.halyard/sessions", world.path + "/proj/cut"}));
  // A record from another process: the line after the cut one starts on a line of its own.
  fs::create_directories(world.path + "/later");
  platform::record_state_place(world.path + "/later");
  EXPECT_EQ(platform::recorded_state_places().back(), world.path + "/later");
}

// A record grown large with places that are gone is rewritten without them by the next writer.
TEST(StateRecordTest, AGrownRecordLosesThePlacesThatAreGone) {
  const Folder world;
  testing_support::ScopedEnv state_home("XDG_STATE_HOME", world.path);
  fs::create_directories(world.path + "/halyard");
  fs::create_directories(world.path + "/kept");
  fs::create_directories(world.path + "/new");
  {
    std::ofstream record(world.path + "/halyard/state-places");
    record << world.path << "/kept\n";
    for (int i = 0; i < 20000; ++i)
      record << world.path << "/gone-" << i << "/.halyard/sessions\n";
  }
  platform::record_state_place(world.path + "/new");
  EXPECT_EQ(record_text(world.path), world.path + "/kept\n" + world.path + "/new\n");
}

TEST(StateRecordTest, ARecordThatCannotBeReadIsAnError) {
  const Folder world;
  testing_support::ScopedEnv state_home("XDG_STATE_HOME", world.path);
  fs::create_directories(world.path + "/halyard/state-places");
  EXPECT_THROW(platform::recorded_state_places(), platform::StateRecordError);
}

}  // namespace
}  // namespace state_record_test
