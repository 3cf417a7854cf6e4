/*
 * Exercises the launcher's bookkeeping in memory, without starting a child or reading a registry.
 * Each launcher test builds a fresh launcher, sets its counters and owner records by hand, calls a
 * method and then reads the same fields back. Admission is the stateful part: admit takes a live
 * place, plus a pending place for a worker, and the Admission it returns gives them back through
 * admitted and then release. The remaining tests turn a child, a registry entry or a provisioned
 * worktree into the form that is shown to others or passed to the worker, and compare mostly by
 * JSON text.
 */
#include "agent_subagent/launcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using agent_subagent::Admission;
using agent_subagent::Launcher;
using agent_subagent::StartOutcome;
using halyard_protocol::SubagentLaunch;
using x::json::Json;

// The second argument is null, so tests built on this helper keep to calls that work without it.
// The parent matters to the nonce prefix, which is derived from it.
Launcher make_launcher(std::string parent = "P") {
  return Launcher({}, nullptr, {"/root", std::move(parent), 1}, "/bin/halyard", {"run"}, "/ws",
                  {{"DEEPSEEK", "k"}}, "/scratch/subagent-results");
}

SubagentLaunch direct() {
  return SubagentLaunch{SubagentLaunch::Direct{}};
}

// The call number varies between launches of one program, while the owner record is found by the
// program alone.
SubagentLaunch script(std::string program, int32_t call = 1) {
  return SubagentLaunch{SubagentLaunch::Script{std::move(program), call}};
}

// "admitted", "full", or the refusal's text.
std::string verdict(const std::variant<Admission, StartOutcome>& admitted) {
  // An outcome that is neither Full nor Refused makes the last std::get throw, so an unexpected
  // alternative fails the test instead of passing as text.
  if (std::holds_alternative<Admission>(admitted)) return "admitted";
  const StartOutcome& outcome = std::get<StartOutcome>(admitted);
  if (std::holds_alternative<StartOutcome::Full>(outcome.value)) return "full";
  return std::get<StartOutcome::Refused>(outcome.value).message;
}

// Where a case breaks two rules at once, the expected text shows which check comes first: input
// shape before the live limit, and the worker limit before the live limit. Refused and full starts
// must leave both counters as they were.
TEST(Launcher, AdmissionChecksInOrder) {
  const std::string workers_busy =
      "4 workers are already running; wait for one to end (job_wait) and start this one again";
  // The before step puts the launcher in the state under test; the two last numbers are the
  // counters expected after admit, including whatever before had set.
  struct Case {
    const char* name;
    std::function<void(Launcher&)> before;
    SubagentLaunch launch;
    Json input;
    bool worker;
    std::string expected;
    int32_t live_after;
    int32_t pending_after;
  };
  const Json object = Json::object({{"task", "t"}});
  const auto nothing = [](Launcher&) {};
  // Slots and pending workers count together: 3 + 1 = 4 reaches the limit, so a worker is refused.
  // A non-worker passes and takes live from 4 to 5, leaving pending at 1.
  const auto three_slots_one_pending = [](Launcher& l) {
    l.worker_slots = {"P-sr-1", "P-sr-2", "P-sr-3"};
    l.pending_workers = 1;
    l.live = 4;
  };
  const auto sixteen_live = [](Launcher& l) { l.live = 16; };
  // With 64 starts already counted, the next would be the 65th. Its case launches with call 70
  // while the record was made with call 1, so the count must be kept per program, not per call.
  const auto script_started_64 = [](Launcher& l) { l.owner(script("prog-1")).started = 64; };
  const std::vector<Case> cases = {
      {"a direct start", nothing, direct(), "hi", false, "admitted", 1, 0},
      {"a worker start", nothing, direct(), object, true, "admitted", 1, 1},
      {"a worker's input must be an object, before any limit", sixteen_live, direct(), "text", true,
       "a worker's input must be an object", 16, 0},
      {"a non-worker's input may be anything", nothing, direct(), "text", false, "admitted", 1, 0},
      {"three slots and one pending worker fill the worker limit", three_slots_one_pending,
       direct(), object, true, workers_busy, 4, 1},
      {"a non-worker start is not held by the worker limit", three_slots_one_pending, direct(),
       object, false, "admitted", 5, 1},
      {"an ended owner", [](Launcher& l) { l.owner(script("prog-1")).ended = true; },
       script("prog-1", 9), object, false, "its owner has ended and can start nothing more", 0, 0},
      {"another owner is not held by one that ended",
       [](Launcher& l) { l.owner(script("prog-1")).ended = true; }, script("prog-2"), object, false,
       "admitted", 1, 0},
      {"a script's 65th start", script_started_64, script("prog-1", 70), object, false,
       "a script may start at most 64 subagents", 0, 0},
      {"a script's 64th start", [](Launcher& l) { l.owner(script("prog-1")).started = 63; },
       script("prog-1"), object, false, "admitted", 1, 0},
      {"the model is not capped like a script",
       [](Launcher& l) { l.owner(direct()).started = 500; }, direct(), object, false, "admitted", 1,
       0},
      {"sixteen alive", sixteen_live, direct(), object, false, "full", 16, 0},
      {"the worker limit before the live limit",
       [](Launcher& l) {
         // Both limits are reached here. The expected text is the worker refusal, not "full",
         // which fixes the order of the two checks.
         l.live = 16;
         l.worker_slots = {"a", "b", "c", "d"};
       },
       direct(), object, true, workers_busy, 16, 0},
  };
  for (const Case& c : cases) {
    // A new launcher for each case keeps counters and ended owners from leaking into the next one.
    Launcher launcher = make_launcher();
    c.before(launcher);
    // The returned Admission is a temporary that is gone before the counters are read, so a live
    // count of 1 also shows that dropping it does not give the place back; that takes an explicit
    // release.
    EXPECT_EQ(verdict(launcher.admit(c.launch, c.input, c.worker)), c.expected) << c.name;
    EXPECT_EQ(launcher.live, c.live_after) << c.name;
    EXPECT_EQ(launcher.pending_workers, c.pending_after) << c.name;
  }
}

// A worker's pending place ends at admitted and its live place at release. Both calls must
// tolerate repetition, since a second decrement would push a counter to -1 and let one start too
// many through.
TEST(Launcher, AdmissionGivesItsPlacesBackOnce) {
  Launcher launcher = make_launcher();
  auto admitted = launcher.admit(direct(), Json::object({}), true);
  ASSERT_TRUE(std::holds_alternative<Admission>(admitted));
  // A reference, so the repeated calls below act on the same Admission as the first ones.
  Admission& hold = std::get<Admission>(admitted);
  EXPECT_EQ(launcher.live, 1);
  EXPECT_EQ(launcher.pending_workers, 1);
  hold.admitted();
  hold.admitted();
  EXPECT_EQ(launcher.pending_workers, 0);
  hold.release();
  hold.release();
  EXPECT_EQ(launcher.live, 0);

  auto plain = launcher.admit(direct(), "x", false);
  // Pending is already 0, so a decrement made for a non-worker would show as -1.
  std::get<Admission>(plain).admitted();
  EXPECT_EQ(launcher.pending_workers, 0) << "a non-worker holds no pending place";
  EXPECT_EQ(launcher.live, 1);
}

// A direct launch is recorded under "model" and a script launch under its program name.
TEST(Launcher, OwnersByLaunch) {
  Launcher launcher = make_launcher();
  // Asking about an unknown key gives zero or false and adds no record; otherwise "model" would be
  // at the front of the owners below.
  EXPECT_EQ(launcher.started_by("model"), 0);
  EXPECT_FALSE(launcher.owns("model", "j1"));
  // This reference is written through after a second owner has been added, so the owners'
  // container must not move its elements when it grows.
  agent_subagent::Owner& first = launcher.owner(script("prog-1", 1));
  EXPECT_EQ(&launcher.owner(script("prog-1", 2)), &first) << "one record per program";
  EXPECT_NE(&launcher.owner(direct()), &first);
  EXPECT_EQ(launcher.owners.front().first, "prog-1");
  EXPECT_EQ(launcher.owners.back().first, "model");
  first.started = 2;
  first.jobs.push_back("j1");
  EXPECT_EQ(launcher.started_by("prog-1"), 2);
  EXPECT_TRUE(launcher.owns("prog-1", "j1"));
  EXPECT_FALSE(launcher.owns("model", "j1"));
  EXPECT_FALSE(launcher.owns("prog-1", "j2"));
}

// A session without a report yields nullopt rather than an empty object. Marking keeps first-seen
// order and skips duplicates: the second call repeats P-sr-2 and appends just P-sr-3.
TEST(Launcher, ReportsAndReported) {
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.report("P-sr-1"), std::nullopt);
  launcher.reports["P-sr-1"] = Json::object({{"summary", "s"}});
  EXPECT_EQ(launcher.report("P-sr-1"), Json::object({{"summary", "s"}}));
  launcher.mark_reported({"P-sr-2", "P-sr-1"});
  launcher.mark_reported({"P-sr-2", "P-sr-3"});
  EXPECT_EQ(launcher.reported, (std::vector<std::string>{"P-sr-2", "P-sr-1", "P-sr-3"}));
}

TEST(Launcher, NoncePrefixIsTheParentsDigest) {
  // SHA-256("abc") begins ba7816bf.
  EXPECT_EQ(make_launcher("abc").nonce_prefix(), "ba7816bf-");
  // Eight hex digits and a dash make nine characters. The fixed length and the dash let the prefix
  // be cut from a nonce cleanly.
  EXPECT_EQ(make_launcher("P").nonce_prefix().size(), 9u);
  EXPECT_NE(make_launcher("P").nonce_prefix(), make_launcher("Q").nonce_prefix());
}

// The optional fields follow the child: the outcome set here appears in the info, while the usage
// that was never set stays empty.
TEST(Launcher, ChildInfoCarriesItsStatus) {
  agent_subagent::Child child{"explore", "look", "P-sr-1", script("prog", 3)};
  child.stopping = true;
  child.outcome = halyard_protocol::SubagentOutcome{};
  halyard_protocol::SubagentInfo info = child.info();
  EXPECT_EQ(info.kind, "explore");
  EXPECT_EQ(info.label, "look");
  EXPECT_EQ(info.session, "P-sr-1");
  EXPECT_TRUE(info.outcome.has_value());
  EXPECT_FALSE(info.usage.has_value());
  EXPECT_EQ(x::json::to_string(info.launch.to_json()), x::json::to_string(child.launch.to_json()));
}

TEST(Launcher, WorktreeOfASubtaskRecord) {
  using agent_subtask::SubtaskState;
  using State = halyard_protocol::WorktreeState;
  // The fallback for a record that names no usable capture. It covers Committed and Conflicted
  // without a commit, and also Integrated and Discarded, even when those still hold a commit or
  // old defects.
  const State no_capture{State::Unmergeable{{"the registry records no capture"}}};
  struct Case {
    SubtaskState state;
    std::optional<std::string> commit;
    std::vector<std::string> defects;
    State expected;
  };
  const std::vector<Case> cases = {
      {SubtaskState::Provisioning, std::nullopt, {}, State{State::Working{}}},
      {SubtaskState::Running, std::nullopt, {}, State{State::Working{}}},
      {SubtaskState::Captured, std::nullopt, {"a", "b"}, State{State::Unmergeable{{"a", "b"}}}},
      {SubtaskState::Committed, "c0ffee", {}, State{State::Committed{"c0ffee"}}},
      {SubtaskState::Conflicted, "c0ffee", {}, State{State::Committed{"c0ffee"}}},
      {SubtaskState::Committed, std::nullopt, {}, no_capture},
      {SubtaskState::Conflicted, std::nullopt, {}, no_capture},
      {SubtaskState::NoChanges, std::nullopt, {}, State{State::NoChanges{}}},
      {SubtaskState::Integrated, "c0ffee", {}, no_capture},
      {SubtaskState::Discarded, "c0ffee", {"old"}, no_capture},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Apart from state, commit and defects, the fields are the same in each round, so a difference
    // in the resulting state comes from those three.
    agent_subtask::SubtaskEntry entry;
    entry.name = "fix";
    entry.worker_root = "/ws/.worktrees/fix--n";
    entry.branch = "halyard/fix--n";
    entry.base_oid = "base";
    entry.allowed_paths = {"src/"};
    entry.state = cases[i].state;
    entry.commit_oid = cases[i].commit;
    entry.defects = cases[i].defects;
    halyard_protocol::Worktree worktree = agent_subagent::worktree_of(entry);
    EXPECT_EQ(worktree.name, "fix");
    EXPECT_EQ(worktree.path, "/ws/.worktrees/fix--n");
    EXPECT_EQ(worktree.branch, "halyard/fix--n");
    EXPECT_EQ(worktree.base, "base");
    EXPECT_EQ(worktree.allowed_paths, std::vector<std::string>{"src/"});
    // Comparing the JSON text checks the kind of state together with its commit or reasons.
    EXPECT_EQ(x::json::to_string(worktree.state.to_json()),
              x::json::to_string(cases[i].expected.to_json()))
        << "case " << i;
  }
}

}  // namespace

namespace {

// Keys already present are overwritten where they stand, so the caller's "mine" gives way to
// ["src"] between task and extra. Missing keys are appended, and unrelated ones such as extra
// survive.
TEST(Launcher, WorkerInputSetsTheWorktreeKeysInPlace) {
  agent_subtask::Provisioned worktree;
  worktree.entry.name = "w";
  worktree.entry.nonce = "n";
  worktree.entry.worker_root = "/ws/.worktrees/w--n";
  worktree.entry.worker_admin_dir = "/ws/.git/worktrees/w--n";
  worktree.entry.allowed_paths = {"src"};
  worktree.entry.base_oid = "b0";
  worktree.geometry = agent_subtask::Geometry{"/ws", "/ws/.git", {"/ws"}};
  worktree.submodule_folders = {"vendor/lib"};
  Json input =
      x::json::parse(R"({"task":"t","allowed_paths":"mine","extra":1,"submodule_paths":[]})");
  // The comparison is on text, so key order counts as well as values.
  EXPECT_EQ(x::json::to_string(agent_subagent::worker_input(input, worktree)),
            R"({"task":"t","allowed_paths":["src"],"extra":1,"submodule_paths":["vendor/lib"],)"
            R"("worker_root":"/ws/.worktrees/w--n",)"
            R"("worker_admin_dir":"/ws/.git/worktrees/w--n","deny_roots":["/ws/.git","/ws"],)"
            R"("base_oid":"b0","kept_index":"/ws/.git/halyard/indexes/w--n/index"})");
}

}  // namespace
