#include "platform/mount_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace mount_namespace_test
