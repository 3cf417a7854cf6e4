#include "halyard_protocol/event.h"

#include <gtest/gtest.h>

namespace halyard_protocol {
namespace {

using E = Event;

TEST(Event, JsonLinesOfEveryShape) {
  Image png = std::get<Image>(Image::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8)));
  JobRecord job;
  job.generation = "g";
  job.id = "j";
  struct Case {
    Event event;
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
  for (const Case& c : cases)
    EXPECT_EQ(x::json::to_string(c.event.to_json()), c.json);
}

TEST(Event, KindNamesInTagOrder) {
  EXPECT_EQ(Event(E::AgentSetupFailed{"x"}).kind(), "agent_setup_failed");
  EXPECT_EQ(Event(E::McpNoTools{"x"}).kind(), "mcp_no_tools");
  EXPECT_EQ(std::variant_size_v<decltype(Event::value)>, 58u);
  EXPECT_EQ(Event(E::McpNoTools{"x"}).value.index(), 57u);
  EXPECT_EQ(Event(E::WorkflowStarted{"i", "j", "e", 1, 2}).to_json(),
            x::json::parse(R"({"event":"workflow_started","id":"i","journal":"j","events":"e",)"
                           R"("first_child":1,"child_count":2})"));
}

}  // namespace
}  // namespace halyard_protocol
