// Test support: rows of a worker's runs, each in a world of its own, as root or as the plain user
// (plain_user.h), in a child layout and on the kernel's Landlock or an older ABI. Test-only code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/worker_layouts.h"

namespace testing_support {

// Where one row's worker runs.
struct WorkerRowPlace {
  ChildLayout layout;
  bool as_plain_user;
  const char* landlock_abi;  // empty: the kernel's
};

// Starts `halyard run --dir <ws> <prompt>` against `server` in `place`, in the world `dir` (its
// "tmp" and "home" made and given as TMPDIR and HOME; handed whole to the plain user first when it
// runs as that user).
inline std::unique_ptr<StartedProgram> start_worker_row(const WorkerRowPlace& place,
                                                        const TempDir& dir, const std::string& ws,
                                                        const std::string& prompt,
                                                        const fake_chat::Server& server) {
  using namespace run_test_support;
  if (!place.as_plain_user)
    return start_worker_run(place.layout, false, place.landlock_abi, dir, ws, prompt, server);
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "home");
  if (!hand_to_plain_user(dir.path)) ADD_FAILURE() << "cannot hand the world to the plain user";
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir / "tmp";
  options.set_env["HOME"] = dir / "home";
  if (*place.landlock_abi != '\0')
    options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = place.landlock_abi;
  std::vector<std::string> words = halyard_in(place.layout, dir.path);
  std::string program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  args = concat(args, concat({"run", "--dir", ws, prompt}, model_args(server)));
  run_as_plain_user(program, args);
  return std::make_unique<StartedProgram>(program, args, options);
}

// Makes a Row of each case (those as the plain user only where that user can be run, else said
// on standard error), a few side by side; its constructor starts its run and `check()` waits for
// it and checks it.
template <typename Row, typename Case, std::size_t count>
void run_worker_rows(const Case (&cases)[count]) {
  side_by_side(count, [&](std::size_t i) {
    if (cases[i].place.as_plain_user) {
      if (const std::optional<std::string> why = plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row as a plain user: %s\n", why->c_str());
        return;
      }
    }
    Row row(cases[i]);
    row.check();
  });
}

}  // namespace testing_support
