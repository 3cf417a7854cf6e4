#include "platform/state_record.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_state_dir.h"
#include "testing/file_faults.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;

std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A record of its own below a folder of the test's, with a home there too.
struct RecordWorld {
  testing_support::TempDir tmp;
  std::string base = real(tmp.path);
  testing_support::ScopedEnv state_home{"HALYARD_TEST_STATE_HOME", base + "/state"};
  testing_support::ScopedEnv home{"HOME", base + "/home"};
  std::string record = base + "/state/halyard/state-places";

  RecordWorld() { fs::create_directories(base + "/home"); }

  std::string store(const std::string& project) const {
    const std::string place = base + "/" + project + "/.halyard/sessions";
    fs::create_directories(place);
    return place;
  }

  std::vector<std::string> read(const std::vector<std::string>& kept_open = {}) const {
    return platform::recorded_state_places(kept_open);
  }
};

// All the record's check says where nothing is wrong with it: the test's variable moved it.
std::string moved_record_notice() {
  return "HALYARD_TEST_STATE_HOME is set, so this run keeps the record of halyard's state places "
         "in " +
         std::string(::getenv("HALYARD_TEST_STATE_HOME")) +
         "/halyard alone, where the user's other runs do not look: the stores of the user's other "
         "projects are not kept from child runs; unset it";
}

bool has(const std::vector<std::string>& places, const std::string& place) {
  return std::find(places.begin(), places.end(), place) != places.end();
}

// The folders read are the per-user ones found from the password database, whatever HOME says,
// and the copy a launcher's XDG_STATE_HOME names; only a test program's own variable names another
// alone.
TEST(StateRecord, FoldersAreThePerUserOnesAndTheLaunchersCopy) {
  const std::vector<std::string> per_user = platform::user_state_dir_places();
  ASSERT_FALSE(per_user.empty());
  EXPECT_EQ(per_user.back(), "/tmp/halyard-" + std::to_string(::getuid()));
  std::vector<std::string> with_copy = per_user;
  with_copy.push_back("/s/halyard");
  struct Case {
    const char* test_home;
    const char* state;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "/s", with_copy},      {nullptr, nullptr, per_user},
      {nullptr, "relative", per_user}, {"/t", "/s", {"/t/halyard"}},
      {"relative", nullptr, per_user},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv test_home("HALYARD_TEST_STATE_HOME", c.test_home ? c.test_home : "");
    testing_support::ScopedEnv state("XDG_STATE_HOME", c.state ? c.state : "");
    testing_support::ScopedEnv home("HOME", "/elsewhere");
    if (!c.test_home) ::unsetenv("HALYARD_TEST_STATE_HOME");
    if (!c.state) ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::state_record_dirs(), c.expected)
        << (c.test_home ? c.test_home : "(unset)") << " " << (c.state ? c.state : "(unset)");
  }
}

// Each place is recorded once, by its canonical path, in a folder for this user alone.
TEST(StateRecord, RecordsAStoreOnceAndReadsItBack) {
  RecordWorld world;
  EXPECT_TRUE(world.read().empty());
  EXPECT_EQ(platform::state_record_problem(), moved_record_notice());
  const std::string place = world.store("p");
  platform::record_state_place(world.base + "/p/.halyard/../.halyard/sessions");
  platform::record_state_place(place);
  platform::record_state_place("relative/sessions");
  EXPECT_EQ(world.read(), std::vector<std::string>{place});
  EXPECT_EQ(read_text(world.record), "+" + place + ";\n");
  struct stat status {};
  ASSERT_EQ(::stat((world.base + "/state/halyard").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A run keeps its reader between script calls: what it found stays found while the record
// lists it, a store recorded since, or one made again where a refused or missing line points,
// is found at the next read, and a store that became a link is left to the sandbox, which
// refuses it.
TEST(StateRecord, AKeptReaderFindsWhatIsRecordedOrMadeSince) {
  RecordWorld world;
  platform::RecordedPlaces recorded;
  const std::string first = world.store("a");
  platform::record_state_place(first);
  const std::string missing = world.base + "/b/.halyard/sessions";
  platform::record_state_place(missing);
  const std::string refused = world.store("c");
  platform::record_state_place(refused);
  fs::remove(refused);
  fs::create_directory_symlink(world.base + "/a", refused);
  EXPECT_EQ(recorded.read({}), std::vector<std::string>{first});
  EXPECT_EQ(recorded.read({}), std::vector<std::string>{first});
  const std::string later = world.store("d");
  platform::record_state_place(later);
  EXPECT_EQ(recorded.read({}), (std::vector<std::string>{first, later}));
  world.store("b");
  EXPECT_EQ(recorded.read({}), (std::vector<std::string>{first, later, missing}));
  fs::remove(refused);
  world.store("c");
  platform::record_state_place(world.store("e"));
  const std::vector<std::string> now = recorded.read({});
  EXPECT_TRUE(has(now, refused));
  EXPECT_TRUE(has(now, world.base + "/e/.halyard/sessions"));
  // Kept open now: the place is no longer withheld.
  EXPECT_FALSE(has(recorded.read({world.base + "/a/.halyard/sessions"}), first));
}

// A record rewritten with the lines it had names what it named, the same list handed out again; a
// change of its lines looks at the refused ones again: a line refused before whose place became a
// store since is found then, one of a few lines and one of many (looked at side by side).
TEST(StateRecord, ARecordRewrittenAlikeNamesWhatItNamedAndAChangeFindsWhatBecameAStore) {
  for (const int lines : {3, 600}) {
    SCOPED_TRACE(lines);
    RecordWorld world;
    platform::RecordedPlaces recorded;
    const std::string first = world.store("a");
    std::string text = first + "\n";
    std::vector<std::string> registries;
    for (int i = 0; i < lines; ++i) {
      registries.push_back(world.base + "/r" + std::to_string(i) + "/.git/halyard");
      fs::create_directories(registries.back());
      text += registries.back() + "\n";
    }
    fs::create_directories(world.base + "/state/halyard");
    write_text(world.record, text);
    const auto once = recorded.read_shared({});
    EXPECT_EQ(*once, std::vector<std::string>{first});
    const auto rewrite = [&] {
      write_text(world.record + ".new", text);
      fs::rename(world.record + ".new", world.record);
    };
    rewrite();
    EXPECT_EQ(recorded.read_shared({}), once);
    const std::string& last = registries.back();
    write_text(fs::path(last).parent_path() / "HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(recorded.read_shared({}), once);
    rewrite();
    EXPECT_EQ(recorded.read_shared({}), once);
    // A line added: a place that is none yet.
    text += world.base + "/none/.halyard/sessions\n";
    rewrite();
    const auto after = recorded.read_shared({});
    EXPECT_EQ(*after, (std::vector<std::string>{first, last}));
    rewrite();
    EXPECT_EQ(recorded.read_shared({}), after);
  }
}

// Folders of the kinds whose times a kept reader trusts, each below `base`: the disk of the test's
// own folder, a tmpfs, and (as root) a disk that keeps whole seconds (inodes too small for finer
// times), where a change within the second of a look leaves a folder's times as the look found
// them.
class TimeRoots {
 public:
  explicit TimeRoots(const std::string& base) {
    roots_.push_back(base);
    if (::geteuid() == 0) {
      scratch_.emplace(base + "/tmpfs", "tmpfs", "size=4m");
      if (scratch_->mounted()) tmpfs_ = scratch_->path();
    }
    struct statfs shared {};
    if (tmpfs_.empty() && ::statfs("/dev/shm", &shared) == 0 && shared.f_type == TMPFS_MAGIC) {
      char made[] = "/dev/shm/halyard-record-XXXXXX";
      if (::mkdtemp(made) != nullptr) tmpfs_ = made;
    }
    if (!tmpfs_.empty()) roots_.push_back(tmpfs_);
    seconds_ = base + "/seconds";
    if (::geteuid() == 0) {
      fs::create_directories(seconds_);
      const std::string image = base + "/seconds.img";
      seconds_mounted_ =
          std::system(("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                       "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + seconds_ + "'")
                          .c_str()) == 0;
    }
    if (seconds_mounted_) {
      roots_.push_back(seconds_);
    } else {
      std::fprintf(stderr, "left out the disk of whole seconds: %s\n",
                   ::geteuid() == 0 ? "it cannot be made here" : "mounting it needs root");
    }
  }
  TimeRoots(const TimeRoots&) = delete;
  TimeRoots& operator=(const TimeRoots&) = delete;
  ~TimeRoots() {
    if (!tmpfs_.empty() && (!scratch_ || !scratch_->mounted())) fs::remove_all(tmpfs_);
    if (seconds_mounted_) ::umount2(seconds_.c_str(), MNT_DETACH);
  }
  bool has_tmpfs() const { return !tmpfs_.empty(); }
  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::optional<testing_support::ScratchMount> scratch_;
  std::string tmpfs_;
  std::string seconds_;
  bool seconds_mounted_ = false;
  std::vector<std::string> roots_;
};

// Waits until every one of `folders` is older than a look by more than any file system's step,
// so that a look trusts them.
void wait_until_settled(const std::vector<std::string>& folders) {
  const auto old = [](const std::string& path) {
    struct stat status {};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ::lstat(path.c_str(), &status) == 0 && now.tv_sec > status.st_ctim.tv_sec + 2 &&
           now.tv_sec > status.st_mtim.tv_sec + 2;
  };
  EXPECT_TRUE(testing_support::within(std::chrono::seconds(30), [&] {
    return std::all_of(folders.begin(), folders.end(), old);
  })) << "the folders' times did not settle";
}

// Waits until early in a second, so that a change made next comes within the second of the looks
// that follow it.
void wait_until_early_in_a_second() {
  testing_support::within(std::chrono::seconds(5), [] {
    struct timespec now {};
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_nsec < 300'000'000;
  });
}

// A record's world with a store recorded in it, and folders of every kind of times to try.
struct TimesWorld {
  RecordWorld world;
  TimeRoots time_roots{world.base};
  std::string store = world.store("store");

  TimesWorld() { fs::create_directories(world.base + "/state/halyard"); }
};

std::vector<std::string> sorted(std::vector<std::string> places) {
  std::sort(places.begin(), places.end());
  return places;
}

// A kept reader passes over a registry refused before while the folder that decided it looks as it
// did; every change to that folder made after its look is seen, on the disk and on tmpfs alike:
// a HEAD made beside it within the same clock tick, a link made on the way or taken away, and the
// folder replaced by another with the same modification time.
TEST(StateRecord, AKeptRefusalGivesWayToEveryChangeOfItsFolder) {
  const TimesWorld times;
  ASSERT_TRUE(times.time_roots.has_tmpfs()) << "no tmpfs to try";
  const RecordWorld& world = times.world;
  const std::vector<std::string>& roots = times.time_roots.roots();
  const std::string& store = times.store;
  // What a registry is made into between a read and the next, at `at`, its registry's path.
  struct Case {
    const char* name;
    std::function<void(const std::string& project)> make;
    std::function<void(const std::string& project)> change;
  };
  const auto head = [](const std::string& project) {
    write_text(project + "/.git/HEAD", "ref: refs/heads/main\n");
  };
  const Case cases[] = {
      {"a HEAD made beside it",
       [](const std::string& project) { fs::create_directories(project + "/.git/halyard"); }, head},
      {"a link on the way taken away",
       [&](const std::string& project) {
         fs::create_directories(project + "-real/.git/halyard");
         head(project + "-real");
         fs::create_directory_symlink(project + "-real", project);
       },
       [](const std::string& project) {
         fs::remove(project);
         fs::rename(project + "-real", project);
       }},
      {"a link made on the way",
       [](const std::string& project) { fs::create_directories(project + "/.git/halyard"); },
       [&](const std::string& project) {
         fs::rename(project, project + "-real");
         head(project + "-real");
         fs::create_directory_symlink(project + "-real", project);
       }},
      {"its folder replaced by another of the same time",
       [](const std::string& project) { fs::create_directories(project + "/.git/halyard"); },
       [&](const std::string& project) {
         struct stat was {};
         ASSERT_EQ(::stat((project + "/.git").c_str(), &was), 0);
         fs::create_directories(project + "/new/halyard");
         write_text(project + "/new/HEAD", "ref: refs/heads/main\n");
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (project + "/new").c_str(), times, 0), 0);
         fs::rename(project + "/.git", project + "/old");
         fs::rename(project + "/new", project + "/.git");
       }},
  };
  // The settled rows' projects are made first, and their times waited on once.
  const auto project_of = [&](const std::string& root, bool settled, size_t row) {
    return root + "/p" + std::to_string(settled) + "-" + std::to_string(row);
  };
  std::vector<std::string> settled_folders;
  for (const std::string& root : roots) {
    for (size_t row = 0; row < std::size(cases); ++row) {
      const std::string project = project_of(root, true, row);
      cases[row].make(project);
      settled_folders.insert(settled_folders.end(), {root, project, project + "/.git"});
    }
  }
  wait_until_settled(settled_folders);
  for (const std::string& root : roots) {
    for (const bool settled : {false, true}) {
      for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(root + ": " + c.name + (settled ? ", its folder's times settled" : ""));
        platform::RecordedPlaces recorded;
        const std::string project = project_of(root, settled, row);
        if (!settled) {
          wait_until_early_in_a_second();
          c.make(project);
        }
        const std::string registry = project + "/.git/halyard";
        // Each time with a line of its own besides, a place that is none: a record written again
        // with the lines it had is passed over.
        int rewrites = 0;
        const auto rewrite = [&] {
          write_text(world.record + ".new", store + "\n" + registry + "\n" + world.base + "/none-" +
                                                std::to_string(++rewrites) +
                                                "/.halyard/sessions\n");
          fs::rename(world.record + ".new", world.record);
        };
        rewrite();
        EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{store});
        rewrite();
        EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{store});
        c.change(project);
        rewrite();
        const std::vector<std::string> full = sorted(world.read());
        EXPECT_EQ(sorted(*recorded.read_shared({})), full);
        rewrite();
        EXPECT_EQ(sorted(*recorded.read_shared({})), full);
      }
    }
  }
}

// A kept reader passes over a line whose place was missing while the last folder on its way looks
// as it did; every change that makes the place there is seen, on the disk and on tmpfs alike: the
// store made, its project moved in, the folder replaced by one of the same modification time
// holding it, a file on the way replaced by a folder holding it, and (as root) a file system
// mounted where the project is.
TEST(StateRecord, AKeptMissingLineGivesWayToEveryChangeOfItsFolder) {
  const TimesWorld times;
  ASSERT_TRUE(times.time_roots.has_tmpfs()) << "no tmpfs to try";
  const RecordWorld& world = times.world;
  const TimeRoots& time_roots = times.time_roots;
  const std::string& store = times.store;
  struct Case {
    const char* name;
    // What is there before: the project is `project`, its store `project`/.halyard/sessions.
    std::function<void(const std::string& project)> make;
    std::function<void(const std::string& project)> change;
    bool needs_root = false;
  };
  std::vector<std::unique_ptr<testing_support::ScratchMount>> mounts;
  const std::vector<Case> cases = {
      {"the store made", [](const std::string&) {},
       [](const std::string& project) { fs::create_directories(project + "/.halyard/sessions"); }},
      {"the project moved in",
       [](const std::string& project) {
         fs::create_directories(project + "-elsewhere/.halyard/sessions");
       },
       [](const std::string& project) { fs::rename(project + "-elsewhere", project); }},
      {"its folder replaced by one of the same time holding it",
       [](const std::string& project) { fs::create_directories(project + "/.halyard"); },
       [](const std::string& project) {
         struct stat was {};
         ASSERT_EQ(::stat((project + "/.halyard").c_str(), &was), 0);
         fs::create_directories(project + "/new/sessions");
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (project + "/new").c_str(), times, 0), 0);
         fs::rename(project + "/.halyard", project + "/old");
         fs::rename(project + "/new", project + "/.halyard");
       }},
      {"a file on the way replaced by a folder holding it",
       [](const std::string& project) {
         fs::create_directories(project);
         write_text(project + "/.halyard", "");
       },
       [](const std::string& project) {
         fs::remove(project + "/.halyard");
         fs::create_directories(project + "/.halyard/sessions");
       }},
      {"a file system mounted where the project is",
       [](const std::string& project) { fs::create_directories(project); },
       [&mounts](const std::string& project) {
         mounts.push_back(
             std::make_unique<testing_support::ScratchMount>(project, "tmpfs", "size=64k"));
         ASSERT_TRUE(mounts.back()->mounted()) << mounts.back()->problem();
         fs::create_directories(project + "/.halyard/sessions");
       },
       true},
  };
  // Each row's project in a folder of its own, which no other row changes.
  const auto project_of = [&](const std::string& root, bool settled, size_t row) {
    return root + "/m" + std::to_string(settled) + "-" + std::to_string(row) + "/project";
  };
  // The settled rows' folders are made first, and their times waited on once.
  std::vector<std::string> settled_folders;
  for (const std::string& root : time_roots.roots()) {
    for (size_t row = 0; row < cases.size(); ++row) {
      const std::string project = project_of(root, true, row);
      fs::create_directories(fs::path(project).parent_path());
      cases[row].make(project);
      for (const std::string& folder :
           {fs::path(project).parent_path().string(), project, project + "/.halyard"}) {
        if (fs::is_directory(folder)) settled_folders.push_back(folder);
      }
    }
  }
  wait_until_settled(settled_folders);
  for (const std::string& root : time_roots.roots()) {
    for (const bool settled : {false, true}) {
      for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(root + ": " + c.name + (settled ? ", its folder's times settled" : ""));
        const std::string project = project_of(root, settled, row);
        if (!settled) {
          wait_until_early_in_a_second();
          fs::create_directories(fs::path(project).parent_path());
          c.make(project);
        }
        const std::string place = project + "/.halyard/sessions";
        write_text(world.record, store + "\n" + place + "\n");
        platform::RecordedPlaces recorded;
        EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{store});
        EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{store});
        c.change(project);
        EXPECT_EQ(sorted(*recorded.read_shared({})), sorted({store, place}));
      }
    }
  }
}

// A kept reader reads a copy that grew as a new reader does: a line listed again counts once,
// and a line cut short names nothing until it is ended.
TEST(StateRecord, AKeptReaderReadsAGrownCopyAsANewOne) {
  RecordWorld world;
  platform::RecordedPlaces recorded;
  const std::string a = world.store("a");
  const std::string b = world.store("b");
  const std::string c = world.store("c");
  fs::create_directories(world.base + "/state/halyard");
  std::string text = a + "\n";
  const auto grow = [&](const std::string& more) {
    text += more;
    write_text(world.record, text);
    EXPECT_EQ(recorded.read({}), world.read()) << text;
    return recorded.read({});
  };
  EXPECT_EQ(grow(""), std::vector<std::string>{a});
  EXPECT_EQ(grow(a + "\n" + b + "\n"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(grow("+" + c), (std::vector<std::string>{a, b}));
  EXPECT_EQ(grow(";\n" + a + "\n"), (std::vector<std::string>{a, b, c}));
}

TEST(StateRecord, APathWithANewlineIsRecordedAndReadBack) {
  RecordWorld world;
  const std::string place = world.store("new\nline;50%");
  platform::record_state_place(place);
  EXPECT_EQ(world.read(), std::vector<std::string>{place});
  const std::string text = read_text(world.record);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Lines of the older form still read; a line a crash cut short names nothing, in either form,
// once the next writer has ended it.
TEST(StateRecord, OlderLinesReadAndCutLinesNameNothing) {
  RecordWorld world;
  const std::string older = world.store("older");
  const std::string cut = world.store("cut");
  for (const std::string& cut_line : {"+" + cut, cut}) {
    SCOPED_TRACE(cut_line);
    fs::create_directories(world.base + "/state/halyard");
    write_text(world.record, older + "\n" + cut_line);
    EXPECT_EQ(world.read(), std::vector<std::string>{older});
    fs::remove_all(world.base + "/again");
    const std::string again = world.store(cut_line.starts_with('+') ? "again/a" : "again/b");
    platform::record_state_place(again);
    EXPECT_EQ(world.read(), (std::vector<std::string>{older, again}));
  }
}

// What a repository, a worker or another user can leave where a store was names no place; the
// owners of the folders above a store do not matter.
TEST(StateRecord, OnlyRealStorePlacesOfThisUserAreRead) {
  RecordWorld world;
  const std::string base = world.base;
  fs::create_directories(base + "/proj/.halyard");
  fs::create_symlink("../..", base + "/proj/.halyard/sessions");
  fs::create_directories(base + "/lease/.halyard");
  fs::create_symlink("/usr", base + "/lease/.halyard/general-child.lock");
  fs::create_directories(base + "/real");
  fs::create_symlink(base + "/real", base + "/via");
  fs::create_directories(base + "/real/.halyard/sessions");
  fs::create_directories(base + "/named/stuff");
  fs::create_directories(base + "/registry/halyard");
  fs::create_directories(base + "/git/halyard");
  write_text(base + "/git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(base + "/sessions/ws");
  fs::create_directories(base + "/home/sessions");
  // A checkout in a folder of another uid's; a store of another uid's.
  fs::create_directories(base + "/team/proj/.halyard/sessions");
  ASSERT_EQ(::chown((base + "/team").c_str(), 47124, 47124), 0);
  fs::create_directories(base + "/theirs/.halyard/sessions");
  ASSERT_EQ(::chown((base + "/theirs/.halyard/sessions").c_str(), 47124, 47124), 0);
  struct Case {
    std::string line;
    bool read;
  };
  const std::vector<Case> cases = {
      {base + "/proj/.halyard/sessions", false},             // a link to the projects' folder
      {base + "/lease/.halyard/general-child.lock", false},  // a link to /usr
      {base + "/via/.halyard/sessions", false},              // a link on the way
      {base + "/real/.halyard/sessions", true},
      {base + "/named/stuff", false},       // no store name
      {base + "/registry/halyard", false},  // no git folder around it
      {base + "/git/halyard", true},
      {base + "/sessions", false},  // above the workspace kept open
      {base + "/home/sessions", true},
      {base + "/team/proj/.halyard/sessions", true},          // whoever owns the folders above
      {base + "/theirs/.halyard/sessions", false},            // another uid's
      {base + "/real/.halyard/../.halyard/sessions", false},  // not canonical
      {"/", false},
  };
  std::string text;
  for (const Case& c : cases)
    text += c.line + "\n";
  fs::create_directories(base + "/state/halyard");
  write_text(world.record, text);
  const std::vector<std::string> read = world.read({base + "/sessions/ws"});
  for (const Case& c : cases)
    EXPECT_EQ(has(read, c.line), c.read) << c.line;
  // The home itself is never withheld, whatever names it.
  {
    testing_support::ScopedEnv home("HOME", base + "/sessions");
    EXPECT_FALSE(has(world.read(), base + "/sessions"));
  }
  // Nor is a link recorded where a store should be.
  platform::record_state_place(base + "/proj/.halyard/sessions");
  platform::record_state_place(base + "/lease/.halyard/general-child.lock");
  EXPECT_EQ(read_text(world.record), text);
}

// A record that is not a plain file of this user, or is too large, is named with what to do, and
// no writer waits on it or changes it.
TEST(StateRecord, AnOddRecordIsNamedAndLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::string& record);
    const char* said;
  };
  const std::vector<Case> cases = {
      {"folder", [](const std::string& r) { fs::create_directories(r); }, "is a folder"},
      {"FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }, "is a FIFO"},
      {"link", [](const std::string& r) { fs::create_symlink(r + ".elsewhere", r); }, "is a link"},
      {"17 MiB", [](const std::string& r) { write_text(r, std::string(17 << 20, '\n')); },
       "is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWorld world;
    fs::create_directories(world.base + "/state/halyard");
    c.make(world.record);
    try {
      world.read();
      ADD_FAILURE() << "the record was read";
    } catch (const platform::StateRecordError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(world.record + " " + c.said), std::string::npos) << text;
      EXPECT_NE(text.find("remove it"), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      EXPECT_EQ(platform::state_record_problem(), text);
    }
    platform::record_state_place(world.store("p"));
    struct stat status {};
    EXPECT_EQ(::lstat((world.base + "/state/halyard/state-places.elsewhere").c_str(), &status), -1);
  }
}

// A writer whose place is listed changes nothing, and one that adds a line appends it, whatever
// is at the other lines' paths now: a record long with stores keeps the places that are gone since
// (a disk not mounted, a project folder moved away for a while), and nothing is said.
TEST(StateRecord, APlaceKeepsItsLineWhateverIsThereWhenALineIsAdded) {
  RecordWorld world;
  std::string text;
  std::vector<std::string> real_places;
  // Long names, so that fewer folders fill it.
  const std::string long_name(200, 'x');
  for (int i = 0; text.size() < (260 << 10); ++i) {
    real_places.push_back(world.store("many/" + long_name + std::to_string(i)));
    text += "+" + real_places.back() + ";\n";
  }
  fs::create_directories(world.base + "/state/halyard");
  write_text(world.record, text);
  struct stat before {};
  ASSERT_EQ(::stat(world.record.c_str(), &before), 0);
  testing::internal::CaptureStderr();
  platform::record_state_place(real_places.front());
  const std::string added = world.store("added");
  platform::record_state_place(added);
  struct stat after {};
  ASSERT_EQ(::stat(world.record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(world.record), text + "+" + added + ";\n");

  fs::remove_all(world.base + "/many");
  const std::string last = world.store("last");
  platform::record_state_place(last);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(::stat(world.record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(world.record), text + "+" + added + ";\n+" + last + ";\n");
  fs::create_directories(world.base + "/many/" + long_name + "0/.halyard/sessions");
  EXPECT_TRUE(has(world.read(), real_places.front()));
  for (const fs::directory_entry& entry : fs::directory_iterator(world.base + "/state/halyard"))
    EXPECT_TRUE(entry.path().filename() == "state-places" ||
                entry.path().filename() == "state-places.lock")
        << entry.path();
}

// The lines of a record as a writer leaves it.
std::vector<std::string> record_lines(const std::string& record) {
  std::vector<std::string> lines;
  std::istringstream text(read_text(record));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

// What a process of its own writes to the pipe it is given while it runs `body`, which answers
// whether it could do what it was to; none where it could not.
std::optional<std::string> written_by_child(const std::function<bool(int pipe)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::_exit(body(pipe_fds[1]) ? 0 : 2);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// What a writer in a process of its own says on standard error as it records `place`: a run says
// once that it dropped places.
std::string said_recording(const std::string& place) {
  const std::optional<std::string> said = written_by_child([&place](int pipe) {
    if (::dup2(pipe, STDERR_FILENO) < 0) return false;
    platform::record_state_place(place);
    return true;
  });
  EXPECT_TRUE(said) << "the writer failed";
  return said.value_or("");
}

// A writer that would take the record past its bound rewrites it without the places recorded
// first, whatever is at any path: the places recorded last stay (one gone now among them), each
// once, in their order, the new one last, and lines that name no place of a store's form go
// unsaid; the run says in one line how many places went, and from where. The next line is
// appended again. A record past what a reader takes heals so too.
TEST(StateRecord, ARecordPastItsBoundKeepsThePlacesRecordedLast) {
  RecordWorld world;
  fs::create_directories(world.base + "/state/halyard");
  const std::string oldest = world.store("oldest");
  const std::string long_name(1000, 'o');
  std::vector<std::string> places = {oldest};
  std::string text = "+" + oldest + ";\n";
  // Lines of no store's form, and a place twice: none of them counts as a place dropped.
  text += "+" + world.base + "/notes.txt;\n" + world.base + "/relative/../sessions\n";
  text += "+" + oldest + ";\n";
  for (int i = 0; text.size() < platform::state_record_bound_bytes - 100; ++i) {
    places.push_back(world.base + "/gone/" + long_name + std::to_string(i) + "/.halyard/sessions");
    text += "+" + places.back() + ";\n";
  }
  // Recorded last: a store there now, and one whose disk is not mounted.
  const std::string recent = world.store("recent");
  const std::string away = world.base + "/disk/p1/.halyard/sessions";
  places.push_back(recent);
  places.push_back(away);
  text += "+" + recent + ";\n+" + away + ";\n";
  write_text(world.record, text);
  const std::string added = world.store("added");
  places.push_back(added);

  const std::string said = said_recording(added);
  const std::vector<std::string> lines = record_lines(world.record);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(read_text(world.record).size(), platform::state_record_bound_bytes);
  EXPECT_GE(read_text(world.record).size(), platform::state_record_bound_bytes / 2);
  // The places recorded last, in their order.
  const size_t dropped = places.size() - lines.size();
  ASSERT_GT(dropped, 0u);
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], "+" + places[dropped + i] + ";") << i;
  EXPECT_EQ(lines.back(), "+" + added + ";");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(
      said.starts_with("warning: the record of halyard's state places reached its bound "
                       "of 4 MiB, so the places recorded first were dropped (" +
                       std::to_string(dropped) + " from " + world.record + "): "))
      << said;
  std::vector<std::string> read = world.read();
  EXPECT_TRUE(has(read, recent));
  EXPECT_FALSE(has(read, oldest));
  fs::create_directories(world.base + "/disk/p1/.halyard/sessions");
  EXPECT_TRUE(has(world.read(), away));

  struct stat before {};
  ASSERT_EQ(::stat(world.record.c_str(), &before), 0);
  const std::string next = world.store("next");
  EXPECT_EQ(said_recording(next), "");
  struct stat after {};
  ASSERT_EQ(::stat(world.record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(record_lines(world.record).back(), "+" + next + ";");

  // Past what a reader takes: named by the readers, and bounded by the next writer.
  std::string huge;
  for (int i = 0; huge.size() < (17u << 20); ++i)
    huge += "+" + world.base + "/gone/" + long_name + std::to_string(i) + "/.halyard/sessions;\n";
  write_text(world.record, huge);
  EXPECT_THROW(world.read(), platform::StateRecordError);
  const std::string healed = world.store("healed");
  EXPECT_NE(said_recording(healed).find(" from " + world.record), std::string::npos);
  EXPECT_LE(read_text(world.record).size(), platform::state_record_bound_bytes);
  EXPECT_TRUE(has(world.read(), healed));
}

// Writers in processes of their own, side by side, each adding places to a record about to reach
// its bound: one of them rewrites it, and none of the places is lost, none invented, no temporary
// file left.
TEST(StateRecord, WritersSideBySideLoseNothing) {
  RecordWorld world;
  std::string stale;
  for (int i = 0; stale.size() < platform::state_record_bound_bytes - (6 << 10); ++i)
    stale += world.base + "/gone/" + std::to_string(i) + "/.halyard/sessions\n";
  fs::create_directories(world.base + "/state/halyard");
  write_text(world.record, stale);
  constexpr int writers = 8;
  constexpr int each = 20;
  std::vector<std::string> places;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < each; ++i)
      places.push_back(world.store("w" + std::to_string(w) + "/" + std::to_string(i)));
  }
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The warning of the one that rewrites it is not the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(3);
      for (int i = 0; i < each; ++i)
        platform::record_state_place(places[w * each + i]);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> read = world.read();
  std::sort(read.begin(), read.end());
  std::sort(places.begin(), places.end());
  EXPECT_EQ(read, places);
  const std::string text = read_text(world.record);
  EXPECT_LE(text.size(), platform::state_record_bound_bytes);
  EXPECT_EQ(text.find(world.base + "/gone/0/"), std::string::npos) << "never rewritten";
  for (const fs::directory_entry& entry : fs::directory_iterator(world.base + "/state/halyard"))
    EXPECT_TRUE(entry.path().filename() == "state-places" ||
                entry.path().filename() == "state-places.lock")
        << entry.path();
}

// A place a child knows as its own is withheld unless it is definitely no store, whoever owns it
// or the folders above it.
TEST(StateRecord, OwnPlacesAreWithheldUnlessDefinitelyNoStore) {
  RecordWorld world;
  const std::string base = world.base;
  fs::create_directories(base + "/ws/.halyard");
  fs::create_symlink("../..", base + "/ws/.halyard/sessions");
  fs::create_directories(base + "/real/.halyard/sessions");
  fs::create_symlink(base + "/real", base + "/via");
  fs::create_directories(base + "/file/.halyard");
  write_text(base + "/file/.halyard/sessions", "");
  fs::create_directories(base + "/team/proj/.halyard/sessions");
  ASSERT_EQ(::chown((base + "/team").c_str(), 47124, 47124), 0);
  ASSERT_EQ(::chown((base + "/team/proj/.halyard/sessions").c_str(), 47124, 47124), 0);
  fs::create_directories(base + "/git/halyard");
  struct Case {
    std::string place;
    bool withheld;
  };
  const std::vector<Case> cases = {
      {base + "/ws/.halyard/sessions", false},    // a committed link
      {base + "/via/.halyard/sessions", false},   // through a link
      {base + "/file/.halyard/sessions", false},  // a file where a folder would be
      {base + "/kept/sessions", false},           // above a folder kept open
      {base + "/home", false},
      {"/", false},
      {base + "/real/.halyard/sessions", true},
      {base + "/team/proj/.halyard/sessions", true},  // another uid's, in its folder
      {base + "/git/halyard", true},                  // no HEAD asked for
      {base + "/new/.halyard/sessions", true},        // not there yet
      {base + "/real/.halyard/general-child.lock", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::own_place_withheld(c.place, {base + "/kept/sessions/ws"}), c.withheld)
        << c.place;
}

// Where a script took the modes of the record or its folder, a read gives them back and reads the
// record whole.
TEST(StateRecord, ModesAScriptTookAreGivenBack) {
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    mode_t given_back;
  } cases[] = {
      {"record 000", false, 0, 0600},
      {"record 0666", false, 0666, 0600},
      {"folder 000", true, 0, 0700},
      {"folder 0777", true, 0777, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWorld world;
    const std::string place = world.store("p");
    platform::record_state_place(place);
    const std::string path = c.folder ? world.base + "/state/halyard" : world.record;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(world.read(), std::vector<std::string>{place});
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.given_back);
    EXPECT_EQ(platform::state_record_problem(), moved_record_notice());
  }
}

// Runs `body` in a child process after `enter` (false: the child cannot be made so) and answers
// what it wrote, one place a line; none where `enter` failed.
std::optional<std::vector<std::string>> in_child(const std::function<bool()>& enter,
                                                 const std::function<std::string()>& body) {
  std::optional<std::string> text = written_by_child([&](int pipe) {
    if (!enter()) return false;
    const std::string said = body();
    (void)!::write(pipe, said.data(), said.size());
    return true;
  });
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  for (size_t end; (end = text->find('\n')) != std::string::npos; text->erase(0, end + 1))
    lines.push_back(text->substr(0, end));
  return lines;
}

std::string lines_of(const std::vector<std::string>& places) {
  std::string text;
  for (const std::string& place : places)
    text += place + "\n";
  return text;
}

// A line that cannot be checked is withheld and kept by a writer: for a plain user, a store below
// a folder a script closed; in a user namespace, a store whose owner it shows as the overflow
// user. Outside, the latter is another uid's and names nothing.
TEST(StateRecord, APlaceThatCannotBeCheckedIsWithheldAndKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test cannot change users";
  RecordWorld world;
  const std::string closed = world.store("closed");
  const std::string theirs = world.store("theirs");
  std::string stale;
  for (int i = 0; stale.size() < (300 << 10); ++i)
    stale += world.base + "/gone/" + std::to_string(i) + "/.halyard/sessions\n";
  fs::create_directories(world.base + "/state/halyard");
  write_text(world.record, stale + closed + "\n" + theirs + "\n");
  ASSERT_EQ(::chown(theirs.c_str(), 47124, 47124), 0);
  EXPECT_FALSE(has(world.read(), theirs));
  const auto in_user_namespace = [] {
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    const int map = ::open("/proc/self/uid_map", O_WRONLY);
    const bool mapped = map >= 0 && ::write(map, "0 0 1\n", 6) == 6;
    if (map >= 0) ::close(map);
    return mapped;
  };
  const std::optional<std::vector<std::string>> inside =
      in_child(in_user_namespace, [&] { return lines_of(world.read()); });
  if (inside) {
    EXPECT_TRUE(has(*inside, theirs)) << lines_of(*inside);
  } else {
    std::fprintf(stderr, "no user namespace can be made here\n");
  }

  ASSERT_EQ(std::system(("chown -R 47123:47123 '" + world.base + "'").c_str()), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 47124, 47124), 0);
  ASSERT_EQ(::chmod((world.base + "/closed").c_str(), 0), 0);
  const auto as_plain_user = [] {
    return ::setgroups(0, nullptr) == 0 && ::setgid(47123) == 0 && ::setuid(47123) == 0;
  };
  const std::string added = world.base + "/added/.halyard/sessions";
  fs::create_directories(added);
  ASSERT_EQ(std::system(("chown -R 47123:47123 '" + world.base + "/added'").c_str()), 0);
  const std::optional<std::vector<std::string>> read = in_child(as_plain_user, [&] {
    std::string text = lines_of(world.read());
    platform::record_state_place(added);
    return text;
  });
  ASSERT_TRUE(read);
  EXPECT_TRUE(has(*read, closed)) << lines_of(*read);
  EXPECT_FALSE(has(*read, theirs)) << lines_of(*read);
  // The writer kept every line: the places gone, another uid's, and the one it could not check.
  EXPECT_EQ(read_text(world.record), stale + closed + "\n" + theirs + "\n" + "+" + added + ";\n");
}

// How many threads this process has now.
size_t threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Many projects in a record, each a store and a registry that no HEAD makes one yet, their folders'
// times settled so that a kept reader trusts them: the refused lines are many enough to be looked
// at by the reader's helper threads.
struct ManyProjects {
  RecordWorld world;
  std::vector<std::string> stores;
  std::vector<std::string> registries;
  // A store whose path holds a '%', which a line writes escaped.
  std::string odd;

  explicit ManyProjects(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string project = world.base + "/p" + std::to_string(i);
      stores.push_back(world.store("p" + std::to_string(i)));
      registries.push_back(project + "/.git/halyard");
      fs::create_directories(registries.back());
    }
    odd = world.store("per%cent");
    fs::create_directories(world.base + "/state/halyard");
    // Older than a look by more than the file system's step (two seconds where times are whole).
    const auto settled = [&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const auto ns = [](const struct timespec& t) {
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
      };
      return std::all_of(registries.begin(), registries.end(), [&](const std::string& registry) {
        struct stat status {};
        if (::stat(fs::path(registry).parent_path().c_str(), &status) != 0) return false;
        const long long step = status.st_mtim.tv_nsec == 0 || status.st_ctim.tv_nsec == 0
                                   ? 2'100'000'000LL
                                   : 100'000'000LL;
        return ns(status.st_mtim) < ns(now) - step && ns(status.st_ctim) < ns(now) - step;
      });
    };
    EXPECT_TRUE(testing_support::within(std::chrono::minutes(1), settled))
        << "the folders' times did not settle";
  }

  // The record's text naming the first `count` projects' places, the odd store escaped.
  std::string text(size_t count) const {
    std::string text = "+" + world.base + "/per%25cent/.halyard/sessions;\n";
    for (size_t i = 0; i < count; ++i)
      text += stores[i] + "\n+" + registries[i] + ";\n";
    return text;
  }

  void rewrite(const std::string& text) const {
    write_text(world.record + ".new", text);
    fs::rename(world.record + ".new", world.record);
  }
};

// A kept reader with many refused lines reads every rewrite of the record as a new reader does:
// grown from none, shrunk, with every line twice, grown in place; a registry given its HEAD while
// the record stands, or is written again with the lines it had, is found on the read after its
// lines next change,
// and the helper threads that look at the refused lines are made once and gone with the reader.
TEST(StateRecord, AKeptReaderWithManyRefusedLinesReadsEachRewriteAsANewOne) {
  const size_t threads_before = threads_now();
  {
    ManyProjects many(600);
    const size_t all = many.stores.size();
    std::optional<platform::RecordedPlaces> recorded(std::in_place);
    many.rewrite(many.text(all));
    EXPECT_EQ(sorted(*recorded->read_shared({})), sorted(many.world.read()));
    EXPECT_TRUE(has(many.world.read(), many.odd));
    // The read after a change looks at the refused lines again, with the helpers it makes.
    many.rewrite(many.text(all) + many.world.base + "/none/.halyard/sessions\n");
    EXPECT_EQ(sorted(*recorded->read_shared({})), sorted(many.world.read()));
    const size_t threads_kept = threads_now();
    EXPECT_GT(threads_kept, threads_before);
    // The helpers take none of the signals meant for the process.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == std::to_string(::gettid())) continue;
      std::ifstream status(task.path() / "status");
      std::string blocked;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) blocked = line.substr(7);
      }
      const unsigned long long mask = std::stoull(blocked, nullptr, 16);
      for (const int signal : {SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGPIPE})
        EXPECT_NE(mask & (1ULL << (signal - 1)), 0u) << task.path() << " takes signal " << signal;
    }
    // What is done to the record and its places before a read, and whether the read is to find
    // what a new reader finds (else what the read before found, the record unchanged).
    struct Step {
      const char* name;
      std::function<void()> change;
      bool as_new = true;
    };
    const std::string& registry = many.registries[all - 1];
    const Step steps[] = {
        {"rewritten alike", [&] { many.rewrite(many.text(all)); }},
        {"rewritten empty", [&] { many.rewrite(""); }},
        {"grown from empty", [&] { many.rewrite(many.text(all)); }},
        {"shrunk to half", [&] { many.rewrite(many.text(all / 2)); }},
        {"grown back", [&] { many.rewrite(many.text(all)); }},
        {"a registry given its HEAD, the record as it was",
         [&] { write_text(fs::path(registry).parent_path() / "HEAD", "ref: refs/heads/main\n"); },
         false},
        {"rewritten alike after it", [&] { many.rewrite(many.text(all)); }, false},
        {"its lines changed after it",
         [&] { many.rewrite(many.text(all) + many.world.base + "/none/.halyard/sessions\n"); }},
        {"every line twice", [&] { many.rewrite(many.text(all) + many.text(all)); }},
        {"grown in place by a line",
         [&] {
           std::ofstream(many.world.record, std::ios::app) << many.world.store("late") << "\n";
         }},
        {"rewritten empty again", [&] { many.rewrite(""); }},
        {"grown from empty again", [&] { many.rewrite(many.text(all)); }},
    };
    std::vector<std::string> before = *recorded->read_shared({});
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      const std::vector<std::string> now = *recorded->read_shared({});
      EXPECT_EQ(sorted(now), sorted(step.as_new ? many.world.read() : before));
      EXPECT_EQ(threads_now(), threads_kept) << "helper threads made anew";
      before = now;
    }
    EXPECT_TRUE(has(before, many.stores[0]));
    EXPECT_TRUE(has(before, registry));
    // A process forked since reads with threads of its own, and ends with the reader.
    many.rewrite(many.text(all / 2));
    const std::optional<std::vector<std::string>> forked =
        in_child([] { return true; },
                 [&] {
                   std::string text = lines_of(*recorded->read_shared({}));
                   many.rewrite(many.text(all));
                   text += lines_of(*recorded->read_shared({}));
                   recorded.reset();
                   return text;
                 });
    ASSERT_TRUE(forked);
    std::vector<std::string> expected = many.world.read();
    many.rewrite(many.text(all / 2));
    const std::vector<std::string> half = many.world.read();
    expected.insert(expected.begin(), half.begin(), half.end());
    EXPECT_EQ(sorted(*forked), sorted(expected));
    recorded.reset();
  }
  EXPECT_TRUE(testing_support::within(std::chrono::minutes(1),
                                      [&] { return threads_now() == threads_before; }))
      << threads_now() << " threads, " << threads_before << " before";
}

// A long history leaves many lines whose places are gone, looked for at every read on the helper
// threads: a store made again at any of them (the first, one between, the last) is found at the
// next read, the record unchanged, and the others stay missing.
TEST(StateRecord, AKeptReaderWithManyMissingLinesFindsAStoreMadeAtAnyOfThem) {
  RecordWorld world;
  std::vector<std::string> gone;
  std::string text;
  for (int i = 0; i < 600; ++i) {
    gone.push_back(world.base + "/gone" + std::to_string(i) + "/.halyard/sessions");
    text += gone.back() + "\n";
  }
  const std::string first = world.store("kept");
  fs::create_directories(world.base + "/state/halyard");
  write_text(world.record, first + "\n" + text);
  platform::RecordedPlaces recorded;
  EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{first});
  std::vector<std::string> made{first};
  for (const size_t at : {size_t{0}, size_t{299}, size_t{599}}) {
    SCOPED_TRACE(at);
    world.store("gone" + std::to_string(at));
    made.push_back(gone[at]);
    EXPECT_EQ(sorted(*recorded.read_shared({})), sorted(made));
    EXPECT_EQ(sorted(*recorded.read_shared({})), sorted(world.read()));
  }
}

// A read ahead of a call takes what the record's lines became (a line added names its store);
// where they are as they were, it leaves the places that were missing for the call's own read,
// which finds one made meanwhile.
TEST(StateRecord, AReadAheadLeavesTheMissingPlacesToTheNextRead) {
  RecordWorld world;
  const std::string first = world.store("first");
  const std::string gone = world.base + "/later/.halyard/sessions";
  fs::create_directories(world.base + "/state/halyard");
  write_text(world.record, first + "\n" + gone + "\n");
  platform::RecordedPlaces recorded;
  EXPECT_EQ(*recorded.read_shared({}), std::vector<std::string>{first});
  const std::string added = world.store("added");
  write_text(world.record, first + "\n" + gone + "\n" + added + "\n");
  EXPECT_EQ(sorted(*recorded.read_ahead({})), sorted({first, added}));
  world.store("later");
  EXPECT_EQ(sorted(*recorded.read_ahead({})), sorted({first, added}));
  EXPECT_EQ(sorted(*recorded.read_shared({})), sorted({first, added, gone}));
  EXPECT_EQ(sorted(*recorded.read_shared({})), sorted(world.read()));
}

}  // namespace
