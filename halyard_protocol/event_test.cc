/*
 * Pins down the JSON form of events by comparing them with lines written out by hand. Two table
 * tests put each row through both to_json and emit::event_line and expect the same text, with one
 * newline added in the second case. The first table goes after the shapes a value can take:
 * escapes, null against missing keys, nested objects and arrays. The second holds each kind once
 * and uses the row number as the expected variant index, which also guards the order of the
 * variant and of the name table. The last test checks both ends of that order.
 */
#include "halyard_protocol/event.h"

#include <gtest/gtest.h>

#include "halyard_protocol/emit.h"

namespace halyard_protocol {
namespace {

using E = Event;

TEST(Event, JsonLinesOfEveryShape) {
  // These eight bytes are the PNG file signature, and from_bytes is given nothing else, so the
  // image/png in the expected row is worked out from the bytes. std::get throws if the result is
  // not an Image, which fails the test at this point. In base64 the eight bytes take twelve
  // characters: two groups of three bytes, then a rest of two that is padded with one equals sign.
  Image png = std::get<Image>(Image::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8)));
  JobRecord job;
  // Only the generation and the id are set, and the other fields keep their defaults. The rows
  // that contain the record take its text from job.to_json(), so they test the event around it and
  // need no change when the record gains a field.
  job.generation = "g";
  job.id = "j";
  struct Case {
    // Each row gives a bare kind here, so the table also depends on Event's constructor being
    // implicit.
    Event event;
    // Expected text without the line end, which the second check in the loop adds.
    std::string json;
  } cases[] = {
      {E::AgentStep{3}, R"({"event":"agent_step","step":3})"},
      {E::MaxStepsExhausted{}, R"({"event":"max_steps_exhausted"})"},
      {E::StreamRetry{2, 5, "HTTP 503: busy"},
       R"({"event":"stream_retry","attempt":2,"max_attempts":5,"reason":"HTTP 503: busy"})"},
      {E::AssistantDelta{"a\"b\\c\n\t\x01/é"},
       R"({"event":"assistant_delta","content":"a\"b\\c\n\t\u0001/é"})"},
      {E::Usage{{1, 2, 3, 4, 5}},
       R"({"event":"usage","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":5}})"},
      {E::ToolResult{"c1", "edit", true, "error: x", std::nullopt},
       R"({"event":"tool_result","tool_call_id":"c1","tool_name":"edit","is_error":true,)"
       R"("content":"error: x","brief":null})"},
      {E::ToolResult{"c1", "edit", false, "ok", "b"},
       R"({"event":"tool_result","tool_call_id":"c1","tool_name":"edit","is_error":false,)"
       R"("content":"ok","brief":"b"})"},
      {E::ApprovalRequested{"a1", "write", "d", std::nullopt},
       R"({"event":"approval_requested","id":"a1","tool_name":"write","detail":"d","body":null})"},
      {E::SteerApplied{"prompt", Content::text_only("go"), std::nullopt},
       R"({"event":"steer_applied","kind":"prompt","content":"go"})"},
      {E::SteerApplied{"prompt", {{ContentPart::text("go"), ContentPart::image(png)}}, "s1"},
       R"({"event":"steer_applied","kind":"prompt","content":[{"type":"text","text":"go"},)"
       R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="}],"submission_id":"s1"})"},
      {E::SteerDropped{Content::text_only("x"), std::nullopt},
       R"({"event":"steer_dropped","content":"x"})"},
      {E::SteerDropped{Content::text_only("x"), "s"},
       R"({"event":"steer_dropped","content":"x","submission_id":"s"})"},
      {E::JobChanged{JobEventKind::Started, job},
       R"({"event":"job_changed","kind":"started","job":)" + x::json::to_string(job.to_json()) +
           "}"},
      {E::JobsSnapshot{"r", {job}}, R"({"event":"jobs_snapshot","request_id":"r","jobs":[)" +
                                        x::json::to_string(job.to_json()) + "]}"},
      {E::PredictionResult{7, {PredictionOutcome::Skipped{}}},
       R"({"event":"prediction_result","source_sequence":7,"outcome":{"kind":"skipped"}})"},
      {E::JobStopResult{"r", "12", "j", JobStopOutcome::NotFound},
       R"({"event":"job_stop_result","request_id":"r","generation":"12","job_id":"j",)"
       R"("outcome":"not_found"})"},
      {E::GoalUpdated{std::nullopt}, R"({"event":"goal_updated","goal":null})"},
      {E::GoalUnblocked{}, R"({"event":"goal_unblocked"})"},
      {E::SubrunFinished{"i", "completed", 3, 10, 20, std::nullopt},
       R"({"event":"subrun_finished","id":"i","status":"completed","steps":3,"prompt_tokens":10,)"
       R"("completion_tokens":20})"},
      {E::SubrunFinished{"i", "completed", 3, 10, 20, "tokens"},
       R"({"event":"subrun_finished","id":"i","status":"completed","steps":3,"prompt_tokens":10,)"
       R"("completion_tokens":20,"unaccounted":"tokens"})"},
      {E::SessionStarted{"s", "/r", std::nullopt},
       R"({"event":"session_started","session":"s","session_root":"/r","workspace_root":null})"},
      {E::McpToolsRegistered{2, 3, {"a", "b"}},
       R"({"event":"mcp_tools_registered","servers":2,"tools":3,"names":["a","b"]})"},
      {E::McpToolRenamed{"x", "y"}, R"({"event":"mcp_tool_renamed","from":"x","to":"y"})"},
      {E::McpNoTools{"srv"}, R"({"event":"mcp_no_tools","server":"srv"})"},
  };
  for (const Case& c : cases) {
    // Covers the tree route: the order in which the keys were set has to survive the writer.
    EXPECT_EQ(x::json::to_string(c.event.to_json()), c.json);
    // Holds event_line to the same literal, so if the two ever spell a key, a number or an escape
    // differently, at least one of these checks fails.
    EXPECT_EQ(emit::event_line(c.event), c.json + "\n");
  }
}

// Every kind once, in tag order: the tag, the name and the exact JSON line of each.
TEST(Event, EveryKindInTagOrder) {
  // The JobChanged row is the only one here that uses this record, since the JobsSnapshot row has
  // an empty list to cover "jobs":[].
  JobRecord job;
  job.generation = "g";
  job.id = "j";
  const std::string job_json = x::json::to_string(job.to_json());
  // Rows have to stand in the order of the variant's types, because the loop takes the row number
  // as the expected tag. The row for a new kind therefore goes to the same position as its type,
  // and a row in the wrong place fails even if its JSON is right.
  struct Case {
    Event event;
    std::string json;
  } cases[] = {
      {E::AgentSetupFailed{"no key"}, R"({"event":"agent_setup_failed","error":"no key"})"},
      {E::AgentStep{1}, R"({"event":"agent_step","step":1})"},
      {E::StreamRetry{2, 3, "r"},
       R"({"event":"stream_retry","attempt":2,"max_attempts":3,"reason":"r"})"},
      {E::AgentAborted{"stop"}, R"({"event":"agent_aborted","reason":"stop"})"},
      {E::AgentFinished{"done"}, R"({"event":"agent_finished","answer":"done"})"},
      {E::MaxStepsExhausted{}, R"({"event":"max_steps_exhausted"})"},
      {E::TurnFailed{"bad"}, R"({"event":"turn_failed","error":"bad"})"},
      {E::AssistantDelta{"a"}, R"({"event":"assistant_delta","content":"a"})"},
      {E::ReasoningDelta{"r"}, R"({"event":"reasoning_delta","content":"r"})"},
      {E::AssistantMessage{"m"}, R"({"event":"assistant_message","content":"m"})"},
      {E::ReasoningMessage{"t"}, R"({"event":"reasoning_message","content":"t"})"},
      {E::Usage{{1, 2, 3, 4, 5}},
       R"({"event":"usage","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":5}})"},
      {E::ToolResult{"c", "write", false, "ok", std::nullopt},
       R"({"event":"tool_result","tool_call_id":"c","tool_name":"write","is_error":false,)"
       R"("content":"ok","brief":null})"},
      {E::ToolCallDecodeError{"c", "edit", "bad json"},
       R"({"event":"tool_call_decode_error","tool_call_id":"c","tool_name":"edit",)"
       R"("error":"bad json"})"},
      {E::ApprovalRequested{"a", "remove", "d", "b"},
       R"({"event":"approval_requested","id":"a","tool_name":"remove","detail":"d","body":"b"})"},
      {E::ApprovalResolved{"a", "approved"},
       R"({"event":"approval_resolved","id":"a","outcome":"approved"})"},
      {E::SteerApplied{"steer", Content::text_only("s"), "id"},
       R"({"event":"steer_applied","kind":"steer","content":"s","submission_id":"id"})"},
      {E::SteerDropped{Content::text_only("d"), std::nullopt},
       R"({"event":"steer_dropped","content":"d"})"},
      {E::BackgroundNotice{"n"}, R"({"event":"background_notice","content":"n"})"},
      {E::JobChanged{JobEventKind::Failed, job},
       R"({"event":"job_changed","kind":"failed","job":)" + job_json + "}"},
      {E::PredictionResult{2, {PredictionOutcome::Skipped{}}},
       R"({"event":"prediction_result","source_sequence":2,"outcome":{"kind":"skipped"}})"},
      {E::JobsSnapshot{"q", {}}, R"({"event":"jobs_snapshot","request_id":"q","jobs":[]})"},
      {E::JobStopResult{"q", "7", "j", JobStopOutcome::WrongRuntime},
       R"({"event":"job_stop_result","request_id":"q","generation":"7","job_id":"j",)"
       R"("outcome":"wrong_runtime"})"},
      {E::GoalUpdated{"ship it"}, R"({"event":"goal_updated","goal":"ship it"})"},
      {E::GoalBlocked{"why"}, R"({"event":"goal_blocked","reason":"why"})"},
      {E::GoalUnblocked{}, R"({"event":"goal_unblocked"})"},
      {E::GoalCheck{"c"}, R"({"event":"goal_check","content":"c"})"},
      {E::GoalReminder{"r"}, R"({"event":"goal_reminder","content":"r"})"},
      {E::GoalContinue{4}, R"({"event":"goal_continue","remaining":4})"},
      {E::GoalBudgetExhausted{9}, R"({"event":"goal_budget_exhausted","turns":9})"},
      {E::PlanReminder{"p"}, R"({"event":"plan_reminder","content":"p"})"},
      {E::CompactionStarted{1, 5}, R"({"event":"compaction_started","from_sequence":1,)"
                                   R"("to_sequence":5})"},
      {E::CompactionFinished{1, 5, "sum"},
       R"({"event":"compaction_finished","from_sequence":1,"to_sequence":5,"summary":"sum"})"},
      {E::CompactionFailed{"e"}, R"({"event":"compaction_failed","error":"e"})"},
      {E::AutoCompactionStarted{2, 6},
       R"({"event":"auto_compaction_started","from_sequence":2,"to_sequence":6})"},
      {E::AutoCompactionFinished{2, 6, "s"},
       R"({"event":"auto_compaction_finished","from_sequence":2,"to_sequence":6,"summary":"s"})"},
      {E::AutoCompactionFailed{"e"}, R"({"event":"auto_compaction_failed","error":"e"})"},
      {E::ContextYield{8, "ans"}, R"({"event":"context_yield","to_sequence":8,"answer":"ans"})"},
      {E::SubrunStarted{"i", "worker", "l"},
       R"({"event":"subrun_started","id":"i","kind":"worker","label":"l"})"},
      {E::SubrunFinished{"i", "failed", 0, 0, 0, std::nullopt},
       R"({"event":"subrun_finished","id":"i","status":"failed","steps":0,"prompt_tokens":0,)"
       R"("completion_tokens":0})"},
      {E::WorkflowStarted{"w", "j", "e", 1, 2},
       R"({"event":"workflow_started","id":"w","journal":"j","events":"e","first_child":1,)"
       R"("child_count":2})"},
      {E::WorkflowFinished{"w"}, R"({"event":"workflow_finished","id":"w"})"},
      {E::SessionStarted{"s", "/r", "/w"},
       R"({"event":"session_started","session":"s","session_root":"/r","workspace_root":"/w"})"},
      {E::SessionError{"e"}, R"({"event":"session_error","error":"e"})"},
      {E::WorkspaceCreated{"/d"}, R"({"event":"workspace_created","dir":"/d"})"},
      {E::CommandError{"e"}, R"({"event":"command_error","error":"e"})"},
      {E::McpConfigIgnored{"r"}, R"({"event":"mcp_config_ignored","reason":"r"})"},
      {E::McpConfigUnreadable{"/p", "e"},
       R"({"event":"mcp_config_unreadable","path":"/p","error":"e"})"},
      {E::McpConfigInvalid{"/p", "e"}, R"({"event":"mcp_config_invalid","path":"/p","error":"e"})"},
      {E::McpToolsRegistered{0, 0, {}},
       R"({"event":"mcp_tools_registered","servers":0,"tools":0,"names":[]})"},
      {E::McpToolDuplicate{"s", "t"}, R"({"event":"mcp_tool_duplicate","server":"s","tool":"t"})"},
      {E::McpToolRenamed{"a", "b"}, R"({"event":"mcp_tool_renamed","from":"a","to":"b"})"},
      {E::McpToolsCapped{"s", 3}, R"({"event":"mcp_tools_capped","server":"s","kept":3})"},
      {E::McpServerSkippedOverCap{"s"}, R"({"event":"mcp_server_skipped_over_cap","server":"s"})"},
      {E::McpConnectFailed{"s", "e"}, R"({"event":"mcp_connect_failed","server":"s","error":"e"})"},
      {E::McpListToolsFailed{"s", "e"},
       R"({"event":"mcp_list_tools_failed","server":"s","error":"e"})"},
      {E::McpListToolsTimeout{"s"}, R"({"event":"mcp_list_tools_timeout","server":"s"})"},
      {E::McpNoTools{"s"}, R"({"event":"mcp_no_tools","server":"s"})"},
  };
  // The loop can only check rows that exist, so a kind missing from the end of the table would go
  // unnoticed without this count. The number is written out and not taken from the variant, so
  // adding or removing a kind means changing it here as well. ASSERT leaves the test at once,
  // before a shifted table fails row after row.
  ASSERT_EQ(std::size(cases), 58u);
  for (size_t tag = 0; tag < std::size(cases); ++tag) {
    const Event& event = cases[tag].event;
    // Row 0 has to hold AgentSetupFailed, row 1 AgentStep, and so on up to McpNoTools in row 57.
    // The row's JSON is printed on failure because two bare numbers would not say which kind is
    // out of place.
    EXPECT_EQ(event.value.index(), tag) << cases[tag].json;
    // Kept in a variable because the parse at the end reads the text that was really produced, not
    // the expected literal.
    std::string line = x::json::to_string(event.to_json());
    // Catches names that are swapped in the kind table. The static_assert in event.cc sees only
    // that the lengths agree, but with entries 0 and 1 exchanged, row 1 would begin with
    // agent_setup_failed here.
    EXPECT_EQ(line, cases[tag].json) << tag;
    EXPECT_EQ(emit::event_line(event), cases[tag].json + "\n") << tag;
    // Reads the line back, which shows that the parser accepts it and that its "event" value is
    // the name kind() reports. kind() returns a view, so it is copied into a string to build the
    // expected Json.
    EXPECT_EQ(x::json::parse(line).at("event"), x::json::Json(std::string(event.kind()))) << tag;
  }
}

// Looks at the first and the last type on their own, with names and numbers written out, so it
// still says something about the order if the big table is edited along with the variant.
TEST(Event, KindNamesInTagOrder) {
  EXPECT_EQ(Event(E::AgentSetupFailed{"x"}).kind(), "agent_setup_failed");
  EXPECT_EQ(Event(E::McpNoTools{"x"}).kind(), "mcp_no_tools");
  EXPECT_EQ(std::variant_size_v<decltype(Event::value)>, 58u);
  // Tags count from 0, so the last of 58 types has index 57.
  EXPECT_EQ(Event(E::McpNoTools{"x"}).value.index(), 57u);
  // Compares two trees instead of two texts, so the way the literal is split over lines plays no
  // part. It also requires numbers read by the parser to equal those stored from int32_t members.
  EXPECT_EQ(Event(E::WorkflowStarted{"i", "j", "e", 1, 2}).to_json(),
            x::json::parse(R"({"event":"workflow_started","id":"i","journal":"j","events":"e",)"
                           R"("first_child":1,"child_count":2})"));
}

}  // namespace
}  // namespace halyard_protocol
