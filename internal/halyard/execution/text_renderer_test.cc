/*
 * Feeds hand-built events to the text renderer and compares exact standard output and standard
 * error texts. Most cases go through a helper that runs a list of events through one renderer and
 * joins the texts, so an expectation covers order as well as wording. The renderer keeps a pending
 * message and a session id between events, so what one event prints can depend on those before it.
 * The last tests call the free text functions directly, where edge cases are easier to state than
 * through an event.
 */
#include "internal/halyard/execution/text_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/utf.h"

namespace {

namespace execution = internal::halyard::execution;
using halyard_protocol::Event;
using halyard_protocol::JobEventKind;
using halyard_protocol::JobRecord;
using halyard_protocol::JobState;

// The concatenated (stdout, stderr) texts of a run of events through one renderer.
std::pair<std::string, std::string> render_all(const std::vector<Event>& events) {
  // One renderer serves the whole list, so state carries from event to event, while each call
  // starts with no session and no pending message. Nothing here calls flush(), so a message still
  // pending after the last event is in neither text.
  execution::TextRenderer renderer;
  std::string out;
  std::string err;
  for (const Event& event : events) {
    auto [o, e] = renderer.render(event);
    out += o;
    err += e;
  }
  return {out, err};
}

// The call id is fixed because no expected text contains it. A brief, when given, stands in for
// the tool's name in the printed line.
Event tool_result(std::string name, bool is_error, std::string content,
                  std::optional<std::string> brief = std::nullopt) {
  return Event::ToolResult{"call-1", std::move(name), is_error, std::move(content),
                           std::move(brief)};
}

// The command and the default description differ on purpose: "build" in a line shows that the
// description was used, "tarn build" that the command took its place.
JobRecord job(JobState state, std::optional<std::string> description = "build") {
  JobRecord record;
  record.command = "tarn build";
  record.description = std::move(description);
  record.state = std::move(state);
  return record;
}

// The message is held back when it arrives. The answer that follows has the same text, so the held
// copy is dropped instead of also going to standard error.
TEST(TextRenderer, MessageEqualToTheAnswerIsPrintedOnceOnStdout) {
  const auto [out, err] =
      render_all({Event::AssistantMessage{"All done."}, Event::AgentFinished{"All done."}});
  EXPECT_EQ(out, "All done.\n");
  EXPECT_EQ(err, "");
}

TEST(TextRenderer, MessageBeforeAToolLineIsFlushedAsOneLine) {
  // After folding, "first line second " is 18 characters, so 182 of the 300 x's fit in the limit
  // of 200. The ellipsis comes on top of the limit, as character 201.
  const std::string long_text = "first  line\nsecond\t" + std::string(300, 'x');
  const auto [out, err] = render_all(
      {Event::AssistantMessage{long_text}, tool_result("edit", false, "ok", "edit src/a.bdl")});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "first line second " + std::string(182, 'x') + "\u2026\n\u00b7 edit src/a.bdl\n");
}

// "one" is printed when "two" replaces it as the pending message; "two" is printed at the end
// because it differs from the answer.
TEST(TextRenderer, SecondMessagePrintsTheFirst) {
  const auto [out, err] =
      render_all({Event::AssistantMessage{"one"}, Event::AssistantMessage{"two"},
                  Event::AgentFinished{"answer"}});
  EXPECT_EQ(err, "one\ntwo\n");
  EXPECT_EQ(out, "answer\n");
}

TEST(TextRenderer, AnswerTextRules) {
  EXPECT_EQ(render_all({Event::AgentFinished{" \n\n  "}}).first, "");
  // Only the escape byte and the carriage return are dropped. The rest of the colour sequence,
  // "[31m", is ordinary text and stays.
  EXPECT_EQ(render_all({Event::AgentFinished{"a\x1b[31mred\r\n  \n"}}).first, "a[31mred\n");
  EXPECT_EQ(render_all({Event::AgentFinished{"line 1\n\tline 2  \n\n"}}).first,
            "line 1\n\tline 2\n");
}

TEST(TextRenderer, ToolErrors) {
  struct Case {
    Event event;
    std::string err;
  };
  // "[edit: no match]" loses its enclosing brackets, then the "edit: " prefix, so the tool is
  // named once. In "[edit] no match" the brackets do not enclose the whole line, so they stay and
  // only the part from the dash on is cut. The path of 300 p's shows that errors are not held to
  // the 200 characters of an ordinary line.
  const Case cases[] = {
      {tool_result("edit", true, "error: edit requires arguments.path"),
       "tool error: edit: error: edit requires arguments.path\n"},
      {tool_result("edit", true, "error: edit requires arguments.path", "edit src/a.bdl"),
       "tool error: edit src/a.bdl: error: edit requires arguments.path\n"},
      {tool_result("edit", true, "\n  \n[edit: no match]\nmore"), "tool error: edit: no match\n"},
      {tool_result("edit", true, "[edit] no match \u2014 details"),
       "tool error: edit: [edit] no match\n"},
      {tool_result("job_wait", true, "error: no background job with id 7"),
       "tool error: job_wait: error: no background job with id 7\n"},
      {Event::ToolCallDecodeError{"c", "plan", "bad JSON"}, "tool error: plan: bad JSON\n"},
      {tool_result("worker", true,
                   "error: could not lock the repository: cannot write /" + std::string(300, 'p') +
                       "/lock (Permission denied): its modes (0000) do not let its owner write it"),
       "tool error: worker: error: could not lock the repository: cannot write /" +
           std::string(300, 'p') +
           "/lock (Permission denied): its modes (0000) do not let its owner write it\n"},
      {tool_result("read", true,
                   "error: read failed: OSError(\"@fs.open(): \\\"/p\\\": Permission denied\")"),
       "tool error: read: error: read failed: cannot open /p (Permission denied)\n"},
      {Event::TurnFailed{"agent failed: Failure(x.cc:1:2-3 FAILED: no model)"},
       "error: agent failed: no model\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_all({c.event}).second, c.err);
}

// An error line past its bound loses its middle, at a character boundary: what failed, at its
// start, and why, at its end, both stay.
TEST(TextRenderer, AnErrorLinePastItsBoundKeepsItsCause) {
  const std::string cause = " (Permission denied): its modes (0000) do not let its owner write it";
  // The line is over 12,000 characters before the cut, well past the limit of 8192. Different
  // letters in the two halves of the path let the test see where the cut fell: a p before the
  // ellipsis and a q after it mean that the middle went.
  const std::string path = "/" + std::string(6000, 'p') + std::string(6000, 'q') + "\u00e9/lock";
  const std::string err =
      render_all({tool_result("worker", true, "error: cannot write " + path + cause)}).second;
  EXPECT_TRUE(err.starts_with("tool error: worker: error: cannot write /ppp")) << err.substr(0, 80);
  EXPECT_TRUE(err.ends_with("q\u00e9/lock" + cause + "\n")) << err.substr(err.size() - 200);
  EXPECT_NE(err.find("p\u2026q"), std::string::npos);
  const std::string line = err.substr(0, err.size() - 1);
  // The bound counts characters, not bytes, and the one extra is the ellipsis. The final line feed
  // was taken off above, so it does not count.
  EXPECT_EQ(x::utf::code_point_count(line), static_cast<size_t>(execution::error_line_limit) + 1);
  EXPECT_TRUE(x::utf::is_valid_utf8(line));
}

// Successful results that print nothing: any brief or none for job_wait here, no brief or one that
// only repeats the name for plan, and a brief that points to a background job. Compare the edit
// above, whose brief does give a line.
TEST(TextRenderer, QuietToolResults) {
  for (const Event& event :
       {tool_result("job_wait", false, "done", "job_wait 1"), tool_result("plan", false, "ok"),
        tool_result("plan", false, "ok", "plan"),
        tool_result("bdlx", false, "x", "bdlx \u2192 bg 3")}) {
    EXPECT_EQ(render_all({event}).second, "");
  }
}

TEST(TextRenderer, SessionHintFollowsTheLastSessionStarted) {
  EXPECT_EQ(render_all({Event::MaxStepsExhausted{}}).second, "stopped: max steps exhausted\n");
  // Both starts print their own line, but the hint names s2, since the later id replaces the
  // earlier one. The partial text of the yield does not appear on standard error.
  const auto [out, err] = render_all({Event::SessionStarted{"s1", "/r", std::nullopt},
                                      Event::SessionStarted{"s2", "/r", std::nullopt},
                                      Event::ContextYield{4, "partial"}});
  EXPECT_EQ(err,
            "session s1 (/r)\nsession s2 (/r)\n"
            "stopped at the model's context window \u00b7 continue with --session s2\n");
}

TEST(TextRenderer, OneLineKinds) {
  struct Case {
    Event event;
    std::string err;
  };
  // The reasons given for a failed MCP connection or tool listing are left out of the line, while
  // those for configuration errors are kept. The cases from Usage on must print nothing.
  const Case cases[] = {
      {Event::AgentSetupFailed{"no key"}, "setup failed: no key\n"},
      {Event::StreamRetry{2, 5, "timeout"}, "retrying (2/5): timeout\n"},
      {Event::AgentAborted{"user"}, "aborted: user\n"},
      {Event::TurnFailed{"boom"}, "error: boom\n"},
      {Event::WorkspaceCreated{"/w"}, "created /w\n"},
      {Event::McpConfigIgnored{"why"}, "MCP config ignored: why\n"},
      {Event::McpConfigUnreadable{"/m.json", "gone"}, "MCP config error (/m.json): gone\n"},
      {Event::McpConfigInvalid{"/m.json", "bad"}, "MCP config error (/m.json): bad\n"},
      {Event::McpConnectFailed{"srv", "refused"}, "MCP server `srv` failed to connect\n"},
      {Event::McpListToolsFailed{"srv", "x"}, "MCP server `srv` did not list its tools\n"},
      {Event::McpListToolsTimeout{"srv"}, "MCP server `srv` did not list its tools\n"},
      {Event::Usage{}, ""},
      {Event::AssistantDelta{"x"}, ""},
      {Event::ApprovalResolved{"ap-1", "rejected"}, ""},
      {Event::GoalUnblocked{}, ""},
      {Event::CompactionStarted{1, 2}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_all({c.event}).second, c.err);
}

TEST(TextRenderer, Jobs) {
  struct Case {
    JobEventKind kind;
    JobRecord record;
    std::string err;
  };
  // Two errors and an exit code compete here. The output error wins over both, and its first line
  // that is not blank, "disk full", is what gets printed.
  JobRecord failing = job(JobState{JobState::Exited{1}});
  failing.output_error = "\ndisk full\nmore";
  failing.persistence_error = "later";
  // A child run that failed, and one that exited with an outcome that is no failure.
  JobRecord child = job(JobState{JobState::Exited{71}});
  child.subagent = halyard_protocol::SubagentInfo{};
  // A failed outcome's text takes precedence over the exit code, so the line does not read "exited
  // 71". It also makes the line an error under either event kind.
  child.subagent->outcome = halyard_protocol::SubagentOutcome{
      halyard_protocol::SubagentOutcome::Kind::Failed,
      "exited with code 71 without a result: contain: cannot map"};
  JobRecord timed_out = job(JobState{JobState::Exited{3}});
  timed_out.subagent = halyard_protocol::SubagentInfo{};
  timed_out.subagent->outcome =
      halyard_protocol::SubagentOutcome{halyard_protocol::SubagentOutcome::Kind::TimedOut, ""};
  // The event kind alone does not decide the line. Finished with exit code 0 is a plain line, with
  // code 2 a tool error, and with a job still running nothing at all. Failed with a state that
  // explains nothing falls back to the bare word "failed".
  const Case cases[] = {
      {JobEventKind::Failed, child,
       "tool error: build: failed: exited with code 71 without a result: contain: cannot map\n"},
      {JobEventKind::Finished, child,
       "tool error: build: failed: exited with code 71 without a result: contain: cannot map\n"},
      {JobEventKind::Failed, timed_out, "tool error: build: exited 3\n"},
      {JobEventKind::Started, job(JobState{JobState::Running{}}),
       "\u00b7 build (in the background)\n"},
      {JobEventKind::Started, job(JobState{JobState::Running{}}, std::nullopt),
       "\u00b7 tarn build (in the background)\n"},
      {JobEventKind::Finished, job(JobState{JobState::Exited{0}}), "\u00b7 build (finished)\n"},
      {JobEventKind::Finished, job(JobState{JobState::Exited{2}}), "tool error: build: exited 2\n"},
      {JobEventKind::Finished, job(JobState{JobState::Stopped{"user"}}),
       "\u00b7 build (stopped: user)\n"},
      {JobEventKind::Finished, job(JobState{JobState::Interrupted{}}),
       "\u00b7 build (interrupted)\n"},
      {JobEventKind::Finished, job(JobState{JobState::Running{}}), ""},
      {JobEventKind::Updated, job(JobState{JobState::Running{}}), ""},
      {JobEventKind::Failed, failing, "tool error: build: disk full\n"},
      {JobEventKind::Failed, job(JobState{JobState::Stopping{}}), "tool error: build: failed\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_all({Event::JobChanged{c.kind, c.record}}).second, c.err);
}

TEST(TextRenderer, PendingMessageSurvivesQuietEvents) {
  execution::TextRenderer renderer;
  renderer.render(Event::AssistantMessage{"thinking"});
  // A job can change at any moment, so its line is printed without flushing the message, which may
  // yet prove to be the answer. The next agent step settles that and prints it.
  EXPECT_EQ(
      renderer.render(Event::JobChanged{JobEventKind::Finished, job(JobState{JobState::Exited{0}})})
          .second,
      "\u00b7 build (finished)\n");
  EXPECT_EQ(renderer.pending, "thinking");
  EXPECT_EQ(renderer.render(Event::AgentStep{2}).second, "thinking\n");
  EXPECT_FALSE(renderer.pending);
}

TEST(JobFailure, ByErrorThenState) {
  JobRecord record = job(JobState{JobState::Stopped{"limit"}});
  EXPECT_EQ(execution::job_failure(record), "stopped: limit");
  // Any recorded error outranks the state, and the cleanup error outranks the persistence error.
  // The text is then cut to its first line and trimmed.
  record.persistence_error = "p";
  record.cleanup_error = "  c1\nc2";
  EXPECT_EQ(execution::job_failure(record), "c1");
  EXPECT_EQ(execution::job_failure(job(JobState{JobState::Exited{3}})), "exited 3");
  EXPECT_EQ(execution::job_failure(job(JobState{JobState::Interrupted{}})), "interrupted");
}

TEST(ErrorHeadline, Cases) {
  EXPECT_EQ(execution::error_headline("[", "edit"), "[");
  EXPECT_EQ(execution::error_headline("[]", "edit"), "");
  // Without its brackets this text begins with the separator. Cutting there would leave an empty
  // headline, so the text is kept whole, leading space included.
  EXPECT_EQ(execution::error_headline("[ \u2014 tail]", "edit"), " \u2014 tail");
  EXPECT_EQ(execution::error_headline("edit: x \u2014 y \u2014 z", "edit"), "x");
  EXPECT_EQ(execution::error_headline("", "edit"), "");
}

TEST(TerminalSafeText, ControlsRemoved) {
  EXPECT_EQ(execution::terminal_safe_text("plain\ttext\n"), "plain\ttext\n");
  // The literal is split after \x7f because the c that follows would otherwise be read as another
  // hexadecimal digit. U+0085 is a control and goes; U+00A0 lies just past that range and stays.
  EXPECT_EQ(execution::terminal_safe_text("a\rb\x7f"
                                          "c\u0085d\u00a0e\x01"),
            "abcd\u00a0e");
  // Bidirectional controls go; other characters of the same lead bytes stay.
  EXPECT_EQ(execution::terminal_safe_text("a\u202eb\u2066c\u2069d\u200fe\u061cf"), "abcdef");
  // The dash is E2 80 94 in UTF-8 and the removed U+202E is E2 80 AE, so the last byte has to
  // decide.
  EXPECT_EQ(execution::terminal_safe_text("\u2014\u2026\u00d8\u0620"), "\u2014\u2026\u00d8\u0620");
  // A character cut off at the end of the text passes through unchanged, and the missing third
  // byte must not be read.
  EXPECT_EQ(execution::terminal_safe_text("cut \xe2\x80"), "cut \xe2\x80");
  EXPECT_TRUE(execution::is_terminal_control(0x1B));
  EXPECT_TRUE(execution::is_terminal_control(0x9F));
  EXPECT_FALSE(execution::is_terminal_control(0xA0));
  EXPECT_FALSE(execution::is_terminal_control('\n'));
}

TEST(FirstLine, SkipsBlankLines) {
  // A line of only spaces and tabs counts as blank. Trimming touches the ends alone, so the space
  // inside "x y" stays.
  EXPECT_EQ(execution::first_line("\n \t\n  x y \nz"), "x y");
  EXPECT_EQ(execution::first_line(" \n\n"), "");
}

}  // namespace
