// The decoded arguments of one bdlx call, and the strict decoder that produces them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "x/json.h"

namespace agent_tool::bdlx::internal::decode {

// Run the given source once, without saving it.
struct Inline {
  std::string source;
};
// Run a script that already exists: a workspace path or a "@builtin/" name.
struct Existing {
  std::string filename;
};
// Save the source under the filename, then run it.
struct SaveAndRun {
  std::string source;
  std::string filename;
};
using Program = std::variant<Inline, Existing, SaveAndRun>;

struct BdlxInput {
  Program program;
  std::vector<std::string> args;
  std::optional<std::string> description;
  std::string target = "wasm";
  std::optional<std::string> cwd;
  bool warning = false;
  bool escalated = false;
  std::optional<bool> ptc;
};

// True exactly for "wasm", "wasm-gc", "js" and "llvm".
bool valid_target(std::string_view target) noexcept;

// Raises agent_tool::Failure whose message completes "error: bdlx requires ..." for the first
// problem found; keys the decoder does not read are ignored.
BdlxInput decode(const x::json::Json& arguments);

}  // namespace agent_tool::bdlx::internal::decode
