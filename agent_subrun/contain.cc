/*
 * Decides whether a child run can go through the helper program, words the warning when it cannot,
 * and builds the helper's argument list. The path found by `containing_program` feeds
 * `uncontained_notice`, which probes the system only when a helper was found.
 */
#include "agent_subrun/contain.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "env/env.h"
#include "platform/pid_namespace.h"
#include "x/path.h"

namespace agent_subrun {

std::optional<std::string> containing_program() {
  std::string helper;
  try {
    helper = x::path::Path::join(x::path::Path::dirname(env::current_exe()), "halyard-contain");
  } catch (const std::exception&) {
    // Without its own path this program cannot find the helper beside it.
    return std::nullopt;
  }
  if (::access(helper.c_str(), X_OK) != 0) return std::nullopt;
  return helper;
}

std::optional<std::string> uncontained_notice(const std::optional<std::string>& helper) {
  std::string reason = "halyard-contain is missing beside halyard";
  if (helper) {
    static platform::UnmappedUserNamespace unmapped;
    // `unmapped` is declared first because the probe receives its address. Both are static, so
    // later calls reuse the first answer along with the details behind it.
    static const bool possible = platform::pid_namespace_possible(&unmapped);
    if (possible) return std::nullopt;
    // Root without capabilities makes a pid namespace in a user namespace of its own, but cannot
    // map itself there.
    const std::string who = ::geteuid() == 0 ? "root without capabilities" : "this user";
    // A null `refused_write` means no particular write was refused, so the general reason is used;
    // otherwise the text names that write and its error.
    reason = unmapped.refused_write == nullptr
                 ? "this user can make no pid namespace here"
                 : who + " cannot map itself in a user namespace here (" + unmapped.refused_write +
                       " is refused: " + std::strerror(unmapped.error) + ")";
  }
  return "child runs cannot be contained on this machine (" + reason +
         "), so a process their scripts leave behind can outlive a child run that is killed";
}

std::vector<std::string> contained_arguments(const std::string& program,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // The program goes first, so "p" with {"a", "b"} becomes {"p", "a", "b"}. Callers must build
  // this before overwriting `program` with the helper's path.
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace agent_subrun
