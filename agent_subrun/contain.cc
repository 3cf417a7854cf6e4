#include "agent_subrun/contain.h"

#include <unistd.h>

#include <exception>

#include "env/env.h"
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

std::vector<std::string> contained_arguments(const std::string& program,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace agent_subrun
