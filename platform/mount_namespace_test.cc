#include "platform/mount_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/cases_in_child.h"
#include "testing/loop.h"

namespace mount_namespace_test {

namespace {

namespace fs = std::filesystem;

bool empty_folder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error) && fs::is_empty(path, error) && !error;
}

bool empty_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) == 0 && !error;
}

dev_t device_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

}  // namespace

// A cover copied over a second store by the first cover's descriptor is that cover, on a file
// system of its own, even where the first store's project was moved away and another store made
// at its path before the copy; a file cover the same. In a namespace of the test's child alone.
TEST(MountNamespaceTest, ACoverCopiedByItsDescriptorIsTheCoverWhereverItsPathLeadsNow) {
  testing_support::TempDir dir;
  for (const char* project : {"first", "second"}) {
    fs::create_directories(dir / project + "/.halyard/sessions/s");
    std::ofstream(dir / project + "/.halyard/sessions/s/log") << "secret\n";
    std::ofstream(dir / project + "/.halyard/general-child.lock") << "lease\n";
  }
  const std::string first = dir / "first/.halyard";
  const std::string second = dir / "second/.halyard";
  const dev_t disk = device_of(dir.path);
  int folder_cover = -1;
  int file_cover = -1;
  struct Case {
    const char* name;
    std::function<bool()> holds;
  };
  const std::vector<Case> cases = {
      {"the second store shows an empty folder",
       [&] { return empty_folder(second + "/sessions"); }},
      {"the second lease shows an empty file",
       [&] { return empty_file(second + "/general-child.lock"); }},
      {"the folder cover lies on the first cover's file system, not the disk's",
       [&] {
         struct stat status {};
         return ::fstat(folder_cover, &status) == 0 && status.st_dev != disk &&
                device_of(second + "/sessions") == status.st_dev;
       }},
      {"the file cover lies on the first file cover's file system, not the disk's",
       [&] {
         struct stat status {};
         return ::fstat(file_cover, &status) == 0 && status.st_dev != disk &&
                device_of(second + "/general-child.lock") == status.st_dev;
       }},
      {"the store made again at the first path is not covered",
       [&] { return fs::exists(first + "/sessions/s/log") && device_of(first) == disk; }},
  };
  testing_support::expect_cases_in_child(
      [&] {
        if (platform::enter_private_mount_namespace() != 0 ||
            platform::mount_empty_over((first + "/sessions").c_str(), false, &folder_cover) != 0 ||
            platform::mount_empty_over((first + "/general-child.lock").c_str(), true,
                                       &file_cover) != 0)
          return false;
        // The project moved away with its covers, and a new one made where it was.
        std::error_code error;
        fs::rename(dir / "first", dir / "first-old", error);
        fs::create_directories(first + "/sessions/s", error);
        std::ofstream(first + "/sessions/s/log") << "new secret\n";
        std::ofstream(first + "/general-child.lock") << "new lease\n";
        return !error &&
               platform::mount_copy_over(folder_cover, (second + "/sessions").c_str()) == 0 &&
               platform::mount_copy_over(file_cover, (second + "/general-child.lock").c_str()) == 0;
      },
      cases.size(), [&](size_t i) { return cases[i].holds(); },
      [&](size_t i) { return std::string(cases[i].name); },
      "cannot cover the first store, move its project or copy its covers");
}

// Copies of a namespace made ahead for the processes that will enter them: each is a namespace of
// its own holding the covers of the one it was copied from, and what a process that entered one
// mounts there reaches neither that one nor another copy. In a namespace of the test's child alone.
TEST(MountNamespaceTest, ACopyMadeAheadHoldsTheCoversAndKeepsItsOwnMounts) {
  testing_support::TempDir dir;
  for (const char* folder : {"store/s", "own"})
    fs::create_directories(dir / folder);
  std::ofstream(dir / "store/s/log") << "secret\n";
  std::ofstream(dir / "own/file") << "mine\n";
  const std::string store = dir / "store";
  const std::string own = dir / "own";
  int kept = -1;
  int first = -1;
  int second = -1;
  const auto id_of = [](int fd) {
    uint64_t id = 0;
    return platform::mount_namespace_id(fd, id) == 0 ? id : 0;
  };
  // Enters `fd` and answers whether `own` holds its file there.
  const auto own_shown_in = [&](int fd) {
    return platform::enter_mount_namespace_copy(fd) == 0 && fs::exists(own + "/file");
  };
  struct Case {
    const char* name;
    std::function<bool()> holds;
  };
  const std::vector<Case> cases = {
      {"each copy is a namespace of its own",
       [&] {
         const uint64_t ids[] = {id_of(kept), id_of(first), id_of(second)};
         return ids[0] != 0 && ids[1] != 0 && ids[2] != 0 && ids[0] != ids[1] && ids[0] != ids[2] &&
                ids[1] != ids[2];
       }},
      {"the first copy holds the cover",
       [&] {
         return platform::enter_mount_namespace_copy(first) == 0 && empty_folder(store) &&
                platform::mount_empty_over(own.c_str(), false) == 0 && empty_folder(own);
       }},
      {"the first copy's own mount is not in the kept namespace",
       [&] { return own_shown_in(kept); }},
      {"nor in the second copy, which holds the cover",
       [&] { return own_shown_in(second) && empty_folder(store); }},
      {"a descriptor of something else makes no copy",
       [&] {
         const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const bool refused = platform::copy_of_mount_namespace(folder) == -1 && errno == EINVAL;
         ::close(folder);
         return refused;
       }},
  };
  testing_support::expect_cases_in_child(
      [&] {
        if (platform::enter_private_mount_namespace() != 0 ||
            platform::mount_empty_over(store.c_str(), false) != 0)
          return false;
        const int self = platform::open_process_descriptor(::getpid());
        kept = self < 0 ? -1 : platform::mount_namespace_of(self);
        first = kept < 0 ? -1 : platform::copy_of_mount_namespace(kept);
        second = kept < 0 ? -1 : platform::copy_of_mount_namespace(kept);
        return first >= 0 && second >= 0;
      },
      cases.size(), [&](size_t i) { return cases[i].holds(); },
      [&](size_t i) { return std::string(cases[i].name); },
      "cannot cover the store or copy the namespace");
}

}  // namespace mount_namespace_test
