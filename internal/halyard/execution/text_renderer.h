// The text form of events for `run`: short progress lines on standard error and the final
// answer on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halyard_protocol/event.h"
#include "halyard_protocol/job.h"

namespace internal::halyard::execution {

class TextRenderer {
 public:
  // The session the run records to, from the last session_started event.
  std::optional<std::string> session;
  // The latest assistant message not printed yet.
  std::optional<std::string> pending;

  // The (standard output, standard error) texts of one event; either may be empty.
  std::pair<std::string, std::string> render(const halyard_protocol::Event& event);
  // Prints the pending message as a line into `err` and forgets it.
  void flush(std::string& err);
  // " · continue with --session <id>", or nothing before a session is known.
  std::string continue_hint() const;

 private:
  void render_job(halyard_protocol::JobEventKind kind, const halyard_protocol::JobRecord& job,
                  std::string& err);
};

// Appends one terminal line: at most 200 characters, whitespace folded, controls dropped.
void line(std::string& builder, std::string_view text);
// The longest error line, in characters: far more than a refusal with its path and its cause.
inline constexpr int32_t error_line_limit = 8192;
// Appends one line that says why something failed: as line() does, with raw error forms in words
// (x/words.h), and longer: only a line past error_line_limit is cut, in its middle, so that
// its cause (at its end) is still read.
void error_line(std::string& builder, std::string_view text);
// The first line that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view text);
// The gist of a failed tool's content: its first line without enclosing brackets, without the
// tool's own name as prefix, and cut at the first " — ".
std::string error_headline(std::string_view content, std::string_view tool_name);
// Why a background job failed, in a few words.
std::string job_failure(const halyard_protocol::JobRecord& job);
// The text with every terminal control and bidirectional control removed; tab and line feed
// stay.
std::string terminal_safe_text(std::string_view text);
// An answer as standard output shows it: end-trimmed, terminal-safe, one line feed after it;
// nothing for a blank answer.
std::string answer_output(std::string_view answer);
bool is_terminal_control(char32_t c);

}  // namespace internal::halyard::execution
