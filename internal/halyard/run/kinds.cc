/*
 * Runs one agent of a chosen kind on a JSON input and returns a report, a direct value or an
 * invalid-input message. run_kind leads: it checks the input, answers echo itself, builds the
 * settings and withheld state from the context, makes a scratch lab for explore and review, hands
 * over to run_agent_kind and then removes the lab, whether the agent returned or threw. A rejected
 * input comes back as Invalid, while an exception from the agent is rethrown after the cleanup.
 */
#include "internal/halyard/run/kinds.h"

#include "agent_explore/explore.h"
#include "agent_kind/kind.h"
#include "agent_pattern_repair/pattern_repair.h"
#include "agent_review/review.h"
#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "agent_tool/bdlx/leftovers.h"
#include "agent_worker/worker.h"
#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "halyard_protocol/run.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/run/state_trees.h"
#include "internal/halyard/setup/salt.h"
#include "internal/halyard/setup/session.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/failure.h"

namespace internal::halyard::run {

namespace {

using x::json::Json;
namespace workspace_path = ::internal::workspace_path;

// Takes the result of Json::find directly, so an absent key (null) is treated like a non-string or
// blank value.
bool non_blank_string(const Json* value) {
  return value != nullptr && value->is_string() && !cli::is_blank(value->as_string());
}

std::string api_key_for(const KindContext& context) {
  return options::chat_api_key(*context.parsed, context.model);
}

// Tests only presence and string type, which the as_string calls in run_agent_kind rely on; blank
// texts are turned away by check_input.
bool pattern_repair_input(const Json& input) {
  const Json* pattern = input.find("pattern");
  const Json* instruction = input.find("instruction");
  return input.is_object() && pattern != nullptr && pattern->is_string() &&
         instruction != nullptr && instruction->is_string();
}

// Fills what the kinds share. The step limit and external input are added per kind in
// run_agent_kind, and the withheld state in run_kind.
agent_kind::RunSettings run_settings(const KindContext& context,
                                     const options::RetryOverrides& retry) {
  agent_kind::RunSettings settings;
  settings.session_id = context.session_id;
  settings.api_key = api_key_for(context);
  settings.model = context.model;
  settings.thinking = context.thinking;
  settings.api_url = context.api_url;
  settings.retry_attempts = retry.attempts;
  settings.retry_backoff_ms = retry.backoff_ms;
  settings.workspace_root = context.workspace_root;
  settings.append = context.append;
  return settings;
}

// Where halyard's own state lies for the scripts of a kind: the session root the run was given
// (its parent's), the default one of its workspace or, for a worker, of every checkout of the
// repository, and the repository's registry.
StatePlaces state_places(Kind kind, const Json& input, const KindContext& context) {
  StatePlaces places;
  std::optional<std::string> given;
  if (context.parsed) given = context.parsed->first("session-root");
  places.session_root =
      given ? setup::session_root(given, context.workspace_root)
            : workspace_path::join_child(context.workspace_root,
                                         std::string(agent_session::store::default_root_name));
  places.repository_dir = context.workspace_root;
  if (kind != Kind::Worker) {
    places.checkouts = {context.workspace_root};
    return places;
  }
  // A worker's own workspace is its checkout, which it may write; the others are its denied roots.
  if (const Json* roots = input.find("deny_roots"); roots != nullptr && roots->is_array()) {
    for (const Json& root : roots->as_array()) {
      // Entries that are not strings are dropped: deny_roots of ["/a", 5, "/b"] yields the
      // checkouts "/a" and "/b".
      if (root.is_string()) places.checkouts.push_back(root.as_string());
    }
  }
  return places;
}

// The store whose modes each script call of the kind notes and gives back: the session root with
// the run's own session and, for a child's ("<parent>-sr-<n>"), its parent's, into whose scratch
// the child writes its result while the parent writes its log.
agent_session::store::StorePlaces store_in_play(const StatePlaces& places,
                                                const KindContext& context) {
  // For session "s1-sr-2" the list becomes "s1-sr-2" and "s1"; an id without a parent part leaves
  // only itself.
  agent_session::store::StorePlaces store{places.session_root, {context.session_id}};
  if (auto child = halyard_protocol::split_child_session_id(context.session_id))
    store.sessions.push_back(child->first);
  return store;
}

template <class R>
KindOutcome reported(const std::optional<R>& report) {
  // An agent that ended without a report still yields Report, with an empty value, which keeps it
  // distinct from Invalid.
  if (!report) return KindOutcome{KindOutcome::Report{std::nullopt}};
  return KindOutcome{KindOutcome::Report{report->to_json()}};
}

// The kind's runner on a checked input.
async::Async<KindOutcome> run_agent_kind(Kind kind, Json input, std::optional<ReviewTarget> target,
                                         std::optional<std::string> lab, const KindContext& context,
                                         agent_kind::RunSettings settings) {
  switch (kind) {
    case Kind::Explore: {
      settings.max_steps = step_ceiling(*context.parsed, context.max_steps,
                                        agent_explore::default_explore_max_steps);
      // Only explore receives instructions from outside; takes_instructions must give the same
      // answer.
      if (context.instructions) settings.external_input = *context.instructions;
      std::optional<agent_explore::ExploreReport> report =
          co_await agent_explore::run_child(std::move(input), std::move(lab), std::move(settings));
      co_return reported(report);
    }
    case Kind::Review: {
      // The target is dereferenced unchecked: run_kind fills it for every review before calling. A
      // base leads to a review and a goal to an audit, each with its own default step limit.
      if (auto* base = std::get_if<ReviewTarget::Base>(&target->value)) {
        settings.max_steps = step_ceiling(*context.parsed, context.max_steps,
                                          agent_review::default_review_max_steps);
        std::string base_text = base->base;
        std::optional<agent_review::ReviewReport> report = co_await agent_review::run_review(
            std::move(base_text), std::move(settings), std::move(lab));
        co_return reported(report);
      }
      const auto& goal = std::get<ReviewTarget::Goal>(target->value);
      settings.max_steps =
          step_ceiling(*context.parsed, context.max_steps, agent_review::default_audit_max_steps);
      // Stays empty when the input gave no usable baseline, and the audit is then started without
      // one.
      std::optional<agent_review::GoalBaseline> baseline;
      if (goal.baseline)
        baseline = agent_review::GoalBaseline{goal.baseline->sha, goal.baseline->dirty};
      std::string criteria = goal.goal;
      std::optional<agent_review::ReviewReport> report = co_await agent_review::run_goal_audit(
          std::move(criteria), std::move(baseline), std::move(settings), std::move(lab));
      co_return reported(report);
    }
    case Kind::Worker: {
      settings.max_steps =
          step_ceiling(*context.parsed, context.max_steps, agent_worker::default_worker_max_steps);
      agent_worker::WorkerOutcome outcome =
          co_await agent_worker::run_child(std::move(input), std::move(settings));
      // The worker can still refuse its input when it runs, and that refusal is reported like one
      // from check_input.
      if (auto* problem = std::get_if<agent_worker::InputProblem>(&outcome)) {
        co_return KindOutcome{KindOutcome::Invalid{problem->message}};
      }
      co_return reported(std::get<std::optional<agent_worker::WorkerReport>>(outcome));
    }
    case Kind::PatternRepair: {
      settings.max_steps =
          step_ceiling(*context.parsed, context.max_steps, agent::unbounded_max_steps);
      std::string pattern = input.at("pattern").as_string();
      std::string instruction = input.at("instruction").as_string();
      std::optional<agent_pattern_repair::PatternRepairReport> report =
          co_await agent_pattern_repair::run(std::move(pattern), std::move(instruction),
                                             std::move(settings));
      co_return reported(report);
    }
    case Kind::Echo:
      break;
  }
  // Reached only for echo, which run_kind answers before it gets here.
  throw x::Failure("echo runs no agent");
}

}  // namespace

// Inverts kind_name by trying each kind, so names must match exactly. A new kind has to be added
// to this list as well as to the switch in kind_name, or its name will not parse.
std::optional<Kind> parse_kind(std::string_view name) {
  for (Kind kind : {Kind::Explore, Kind::Review, Kind::Worker, Kind::PatternRepair, Kind::Echo}) {
    if (kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Explore:
      return "explore";
    case Kind::Review:
      return "review";
    case Kind::Worker:
      return "worker";
    case Kind::PatternRepair:
      return "pattern-repair";
    case Kind::Echo:
      return "echo";
  }
  return "echo";
}

bool takes_instructions(Kind kind) {
  return kind == Kind::Explore;
}

// Returns either the target or the message that explains the refusal. Presence of the keys is
// tested before their content, so a goal of "g" with a blank base is refused for having both,
// while a blank goal alone gets the missing message.
std::variant<ReviewTarget, std::string> ReviewTarget::parse(const Json& input) {
  const std::string missing = "review requires a non-empty goal or base";
  if (!input.is_object()) return missing;
  const Json* goal = input.find("goal");
  const Json* base = input.find("base");
  if (goal != nullptr && base != nullptr)
    return std::string("review takes a goal or a base, not both");
  if (goal != nullptr) {
    if (!non_blank_string(goal)) return missing;
    std::optional<Baseline> baseline;
    const Json* sha = input.find("sha");
    const Json* dirty = input.find("dirty");
    // A baseline needs a string sha and some dirty value. A sha without dirty gives no baseline; a
    // sha of "abc" with dirty "yes" gives "abc" and false, since only a boolean true counts as
    // dirty.
    if (sha != nullptr && sha->is_string() && dirty != nullptr) {
      baseline = Baseline{sha->as_string(), dirty->is_bool() && dirty->as_bool()};
    }
    return ReviewTarget{Goal{goal->as_string(), std::move(baseline)}};
  }
  if (base != nullptr) {
    if (!non_blank_string(base)) return missing;
    return ReviewTarget{Base{base->as_string()}};
  }
  return missing;
}

// The result reads in reverse: an empty optional means the input is good, and a string is the
// reason it is not. Echo accepts any input.
std::optional<std::string> check_input(Kind kind, const Json& input) {
  switch (kind) {
    case Kind::Explore:
      if (input.is_object() && non_blank_string(input.find("query"))) return std::nullopt;
      return "explore requires a non-empty query";
    case Kind::Review: {
      std::variant<ReviewTarget, std::string> target = ReviewTarget::parse(input);
      if (const std::string* message = std::get_if<std::string>(&target)) return *message;
      return std::nullopt;
    }
    case Kind::Worker: {
      std::variant<agent_worker::WorkerInput, std::string> parsed =
          agent_worker::WorkerInput::parse(input);
      if (const std::string* message = std::get_if<std::string>(&parsed)) return *message;
      return std::nullopt;
    }
    case Kind::PatternRepair:
      if (input.is_object() && non_blank_string(input.find("pattern")) &&
          non_blank_string(input.find("instruction"))) {
        return std::nullopt;
      }
      return "pattern-repair requires pattern and instruction";
    case Kind::Echo:
      return std::nullopt;
  }
  return std::nullopt;
}

// An input that check_input rejects never reaches an agent, so no key is asked for and the caller
// can report the input problem instead.
bool needs_api_key(Kind kind, const Json& input) {
  return kind != Kind::Echo && !check_input(kind, input);
}

// A max-steps typed on the command line wins, then the requested count, then max-steps from
// another source, then the fallback. With 20 requested, a typed 50 gives 50, but a 50 from
// elsewhere gives 20.
int32_t step_ceiling(const cli::Matches& parsed, std::optional<int32_t> requested,
                     int32_t fallback) {
  if (requested && parsed.source("max-steps") != cli::ValueSource::CommandLine) return *requested;
  std::optional<int32_t> value = options::optional_positive_int(parsed, "max-steps");
  return value.value_or(fallback);
}

// The context is taken by value because run_agent_kind holds a reference to it across suspensions;
// this frame keeps it alive. Its parsed pointer must be set, as it is dereferenced for every valid
// input.
async::Async<KindOutcome> run_kind(Kind kind, Json input, KindContext context) {
  if (std::optional<std::string> message = check_input(kind, input)) {
    co_return KindOutcome{KindOutcome::Invalid{*message}};
  }
  options::RetryOverrides retry = options::retry_overrides(*context.parsed);
  if (kind == Kind::Echo) {
    halyard_protocol::emit::emit(halyard_protocol::Event::AgentStep{1});
    halyard_protocol::Usage usage{7, 3, 10, 0, 7};
    halyard_protocol::emit::emit(halyard_protocol::Event::Usage{usage});
    // Echo hands its input back as Direct, after fixed step and usage events, with no key, lab or
    // agent involved.
    co_return KindOutcome{KindOutcome::Direct{std::move(input)}};
  }
  // check_input keeps only the message of its parse, so the review input is parsed again here to
  // obtain the target itself.
  std::optional<ReviewTarget> target;
  if (kind == Kind::Review) {
    std::variant<ReviewTarget, std::string> parsed = ReviewTarget::parse(input);
    if (const std::string* message = std::get_if<std::string>(&parsed)) {
      co_return KindOutcome{KindOutcome::Invalid{*message}};
    }
    target = std::get<ReviewTarget>(std::move(parsed));
  }
  if (kind == Kind::PatternRepair && !pattern_repair_input(input)) {
    co_return KindOutcome{KindOutcome::Invalid{"pattern-repair requires pattern and instruction"}};
  }
  agent_kind::RunSettings settings = run_settings(context, retry);
  StatePlaces places = state_places(kind, input, context);
  // Without a session id there is no session whose modes could be noted. This must come before
  // places is moved into state_trees_once below.
  if (!context.session_id.empty())
    agent_session::store::note_around_calls(store_in_play(places, context));
  settings.withheld_state = state_trees_once(std::move(places));
  std::optional<std::string> lab;
  if (kind == Kind::Explore || kind == Kind::Review) {
    std::string prefix = kind == Kind::Explore ? "halyard-explore-lab-" : "halyard-review-lab-";
    lab = co_await setup::new_scratch_lab(std::move(prefix));
  }
  // Holds the agent's exception until the lab is gone, because the cleanup awaits and a handler
  // cannot.
  std::exception_ptr failure;
  std::optional<KindOutcome> outcome;
  try {
    // The runner consumes its copy of the path; the original is kept for the removal.
    std::optional<std::string> run_lab = lab;
    outcome = co_await run_agent_kind(kind, std::move(input), std::move(target), std::move(run_lab),
                                      context, std::move(settings));
  } catch (...) {
    failure = std::current_exception();
  }
  if (lab) {
    // Nothing a script left may write into the lab while it goes; one that could not be ended
    // was said in its call's answer, and the removal is tried all the same.
    try {
      co_await agent_tool::bdlx::end_leftovers();
    } catch (const agent_tool::bdlx::LeftoversError&) {
    }
    std::string path = *lab;
    co_await setup::remove_scratch_lab(std::move(path));
  }
  // Exactly one of failure and outcome is set by now, so past this line the outcome has a value.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

}  // namespace internal::halyard::run
