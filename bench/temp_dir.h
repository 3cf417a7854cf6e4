// Temporary directories of the benchmarks, removed however the benchmark program ends.
//
//   std::string dir = bench_support::temp_dir("halyard_run_bench");
//       // a new directory <root>/halyard_run_bench.XXXXXX
//
// Every directory lives in one root per benchmark process, <$TMPDIR or /tmp>/halyard_bench.XXXXXX,
// which also becomes the TMPDIR of the process and so of the programs it starts (the program under
// measurement, the fakes). A small remover process started with the root waits for the benchmark
// process to end and then removes the root: a normal exit, an interruption (SIGINT, SIGTERM) and
// even SIGKILL leave nothing behind, which clean-up code inside the process cannot promise. The
// remover learns of the end through a pipe whose only writer is the benchmark process (the end is
// closed on exec, so the programs it starts do not hold it open), and it runs in a session of its
// own with the interrupting signals ignored, so the Ctrl-C that stops the benchmark leaves it be.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

namespace bench_support {

namespace detail {

[[noreturn]] inline void fail(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

// Starts the process that removes `root` once this process has ended.
inline void start_remover(const std::string& root) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // `cat` returns when the benchmark's end of the pipe closes, which only its end does.
  const char* script = "trap '' INT TERM HUP; cat >/dev/null; rm -rf -- \"$1\"";
  std::string root_text = root;
  char* argv[] = {const_cast<char*>("/bin/sh"),
                  const_cast<char*>("-c"),
                  const_cast<char*>(script),
                  const_cast<char*>("halyard-bench-remover"),
                  root_text.data(),
                  nullptr};
  pid_t remover = 0;
  const int spawned = posix_spawn(&remover, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (spawned != 0) fail("posix_spawn of the temporary directory remover");
  // ends[1] stays open for the life of the process: its closing is the signal.
}

}  // namespace detail

// The root of this process's temporary directories, made (with its remover) on first use.
inline const std::string& temp_root() {
  static const std::string root = [] {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halyard_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) detail::fail("mkdtemp " + pattern);
    detail::start_remover(pattern);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
  }();
  return root;
}

// A new directory `<root>/<name>.XXXXXX`.
inline std::string temp_dir(std::string_view name) {
  std::string pattern = temp_root() + "/" + std::string(name) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) detail::fail("mkdtemp " + pattern);
  return pattern;
}

}  // namespace bench_support
