// Test support: the processes of the machine as /proc shows them, to tell whether what a run
// started is still alive, has been reaped, or wears a marker in its environment. Pids are the
// test's own (those of /proc), also for processes that live in a pid namespace of their own: a
// shell there learns its pid as the test sees it with `shell_pid_to`. Test-only code.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "testing/process_run.h"

namespace testing_support {

struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  char state = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The whole of a small /proc file read with plain calls: a process that ends between the listing
// and the read fails it, which a stream would raise.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The process `pid`; false when it is gone.
inline bool process_entry(int pid, ProcessEntry& entry) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &entry.state, &entry.parent) != 2)
    return false;
  entry.pid = pid;
  return true;
}

// Every process of the machine.
inline std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
    ProcessEntry entry;
    if (process_entry(std::atoi(item->d_name), entry)) out.push_back(entry);
  }
  ::closedir(dir);
  return out;
}

// Whether `pid` is a process that has not ended (a zombie has).
inline bool process_alive(int pid) {
  ProcessEntry entry;
  return process_entry(pid, entry) && !entry.ended();
}

// Every process below `root`, its children first: ended ones too, while nobody has reaped them.
inline std::vector<ProcessEntry> processes_below(int root) {
  std::unordered_map<int, std::vector<ProcessEntry>> children;
  for (const ProcessEntry& entry : all_processes())
    children[entry.parent].push_back(entry);
  std::vector<ProcessEntry> below;
  std::vector<int> parents{root};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (const ProcessEntry& child : children[parent]) {
      below.push_back(child);
      parents.push_back(child.pid);
    }
  }
  return below;
}

// Zombies anywhere below `root`: ended processes nobody has reaped yet.
inline int zombies_below(int root) {
  int zombies = 0;
  for (const ProcessEntry& entry : processes_below(root))
    if (entry.ended()) ++zombies;
  return zombies;
}

// Live processes whose environment holds the entry `marker` ("NAME=VALUE"), whatever became of
// their parents and sessions.
inline std::vector<int> live_marked(const std::string& marker) {
  const std::string entry_text = std::string(1, '\0') + marker + '\0';
  std::vector<int> out;
  for (const ProcessEntry& entry : all_processes()) {
    if (entry.ended()) continue;
    const std::string environment =
        '\0' + read_proc_file("/proc/" + std::to_string(entry.pid) + "/environ");
    if (environment.find(entry_text) != std::string::npos) out.push_back(entry.pid);
  }
  return out;
}

// Shell words that append the shell's own pid, as the test sees it, to `file` (in double quotes,
// so a variable in it expands): $$ is the pid in the shell's own namespace, while
// /proc/self/status names it in every namespace from the test's down.
inline std::string shell_pid_to(const std::string& file) {
  return "{ while read -r key value rest; do if [ \"$key\" = NSpid: ]; then echo \"$value\"; "
         "fi; done < /proc/self/status; } >> \"" +
         file + "\"";
}

// The same for Python: the expression of the running interpreter's pid as the test sees it.
constexpr const char* python_pid =
    "int([l for l in open('/proc/self/status') if l.startswith('NSpid:')][0].split()[1])";

}  // namespace testing_support
