// halyard-sandbox: runs a program confined by a sandbox profile.
//
//   halyard-sandbox -f PROFILE-FILE PROGRAM [ARGUMENT...]
//   halyard-sandbox -p PROFILE-TEXT PROGRAM [ARGUMENT...]
//   halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM [ARGUMENT...]
//
// The profile is read in the grammar the agent writes, translated into Landlock grants over the
// file system as it is now, and enforced on this process before it becomes PROGRAM; every child
// PROGRAM starts inherits the confinement. Only writes are confined. The model providers' keys
// (script_env::is_provider_key) are removed from the environment PROGRAM gets. A profile outside
// the grammar, a kernel without Landlock (ABI 3 or later) or a failed set-up exits 71 with one line
// on standard error and runs nothing.
//
// With --spawn-guard it is the spawn guard of a script's policy instead (agent_tool/bdlx/
// spawn_guard.h): it refuses git, rg or diff options that run other programs or write files,
// and otherwise runs the real program with the guard's own settings.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/bdlx/spawn_guard.h"
#include "agent_tool/internal/sandbox/landlock_grants.h"
#include "agent_tool/internal/sandbox/profile_rules.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "halyard_sandbox/contain.h"
#include "platform/landlock.h"
#include "x/path.h"

namespace {

namespace sandbox = agent_tool::internal::sandbox;

constexpr int exit_setup_failed = 71;

[[noreturn]] void give_up(const std::string& message) {
  fprintf(stderr, "halyard-sandbox: %s\n", message.c_str());
  exit(exit_setup_failed);
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return text;
}

// The toolchain's target directory of a call lives beside its profile file, in a directory the
// profile file's own deny rule keeps from being granted: it is made before the rules apply.
void make_build_dir_beside(const char* profile_file) {
  const std::string canonical = sandbox::canonical_path(profile_file);
  const std::string build =
      x::path::posix::Path::join(x::path::posix::Path::dirname(canonical), "_build");
  ::mkdir(build.c_str(), 0755);
}

// Grants what the profile allows as the walk finds it, then confines this process.
void enforce(const sandbox::WriteRules& rules) {
  const int ruleset = platform::landlock_create_ruleset(platform::landlock_write_rights);
  if (ruleset < 0) give_up(std::string("cannot create a Landlock ruleset: ") + strerror(errno));
  // A grant that cannot be added (the entry gone or changed since the listing) leaves that
  // entry unwritable: refusing more than the profile asks is safe, so the launch goes on.
  sandbox::walk_grants(
      rules, true, [&](int dir_fd, std::string_view name, const std::string&, bool directory) {
        const std::string entry(name);
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(),
                                      directory ? platform::landlock_write_rights : 0,
                                      platform::landlock_file_write_rights);
      });
  if (platform::landlock_restrict_self(ruleset) != 0)
    give_up(std::string("cannot enforce the Landlock ruleset: ") + strerror(errno));
  ::close(ruleset);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--contain") == 0)
    return halyard_sandbox::contain_main(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "--spawn-guard") == 0)
    return agent_tool::bdlx::run_spawn_guard(argc, argv);
  if (argc < 4 || (strcmp(argv[1], "-f") != 0 && strcmp(argv[1], "-p") != 0))
    give_up("usage: halyard-sandbox (-f PROFILE-FILE | -p PROFILE-TEXT) PROGRAM [ARGUMENT...]");
  const bool from_file = strcmp(argv[1], "-f") == 0;
  std::string text;
  if (from_file) {
    std::optional<std::string> read = read_file(argv[2]);
    if (!read) give_up(std::string("cannot read ") + argv[2] + ": " + strerror(errno));
    text = std::move(*read);
  } else {
    text = argv[2];
  }
  std::vector<sandbox::ProfileRule> rules;
  try {
    rules = sandbox::parse_profile(text);
  } catch (const sandbox::ProfileSyntaxError& error) {
    give_up(error.what());
  }
  const int abi = platform::landlock_abi_version();
  if (abi < 3)
    give_up(abi == 0 ? "Landlock is not available on this system"
                     : "Landlock ABI " + std::to_string(abi) +
                           " cannot confine truncation (ABI 3 or later needed)");
  if (from_file) make_build_dir_beside(argv[2]);
  enforce(sandbox::WriteRules(std::move(rules)));

  // The model services' keys stay with the agent.
  agent_tool::internal::script_env::remove_provider_keys();
  execvp(argv[3], argv + 3);
  const int error = errno;
  fprintf(stderr, "halyard-sandbox: %s: %s\n", argv[3], strerror(error));
  return error == ENOENT ? 127 : 126;
}
