/*
 * Checks the JSON writers by comparing serialized text, so key order and the choice between null
 * and a left-out key are tested along with the values. One test builds up a full job record, one
 * runs a table of small records, and one runs a table of ids through job_storage_name. The tests
 * share no state.
 */
#include "halyard_protocol/job.h"

#include <cmath>

#include <gtest/gtest.h>

namespace halyard_protocol {
namespace {

using x::json::to_string;

// Begins with a nearly empty record to pin down the fixed keys, then fills the same record to
// check the optional ones.
TEST(JobRecord, BaseKeysInOrderWithNulls) {
  JobRecord job;
  job.generation = "g1";
  job.id = std::string("j1");
  job.revision = 2;
  job.command = "make";
  job.started_at_ms = 1'700'000'000'123;
  job.backgrounded_at_ms = 1'700'000'000'456;
  job.output_bytes = 10;
  // The whole text is compared, so an extra, missing or moved key fails here, as would a "data" or
  // "subagent" key for an unset member.
  EXPECT_EQ(to_string(job.to_json()),
            R"({"schema_version":1,"cleanup_error":null,"generation":"g1","id":"j1","revision":2,)"
            R"("command":"make","description":null,"cwd":null,"state":{"kind":"running"},)"
            R"("started_at_ms":1700000000123,"backgrounded_at_ms":1700000000456,)"
            R"("finished_at_ms":null,"last_output_at_ms":null,"output_file":null,)"
            R"("output_persistent":false,"output_bytes":10,"output_chars":0,)"
            R"("output_truncated":false,"invalid_utf8":false,"output_error":null,)"
            R"("persistence_error":null})");
  job.finished_at_ms = 1'700'000'000'789;
  job.state.value = JobState::Exited{0};
  // The optional now holds a JSON null, which must still produce the key.
  job.data = Json(nullptr);
  // Values go by position in SubagentInfo: three strings, then launch, outcome, usage, report and
  // workspace.
  job.subagent = SubagentInfo{
      "worker",
      "fix",
      "s-sr-1",
      {SubagentLaunch::Script{"p.bd", 3}},
      SubagentOutcome{SubagentOutcome::Kind::Failed, "boom"},
      SubagentUsage{SubagentUsage::Known{std::nullopt, 1, 2, std::nullopt, false, std::nullopt}},
      SubagentReport{SubagentReport::Stored{}},
      {Worktree{"w", "/p", "b", "base", {"src/"}, {WorktreeState::Committed{"abc"}}}}};
  std::string text = to_string(job.to_json());
  // From here on only fragments are searched for, since the unchanged keys were already checked in
  // full above.
  EXPECT_NE(text.find(R"("finished_at_ms":1700000000789,)"), std::string::npos);
  EXPECT_NE(text.find(R"("state":{"kind":"exited","code":0})"), std::string::npos);
  // The fragment runs from the last fixed key to the brace that closes the record, which proves
  // that data and subagent come last, in that order. It also shows that usage leaves out its
  // absent steps, cost and note.
  EXPECT_NE(
      text.find(
          R"("persistence_error":null,"data":null,"subagent":{"kind":"worker","label":"fix",)"
          R"("session":"s-sr-1","launch":{"kind":"script","program":"p.bd","call":3},)"
          R"("workspace":{"kind":"worktree","worktree":{"name":"w","path":"/p","branch":"b",)"
          R"("base":"base","allowed_paths":["src/"],"state":{"kind":"committed","commit":"abc"}}},)"
          R"("outcome":{"kind":"failed","reason":"boom"},"usage":{"kind":"known",)"
          R"("prompt_tokens":1,"completion_tokens":2,"source":"result"},)"
          R"("report":{"kind":"stored"}}})"),
      std::string::npos)
      << text;
}

// The rows favour the edge cases: a null text, an absent cost beside a NaN one, alternatives
// without data, and numbers that have to be written as strings.
TEST(JobRecord, SmallRecords) {
  struct Case {
    Json json;
    std::string expected;
  } cases[] = {
      {JobState{JobState::Stopped{"idle"}}.to_json(), R"({"kind":"stopped","reason":"idle"})"},
      {to_json(JobEventKind::Failed), R"("failed")"},
      {to_json(JobStopOutcome::AlreadyTerminal), R"("already_terminal")"},
      {PredictionRecord{4, {PredictionOutcome::Completed{std::nullopt, 3, 1}}}.to_json(),
       R"({"version":1,"source_sequence":4,"outcome":{"kind":"completed","text":null,)"
       R"("input_tokens":3,"output_tokens":1}})"},
      {PredictionOutcome{PredictionOutcome::Cancelled{}}.to_json(), R"({"kind":"cancelled"})"},
      {PredictionOutcome{PredictionOutcome::Failed{"x"}}.to_json(),
       R"({"kind":"failed","message":"x"})"},
      {SubagentUsage{SubagentUsage::Known{5, 1, 2, NAN, true, "u"}}.to_json(),
       R"({"kind":"known","prompt_tokens":1,"completion_tokens":2,"source":"transcript",)"
       R"("steps":5,"cost_usd":"NaN","unaccounted":"u"})"},
      {SubagentUsage{SubagentUsage::Known{std::nullopt, 1, 2, 0.25, false, std::nullopt}}.to_json(),
       R"({"kind":"known","prompt_tokens":1,"completion_tokens":2,"source":"result","cost_usd":0.25})"},
      {SubagentUsage{SubagentUsage::Unavailable{"none"}}.to_json(),
       R"({"kind":"unavailable","reason":"none"})"},
      {WorktreeState{WorktreeState::Unmergeable{{"a", "b"}}}.to_json(),
       R"({"kind":"unmergeable","defects":["a","b"]})"},
      {SubagentWorkspace{SubagentWorkspace::InPlace{}}.to_json(), R"({"kind":"in_place"})"},
      {job_optional_json(std::optional<double>(-INFINITY)), R"("-Infinity")"},
      {job_optional_json(std::optional<double>()), "null"},
  };
  // EXPECT_EQ does not stop the test, so one run reports all the rows that differ.
  for (const Case& c : cases)
    EXPECT_EQ(to_string(c.json), c.expected);
  // Stopping is the last live state and Interrupted the last alternative, so these two lines guard
  // the index comparison in is_terminal.
  EXPECT_FALSE(JobState{JobState::Stopping{}}.is_terminal());
  EXPECT_TRUE(JobState{JobState::Interrupted{}}.is_terminal());
}

// In the first row "AAEC" holds the 6-bit values 0, 0, 4 and 2, which make the bytes 00 01 02. In
// the second, "_-_-" holds 63, 62, 63 and 62 and makes ff ef fe, which covers both URL-safe
// characters. The rows that expect their own id back cover a length of 21, unused bits that are
// set ("w" is 110000, "x" is 110001), a character outside the alphabet, and a plain short id.
TEST(JobRecord, StorageName) {
  struct Case {
    const char* id;
    std::string expected;
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODw", "uuid-000102030405060708090a0b0c0d0e0f"},
      {"_-_-_-_-_-_-_-_-_-_-_w", "uuid-ffeffeffeffeffeffeffeffeffeffeff"},
      {"AAECAwQFBgcICQoLDA0OD", "AAECAwQFBgcICQoLDA0OD"},
      // The same sixteen bytes with the unused low bits of the last character set: not the
      // canonical spelling, so not that job's storage name.
      {"AAECAwQFBgcICQoLDA0ODx", "AAECAwQFBgcICQoLDA0ODx"},
      {"AAECAwQFBgcICQoLDA0OD_", "AAECAwQFBgcICQoLDA0OD_"},
      {"_-_-_-_-_-_-_-_-_-_-_x", "_-_-_-_-_-_-_-_-_-_-_x"},
      {"AAECAwQFBgcICQoLDA0O!w", "AAECAwQFBgcICQoLDA0O!w"},
      {"job-1", "job-1"},
  };
  // The id is added to the message because the expected text alone does not always show which row
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(job_storage_name(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace halyard_protocol
