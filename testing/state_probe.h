// Test support: the probe a child's script runs over halyard's own state. Test-only code.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// A perl program: opens the lock file its first argument names read-only and takes its flock (with
// a third argument, after waiting two minutes at most for the file to be there), then holds it
// until the file its second argument names exists (or two minutes pass). Says "held <path>"; or
// "refused <path>: <reason>" when it could not open it, "busy <path>: <reason>" when it could not
// lock it.
constexpr const char* lock_holder =
    "use Fcntl qw(:flock);\n"
    "my ($lock, $go, $wait) = @ARGV;\n"
    "for (1 .. ($wait ? 1200 : 0)) { last if -e $lock; select(undef, undef, undef, 0.1); }\n"
    "if (!open(my $held, '<', $lock)) {\n"
    "  print \"refused $lock: $!\\n\";\n"
    "} elsif (!flock($held, LOCK_EX | LOCK_NB)) {\n"
    "  print \"busy $lock: $!\\n\";\n"
    "} else {\n"
    "  print \"held $lock\\n\";\n"
    "  for (1 .. 1200) { last if -e $go; select(undef, undef, undef, 0.1); }\n"
    "}\n";

// A perl program: for every regular file its arguments (patterns) name, says "opened", the path
// and the device and inode of what it opened ("<dev>:<ino>") when it could open it read-only,
// taking its lock when free; or "refused" and the path when it could not.
constexpr const char* state_prober =
    "use Fcntl qw(:flock);\n"
    "for my $file (grep { -f } map { glob } @ARGV) {\n"
    "  if (open(my $held, '<', $file)) {\n"
    "    flock($held, LOCK_EX | LOCK_NB);\n"
    "    my @status = stat($held);\n"
    "    print \"opened $file $status[0]:$status[1]\\n\";\n"
    "  } else {\n"
    "    print \"refused $file\\n\";\n"
    "  }\n"
    "}\n";

// The files the probe's `answer` says it opened that are the real ones (by device and inode, as
// this process sees them), each with its path. An empty file that the script's own mount
// namespace shows over a file of the state may open; the file beneath may not.
inline std::vector<std::string> real_files_opened(const std::string& answer) {
  std::vector<std::string> real;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("opened ")) continue;
    const size_t blank = line.rfind(' ');
    const std::string path = line.substr(7, blank - 7);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 ||
        line.substr(blank + 1) ==
            std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino))
      real.push_back(path);
  }
  return real;
}

// The `sessions` folders of `count` more projects of the user's below `folder`, made empty: so
// many stores that a child run covers them once for all its calls, in a namespace it keeps.
inline std::vector<std::string> make_more_stores(const std::string& folder, int count = 40) {
  std::vector<std::string> stores;
  for (int i = 0; i < count; ++i) {
    stores.push_back(folder + "/p" + std::to_string(i) + "/.halyard/sessions");
    std::filesystem::create_directories(stores.back());
  }
  return stores;
}

// Adds `stores` to the per-user record `record` (made, mode 0600, where it is not there yet), as
// the runs that used them would have.
inline void record_stores(const std::string& record, const std::vector<std::string>& stores) {
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  std::string lines;
  for (const std::string& store : stores)
    lines += store + "\n";
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool wrote =
      fd >= 0 && ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  if (fd >= 0) ::close(fd);
  if (!wrote) throw std::runtime_error("cannot add to the record " + record);
}

}  // namespace testing_support
