// agent_subrun::ChildSession — claiming the session of a child run next to its parent's.
//
// Building: ChildSession children{root, parent_id, next};   // next: one past the highest stored
//           ordinal of the parent's children (1 when there is none)
// Claiming: ChildClaim claim = co_await children.claim();
//           claim.session is "<parent>-sr-<n>", claim.label "sr-<n>"; the child accepts the
//           session with claim.token (never put it on a command line: every local user can read
//           those).
//
// Ordinals come from one counter of the process, `subrun_ids`, shared by every ChildSession
// value, so one process never hands an ordinal out twice; another process claiming for the same
// parent loses or wins on the store's exclusive creation of the session directory, and the loser
// moves past the highest child id it then finds stored.
#pragma once

#include <cstdint>
#include <string>

#include "async/async.h"

namespace agent_subrun {

// The highest ordinal handed out in this process; 0 at start-up.
extern int32_t subrun_ids;

// The environment entry through which a parent hands its child the claim token. The child takes
// it out of its own environment at start-up, so the processes it starts never see it.
inline constexpr const char* claim_env = "HALYARD_CLAIM";

struct ChildClaim {
  std::string label;    // "sr-<n>"
  std::string session;  // "<parent>-sr-<n>"
  std::string token;    // what the child presents to accept the session
};

struct ChildSession {
  std::string root;    // the session root of the parent and its children
  std::string parent;  // the parent session id
  int32_t next = 1;    // the first ordinal to try

  // Claims the first free id past `next` and every ordinal this process handed out. Raises what
  // the store raises (its refusals, operating-system errors, cancellation).
  async::Async<ChildClaim> claim() const;
};

}  // namespace agent_subrun
