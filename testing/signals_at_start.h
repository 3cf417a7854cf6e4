// Test support: starts a child whose cancellation signals begin the way a parent chose, as under
// nohup or a background start from a non-interactive shell. Test-only code.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace testing_support {

// Spawn attributes under which SIGINT, SIGTERM and SIGHUP start at their default action whatever
// the test runner ignores, except those in `ignored`, which start ignored. An ignored signal is
// inherited through exec, so those stay ignored in this process while the object lives: spawn
// with attributes() before it ends.
class SignalsAtStart {
 public:
  explicit SignalsAtStart(const std::vector<int>& ignored) {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
      if (std::find(ignored.begin(), ignored.end(), number) == ignored.end())
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    for (int number : ignored) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      struct sigaction before {};
      ::sigaction(number, &ignore, &before);
      saved_.emplace_back(number, before);
    }
  }
  ~SignalsAtStart() {
    for (const auto& [number, before] : saved_)
      ::sigaction(number, &before, nullptr);
    posix_spawnattr_destroy(&attributes_);
  }
  SignalsAtStart(const SignalsAtStart&) = delete;
  SignalsAtStart& operator=(const SignalsAtStart&) = delete;

  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

}  // namespace testing_support
