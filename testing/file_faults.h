// Test support: faults of the file system met for real. A small file system of its own (tmpfs
// with a size, or ramfs, which cannot reserve space) mounted on a directory for one test, for a
// full disk or a file system without fallocate (mounting needs root; tests skip without it), and
// a lowered file-size limit, for a write that fails part-way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

class ScratchMount {
 public:
  // Mounts `type` ("tmpfs", "ramfs") with `options` ("size=64k") on the new directory `path`.
  ScratchMount(std::string path, const char* type, const std::string& options)
      : path_(std::move(path)) {
    if (::geteuid() != 0) {
      problem_ = "mounting a scratch file system needs root";
      return;
    }
    if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) {
      problem_ = std::string("mkdir: ") + std::strerror(errno);
      return;
    }
    if (::mount(type, path_.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      problem_ = std::string("mount ") + type + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  ~ScratchMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  // Why the mount is missing, for GTEST_SKIP.
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string problem_;
};

// Fills the file system holding `directory` with one file until it has no room left.
inline void fill_file_system(const std::string& directory) {
  const std::string path = directory + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial page too.
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
}

// The soft file-size limit of the process, lowered for one scope with SIGXFSZ ignored, so a write
// past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

// 20,000 numbered lines ("<label> line <n>"), as large a file as an agent edits.
inline std::string numbered_lines(const std::string& label) {
  std::string text;
  for (int i = 1; i <= 20'000; ++i)
    text += label + " line " + std::to_string(i) + "\n";
  return text;
}

}  // namespace testing_support
