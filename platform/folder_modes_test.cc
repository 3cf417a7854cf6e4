#include "platform/folder_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capabilities.h"
#include "platform/seccomp.h"
#include "platform/system_call_numbers.h"
#include "testing/cases_in_child.h"

namespace folder_modes_test {

namespace {

namespace fs = std::filesystem;

// The owner every change asks for: another user's, as a copy of a bind-mounted folder keeps it.
constexpr uid_t other = 47124;

// A folder of its own in /tmp holding `place`, the one folder the supervisor is told the program
// may write, and files beside it; removed with all in it.
struct World {
  std::string dir;
  std::string place;
  World() {
    char made[] = "/tmp/folder-modes-test-XXXXXX";
    if (::mkdtemp(made) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    dir = made;
    place = dir + "/place";
    fs::create_directories(place + "/sub");
    for (const std::string& file : {place + "/own", place + "/deep", dir + "/outside",
                                    dir + "/linked", dir + "/held", dir + "/unlinked"})
      std::ofstream(file) << "text\n";
    fs::create_symlink(dir + "/outside", place + "/to-outside");
    fs::create_symlink("own", place + "/to-own");
    fs::create_hard_link(dir + "/linked", place + "/hard");
    fs::create_hard_link(dir + "/unlinked", place + "/gone");
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The supervisor's view: the place and what lies below it, and /dev/null, which a lab's profile
  // lets be written.
  bool writable(std::string_view path) const {
    return path == "/dev/null" || path == place || path.starts_with(place + "/");
  }
};

// What a table looks at after each call: the owner or the permission bits of a path (its own,
// not a link's target), or -1 where it is not there.
using Look = long (*)(const std::string& path);

long owner_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_uid) : -1;
}

long mode_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_mode & 07777) : -1;
}

// A change and what it must come to: `error` (0 for done) and what `path` has after, as the
// table's look sees it.
struct Case {
  const char* name;
  std::function<long()> call;
  int error;
  std::string path;
  long after;
};

// Each case in turn in a child of the test under the filter that hands every mode and owner change
// to a supervisor told of `writable` (none: it is told of no place).
void expect_cases(const platform::WritablePath& writable, const std::vector<Case>& cases,
                  Look look) {
  const auto set_up = [&] {
    // The supervisor reads a caller holding no capability it lacks, as the sandbox's program.
    if (platform::keep_only_file_capabilities() != 0) return false;
    const int supervisor = platform::start_folder_mode_supervisor(writable);
    if (supervisor < 0) return false;
    const int listener = platform::seccomp_refuse_routes_around_landlock_but_folders(true);
    // The memory the supervisor shares with this process stays undumpable until this process
    // executes a program, as the sandbox's does; standing for that program, it is made readable.
    return listener >= 0 && platform::hand_to_folder_mode_supervisor(supervisor, listener) == 0 &&
           ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
  };
  const auto held = [&](size_t i) {
    errno = 0;
    const long result = cases[i].call();
    const int error = errno;
    const bool answered =
        cases[i].error == 0 ? result == 0 : result == -1 && error == cases[i].error;
    const long after = look(cases[i].path);
    if (answered && after == cases[i].after) return true;
    std::fprintf(stderr, "%s: answered %ld (%s), then %lo\n", cases[i].name, result,
                 std::strerror(error), after);
    return false;
  };
  testing_support::expect_cases_in_child(
      set_up, cases.size(), held, [&](size_t i) { return cases[i].name; },
      "the supervisor was not started here");
}

}  // namespace

// Owner changes of what lies in the place work by every call and form that makes one; those of
// anything else fail with EPERM and change nothing, however the call reaches it: by its path, a
// link, a hard link planted in the place, a descriptor opened for reading, the caller's entry in
// /proc, or a descriptor whose name in the place was removed, a file of the name the kernel then
// gives it made in its stead.
TEST(FolderModes, OwnerChangesAreMadeInTheWritablePlacesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root, so it cannot chown";
  const World world;
  const std::string& place = world.place;
  const std::string& dir = world.dir;
  const auto opened = [](const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  };
  const auto through_proc = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const std::vector<Case> cases = {
      {"chown of its file",
       [&] { return ::syscall(SYS_chown, (place + "/own").c_str(), other, other); }, 0,
       place + "/own", other},
      {"lchown of a folder",
       [&] { return ::syscall(SYS_lchown, (place + "/sub").c_str(), other, other); }, 0,
       place + "/sub", other},
      {"fchown of a descriptor opened for reading",
       [&] { return ::syscall(SYS_fchown, opened(place + "/deep"), other, other); }, 0,
       place + "/deep", other},
      {"fchownat from a folder of the place",
       [&] {
         const int folder = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         return ::syscall(SYS_fchownat, folder, "own", 0, 0, 0);
       },
       0, place + "/own", 0},
      {"lchown of a link in the place, whatever it points at",
       [&] { return ::syscall(SYS_lchown, (place + "/to-outside").c_str(), other, other); }, 0,
       place + "/to-outside", other},
      {"chown through a link that stays in the place",
       [&] { return ::syscall(SYS_chown, (place + "/to-own").c_str(), other, other); }, 0,
       place + "/own", other},
      {"fchownat of an O_PATH descriptor by AT_EMPTY_PATH",
       [&] {
         const int path_only = ::open((place + "/own").c_str(), O_PATH | O_CLOEXEC);
         return ::syscall(SYS_fchownat, path_only, "", 0, 0, AT_EMPTY_PATH);
       },
       0, place + "/own", 0},
      {"chown outside by its path",
       [&] { return ::syscall(SYS_chown, (dir + "/outside").c_str(), other, other); }, EPERM,
       dir + "/outside", 0},
      {"chown through a link in the place",
       [&] { return ::syscall(SYS_chown, (place + "/to-outside").c_str(), other, other); }, EPERM,
       dir + "/outside", 0},
      {"fchownat following a link in the place",
       [&] {
         return ::syscall(SYS_fchownat, AT_FDCWD, (place + "/to-outside").c_str(), other, other, 0);
       },
       EPERM, dir + "/outside", 0},
      {"chown of a hard link planted in the place",
       [&] { return ::syscall(SYS_chown, (place + "/hard").c_str(), other, other); }, EPERM,
       dir + "/linked", 0},
      {"fchown of a descriptor opened for reading outside",
       [&] { return ::syscall(SYS_fchown, opened(dir + "/outside"), other, other); }, EPERM,
       dir + "/outside", 0},
      {"chown of its /proc entry of a descriptor outside",
       [&] {
         return ::syscall(SYS_chown, through_proc(opened(dir + "/outside")).c_str(), other, other);
       },
       EPERM, dir + "/outside", 0},
      {"fchown after its name in the place was removed and remade",
       [&] {
         const int held = opened(place + "/gone");
         ::unlink((place + "/gone").c_str());
         std::ofstream(place + "/gone (deleted)") << "decoy\n";
         return ::syscall(SYS_fchown, held, other, other);
       },
       EPERM, dir + "/unlinked", 0},
      {"chown of a device the profile lets be written",
       [] { return ::syscall(SYS_chown, "/dev/null", -1, -1); }, EPERM, "/dev/null", 0},
      {"chown of a folder above the place",
       [&] { return ::syscall(SYS_chown, dir.c_str(), other, other); }, EPERM, dir, 0},
      {"fchownat with a flag it does not know",
       [&] {
         return ::syscall(SYS_fchownat, AT_FDCWD, (place + "/own").c_str(), other, other, 0x8000);
       },
       EINVAL, place + "/own", 0},
      {"chown of what is not there",
       [&] { return ::syscall(SYS_chown, (place + "/none").c_str(), other, other); }, ENOENT,
       place + "/none", -1},
  };
  expect_cases([&](std::string_view path) { return world.writable(path); }, cases, owner_of);
}

// Mode changes of what lies in the place work by every call and form that makes one; those of
// anything else (a private key of the user's beside the place, a folder above it, a device) fail
// with EPERM and change nothing, however the call reaches it: by its path, relative to a folder or
// to the working directory, a link, a hard link planted in the place, a descriptor opened for
// reading or one that merely names the file (O_PATH), the caller's entry in /proc, or a descriptor
// whose name in the place was removed, a file of the name the kernel then gives it made in its
// stead. Set-ID bits keep their rules: the set-group-ID bit on a folder alone.
TEST(FolderModes, ModeChangesAreMadeInTheWritablePlacesAlone) {
  const World world;
  const std::string& place = world.place;
  const std::string& dir = world.dir;
  for (const std::string& file : {place + "/own", place + "/deep", dir + "/outside"})
    ::chmod(file.c_str(), 0600);
  const auto opened = [](const std::string& path, int flags = O_RDONLY) {
    return ::open(path.c_str(), flags | O_CLOEXEC);
  };
  const auto through_proc = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const auto fchmodat2 = [](int dir_fd, const std::string& path, mode_t mode, int flags) {
    return ::syscall(platform::fchmodat2_nr, dir_fd, path.c_str(), mode, flags);
  };
  const std::string outside = dir + "/outside";
  const std::vector<Case> cases = {
      {"chmod of its file", [&] { return ::syscall(SYS_chmod, (place + "/own").c_str(), 0640); }, 0,
       place + "/own", 0640},
      {"fchmodat from a folder of the place",
       [&] {
         const int folder = opened(place, O_PATH | O_DIRECTORY);
         return ::syscall(SYS_fchmodat, folder, "deep", 0604);
       },
       0, place + "/deep", 0604},
      {"fchmodat of a path relative to the working folder",
       [&] {
         if (::chdir(place.c_str()) != 0) return -2L;
         const long result = ::syscall(SYS_fchmodat, AT_FDCWD, "own", 0644);
         return ::chdir("/") == 0 ? result : -2L;
       },
       0, place + "/own", 0644},
      {"fchmod of a descriptor opened for reading",
       [&] { return ::syscall(SYS_fchmod, opened(place + "/deep"), 0755); }, 0, place + "/deep",
       0755},
      {"fchmodat2 of an O_PATH descriptor by AT_EMPTY_PATH",
       [&] { return fchmodat2(opened(place + "/own", O_PATH), "", 0600, AT_EMPTY_PATH); }, 0,
       place + "/own", 0600},
      {"fchmodat2 not following a last link, of a file",
       [&] { return fchmodat2(AT_FDCWD, place + "/own", 0640, AT_SYMLINK_NOFOLLOW); }, 0,
       place + "/own", 0640},
      {"chmod through a link that stays in the place",
       [&] { return ::syscall(SYS_chmod, (place + "/to-own").c_str(), 0600); }, 0, place + "/own",
       0600},
      {"chmod of its /proc entry of a descriptor in the place",
       [&] { return ::syscall(SYS_chmod, through_proc(opened(place + "/own")).c_str(), 0644); }, 0,
       place + "/own", 0644},
      {"chmod of a folder, keeping the set-group-ID bit",
       [&] { return ::syscall(SYS_chmod, (place + "/sub").c_str(), 02750); }, 0, place + "/sub",
       02750},
      {"chmod of a file asking for the set-group-ID bit",
       [&] { return ::syscall(SYS_chmod, (place + "/own").c_str(), 02755); }, EPERM, place + "/own",
       0644},
      {"chmod of a file asking for the set-user-ID bit",
       [&] { return ::syscall(SYS_chmod, (place + "/own").c_str(), 04755); }, EPERM, place + "/own",
       0644},
      {"fchmodat2 not following a link, of the link",
       [&] { return fchmodat2(AT_FDCWD, place + "/to-own", 0600, AT_SYMLINK_NOFOLLOW); },
       EOPNOTSUPP, place + "/own", 0644},
      {"chmod outside by its path", [&] { return ::syscall(SYS_chmod, outside.c_str(), 0644); },
       EPERM, outside, 0600},
      {"fchmodat outside from a folder above the place",
       [&] { return ::syscall(SYS_fchmodat, opened(dir, O_PATH), "outside", 0644); }, EPERM,
       outside, 0600},
      {"chmod through a link in the place",
       [&] { return ::syscall(SYS_chmod, (place + "/to-outside").c_str(), 0644); }, EPERM, outside,
       0600},
      {"chmod of a hard link planted in the place",
       [&] { return ::syscall(SYS_chmod, (place + "/hard").c_str(), 0666); }, EPERM,
       dir + "/linked", 0644},
      {"fchmod of a descriptor opened for reading outside",
       [&] { return ::syscall(SYS_fchmod, opened(outside), 0644); }, EPERM, outside, 0600},
      {"fchmod of an O_PATH descriptor outside",
       [&] { return ::syscall(SYS_fchmod, opened(outside, O_PATH), 0644); }, EPERM, outside, 0600},
      {"fchmodat2 of an O_PATH descriptor outside by AT_EMPTY_PATH",
       [&] { return fchmodat2(opened(outside, O_PATH), "", 0644, AT_EMPTY_PATH); }, EPERM, outside,
       0600},
      {"chmod of its /proc entry of a descriptor outside",
       [&] { return ::syscall(SYS_chmod, through_proc(opened(outside, O_PATH)).c_str(), 0644); },
       EPERM, outside, 0600},
      {"fchmod after its name in the place was removed and remade",
       [&] {
         const int held = opened(place + "/gone");
         ::unlink((place + "/gone").c_str());
         std::ofstream(place + "/gone (deleted)") << "decoy\n";
         return ::syscall(SYS_fchmod, held, 0666);
       },
       EPERM, dir + "/unlinked", 0644},
      {"chmod of a device the profile lets be written",
       [] { return ::syscall(SYS_chmod, "/dev/null", 0600); }, EPERM, "/dev/null", 0666},
      {"chmod of the folder above the place",
       [&] { return ::syscall(SYS_chmod, dir.c_str(), 0777); }, EPERM, dir, 0700},
      {"fchmodat2 with a flag it does not know",
       [&] { return fchmodat2(AT_FDCWD, place + "/own", 0600, 0x8000); }, EINVAL, place + "/own",
       0644},
      {"chmod of what is not there",
       [&] { return ::syscall(SYS_chmod, (place + "/none").c_str(), 0644); }, ENOENT,
       place + "/none", -1},
  };
  expect_cases([&](std::string_view path) { return world.writable(path); }, cases, mode_of);
}

long mtime_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_mtime) : -1;
}

// Changes of times in the place work by every call and form of times that makes one (utime's
// seconds, utimes' and futimesat's timevals, utimensat's timespecs; a link's own times); those of
// anything else fail with EPERM and change nothing, by a path, a link, a hard link planted in the
// place, a descriptor of either kind or the caller's entry in /proc. What the kernel refuses
// before any look keeps its answer.
TEST(FolderModes, TimeChangesAreMadeInTheWritablePlacesAlone) {
  const World world;
  const std::string& place = world.place;
  const std::string& dir = world.dir;
  const std::string outside = dir + "/outside";
  const timespec untouched[2] = {{700, 0}, {700, 0}};
  for (const std::string& file : {place + "/own", place + "/deep", outside, dir + "/linked"})
    ::utimensat(AT_FDCWD, file.c_str(), untouched, 0);
  const auto opened = [](const std::string& path, int flags = O_RDONLY) {
    return ::open(path.c_str(), flags | O_CLOEXEC);
  };
  const auto through_proc = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const auto utimensat = [](int dir_fd, const char* path, long seconds, int flags) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::syscall(SYS_utimensat, dir_fd, path, times, flags);
  };
  const auto utimes = [](const std::string& path, long seconds, long micros) {
    const timeval times[2] = {{seconds, micros}, {seconds, micros}};
    return ::syscall(SYS_utimes, path.c_str(), times);
  };
  const std::vector<Case> cases = {
      {"utimensat of its file",
       [&] { return utimensat(AT_FDCWD, (place + "/own").c_str(), 1000, 0); }, 0, place + "/own",
       1000},
      {"utime of its file",
       [&] {
         const long seconds[2] = {1100, 1200};
         return ::syscall(SYS_utime, (place + "/own").c_str(), seconds);
       },
       0, place + "/own", 1200},
      {"utimes of its file", [&] { return utimes(place + "/own", 1300, 999'999); }, 0,
       place + "/own", 1300},
      {"futimesat from a folder of the place",
       [&] {
         const timeval times[2] = {{1400, 0}, {1400, 0}};
         return ::syscall(SYS_futimesat, opened(place, O_PATH), "deep", times);
       },
       0, place + "/deep", 1400},
      {"utimensat of a descriptor opened for reading",
       [&] { return utimensat(opened(place + "/deep"), nullptr, 1500, 0); }, 0, place + "/deep",
       1500},
      {"utimensat not following a last link, of the link",
       [&] {
         return utimensat(AT_FDCWD, (place + "/to-outside").c_str(), 1600, AT_SYMLINK_NOFOLLOW);
       },
       0, place + "/to-outside", 1600},
      {"utimensat of an O_PATH descriptor in the place by AT_EMPTY_PATH",
       [&] { return utimensat(opened(place + "/own", O_PATH), "", 1700, AT_EMPTY_PATH); }, 0,
       place + "/own", 1700},
      {"utimes with a microsecond past the second",
       [&] { return utimes(place + "/own", 1800, 1'000'000); }, EINVAL, place + "/own", 1700},
      {"utimensat outside by its path",
       [&] { return utimensat(AT_FDCWD, outside.c_str(), 2000, 0); }, EPERM, outside, 700},
      {"utime outside, asking for now", [&] { return ::syscall(SYS_utime, outside.c_str(), 0); },
       EPERM, outside, 700},
      {"utimensat through a link in the place",
       [&] { return utimensat(AT_FDCWD, (place + "/to-outside").c_str(), 2000, 0); }, EPERM,
       outside, 700},
      {"utimes of a hard link planted in the place",
       [&] { return utimes(place + "/hard", 2000, 0); }, EPERM, dir + "/linked", 700},
      {"utimensat of a descriptor opened for reading outside",
       [&] { return utimensat(opened(outside), nullptr, 2000, 0); }, EPERM, outside, 700},
      {"utimensat of an O_PATH descriptor outside by AT_EMPTY_PATH",
       [&] { return utimensat(opened(outside, O_PATH), "", 2000, AT_EMPTY_PATH); }, EPERM, outside,
       700},
      {"utimes of its /proc entry of a descriptor outside",
       [&] { return utimes(through_proc(opened(outside, O_PATH)), 2000, 0); }, EPERM, outside, 700},
      {"utimensat of a device the profile lets be written",
       [&] { return utimensat(AT_FDCWD, "/dev/null", 2000, 0); }, EPERM, "/dev/null",
       mtime_of("/dev/null")},
      {"utimensat with a flag it does not know",
       [&] { return utimensat(AT_FDCWD, (place + "/own").c_str(), 2000, 0x8000); }, EINVAL,
       place + "/own", 1700},
      {"utimensat of a descriptor not following a link",
       [&] { return utimensat(opened(place + "/own"), nullptr, 2000, AT_SYMLINK_NOFOLLOW); },
       EINVAL, place + "/own", 1700},
      {"utimensat of times it cannot read",
       [&] { return ::syscall(SYS_utimensat, AT_FDCWD, (place + "/own").c_str(), 8, 0); }, EFAULT,
       place + "/own", 1700},
  };
  expect_cases([&](std::string_view path) { return world.writable(path); }, cases, mtime_of);
}

// A supervisor told of no place refuses every owner change handed to it.
TEST(FolderModes, OwnerChangesAreRefusedWhereNoPlaceIsKnown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root, so it cannot chown";
  const World world;
  const std::string own = world.place + "/own";
  expect_cases({},
               {{"chown of its file",
                 [&] { return ::syscall(SYS_chown, own.c_str(), other, other); }, EPERM, own, 0}},
               owner_of);
}

}  // namespace folder_modes_test
