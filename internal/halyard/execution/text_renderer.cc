/*
 * Turns the events of a run into two texts, one for standard output and one for the error stream.
 * Only the final answer goes to the first; progress, notes and errors go to the second. An
 * assistant message is held in `pending` until a later event shows whether it was the final answer
 * or a remark along the way, so events must be rendered in the order they occur. The session id is
 * remembered as well, for the hint on how to continue. Text from outside is stripped of terminal
 * controls by the helpers before it is added.
 */
#include "internal/halyard/execution/text_renderer.h"

#include <limits>
#include <type_traits>

#include "cli/cli.h"
#include "x/text.h"
#include "x/utf.h"
#include "x/words.h"

namespace internal::halyard::execution {
namespace {

using halyard_protocol::Event;
using halyard_protocol::JobEventKind;
using halyard_protocol::JobRecord;
using halyard_protocol::JobState;

std::string job_label(const JobRecord& job) {
  return job.description ? *job.description : job.command;
}

// How a job that exited with `code` ended; for a child run that failed, the reason its parent's
// model reads as well.
std::string exit_text(const JobRecord& job, int32_t code) {
  // The outcome's reason is used only if the job is a child run, has an outcome and that outcome
  // is Failed; otherwise the exit code is all there is to tell.
  if (job.subagent && job.subagent->outcome &&
      job.subagent->outcome->kind == halyard_protocol::SubagentOutcome::Kind::Failed)
    return "failed: " + job.subagent->outcome->reason;
  return "exited " + std::to_string(code);
}

}  // namespace

bool is_terminal_control(char32_t c) {
  // Tab and newline are kept as layout. Carriage return and escape count as controls, as do DEL
  // and the C1 range.
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Removes the control characters themselves and nothing around them: an escape byte followed by
// "[31mred" leaves "[31mred", which a terminal shows as plain text.
std::string terminal_safe_text(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  // The one-byte controls, the two-byte C1 controls (0xC2 0x80-0x9F) and the bidirectional
  // controls (0xD8 0x9C, 0xE2 0x80/0x81 ...), which would show the answer in another order than
  // it reads.
  auto control_at = [&](const unsigned char* p) -> int {
    // The result is the number of bytes to drop at this position, 0 for a byte to keep.
    if (*p < 0x80) return is_terminal_control(*p) ? 1 : 0;
    // Bytes 0x80-0x9F count only after 0xC2. Elsewhere they are the tail of ordinary characters,
    // such as 0xC3 0x80, and dropping them would break the text. The bound keeps the look-ahead
    // inside the buffer.
    if (*p == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
    if (*p != 0xD8 && *p != 0xE2) return 0;
    const int length = x::utf::sequence_length(p, end);
    if (length < 2) return 0;
    return x::text::is_bidi_control(x::utf::code_point_of(p, length)) ? length : 0;
  };
  const unsigned char* p = begin;
  // Text without controls, the plain case, is returned in one copy; the slower loop starts only at
  // the first control.
  while (p < end && control_at(p) == 0)
    ++p;
  if (p == end) return std::string(text);
  std::string out(text.substr(0, static_cast<size_t>(p - begin)));
  while (p < end) {
    const int skip = control_at(p);
    if (skip > 0) {
      p += skip;
    } else {
      // Copying single bytes cannot split a kept character: its continuation bytes are 0x80-0xBF,
      // and none of the tests in control_at matches those as a first byte.
      out += static_cast<char>(*p);
      ++p;
    }
  }
  return out;
}

std::string answer_output(std::string_view answer) {
  // A blank answer gives no output at all, not even a newline.
  if (cli::is_blank(answer)) return {};
  std::string out = terminal_safe_text(x::text::trim_end(answer));
  out += '\n';
  return out;
}

void line(std::string& builder, std::string_view text) {
  // Cuts at 200, which suits notes; errors go through error_line, which keeps their end too.
  builder += cli::terminal_safe_line(text, 200);
  builder += '\n';
}

void error_line(std::string& builder, std::string_view text) {
  // The largest limit turns off the cut in terminal_safe_line, because that would lose the end of
  // the message before the code below can save it.
  const std::string shown =
      cli::terminal_safe_line(x::words::in_words(text), std::numeric_limits<int32_t>::max());
  const std::size_t length = x::utf::code_point_count(shown);
  if (length <= static_cast<std::size_t>(error_line_limit)) {
    builder += shown;
  } else {
    // The line's start says what failed and its end why: the middle goes.
    const std::size_t kept_end = error_line_limit / 2;
    // The start gets the larger half when the limit is odd: a limit of 11 would keep 6 code
    // points, the ellipsis and the last 5.
    builder += x::utf::truncate_code_points(shown, error_line_limit - kept_end);
    builder += "\u2026";
    std::size_t from = shown.size();
    for (std::size_t taken = 0; taken < kept_end;) {
      --from;
      // Walks back over whole UTF-8 characters by counting only bytes that are not continuation
      // bytes: of 0xC3 0xA9, only 0xC3 counts. The text is longer than the limit here, so `from`
      // cannot run below zero.
      if ((static_cast<unsigned char>(shown[from]) & 0xC0) != 0x80) ++taken;
    }
    builder += std::string_view(shown).substr(from);
  }
  builder += '\n';
}

// Gives the first line that is not blank, trimmed: "\n  boom\nx" gives "boom". Empty or blank text
// gives an empty string.
std::string first_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline, find gives npos and the minimum makes the end of the text the end
    // of the line. The next start is then past the size, which ends the loop.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view trimmed = cli::trim(text.substr(start, end - start));
    if (!trimmed.empty()) return std::string(trimmed);
    start = end + 1;
  }
  return {};
}

std::string error_headline(std::string_view content, std::string_view tool_name) {
  std::string head = first_line(content);
  // The size test also guards front and back, which must not be called on an empty string.
  if (head.size() >= 2 && head.front() == '[' && head.back() == ']') {
    head = head.substr(1, head.size() - 2);
  }
  std::string prefix(tool_name);
  prefix += ": ";
  if (head.starts_with(prefix)) head.erase(0, prefix.size());
  const size_t dash = head.find(" \u2014 ");
  if (dash == std::string::npos) return head;
  std::string before = head.substr(0, dash);
  // When nothing but blanks stands before the dash, the whole text is kept, as the cut would leave
  // an empty headline.
  if (cli::is_blank(before)) return head;
  return before;
}

std::string job_failure(const JobRecord& job) {
  // The order is the priority: the first error that is set wins, and the job's state is consulted
  // only when none of the three is.
  for (const std::optional<std::string>* error :
       {&job.cleanup_error, &job.output_error, &job.persistence_error}) {
    if (*error) return first_line(**error);
  }
  return std::visit(
      [&job](const auto& state) -> std::string {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, JobState::Exited>) {
          return exit_text(job, state.code);
        } else if constexpr (std::is_same_v<S, JobState::Stopped>) {
          return "stopped: " + state.reason;
        } else if constexpr (std::is_same_v<S, JobState::Interrupted>) {
          return "interrupted";
        } else {
          return "failed";
        }
      },
      job.state.value);
}

void TextRenderer::flush(std::string& err) {
  // A held message goes to the error stream as a note cut to one line. Calling this with nothing
  // held adds nothing, so branches can call it freely.
  if (pending) line(err, *pending);
  pending.reset();
}

std::string TextRenderer::continue_hint() const {
  // Before a session has started there is nothing to continue, so the hint is empty and the line
  // simply ends earlier.
  if (!session) return {};
  return " \u00b7 continue with --session " + *session;
}

// Each call returns only the text this event adds. An event type without a branch gives two empty
// strings.
std::pair<std::string, std::string> TextRenderer::render(const Event& event) {
  std::string out;
  std::string err;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Event::AgentSetupFailed>) {
          error_line(err, "setup failed: " + kind.error);
        } else if constexpr (std::is_same_v<K, Event::AgentStep>) {
          flush(err);
        } else if constexpr (std::is_same_v<K, Event::StreamRetry>) {
          flush(err);
          line(err, "retrying (" + std::to_string(kind.attempt) + "/" +
                        std::to_string(kind.max_attempts) + "): " + kind.reason);
        } else if constexpr (std::is_same_v<K, Event::AgentAborted>) {
          flush(err);
          error_line(err, "aborted: " + kind.reason);
        } else if constexpr (std::is_same_v<K, Event::AgentFinished>) {
          // If the held message is the answer itself, it is dropped, or the user would see it
          // twice, once on each stream. A different one is an earlier remark and is shown first.
          if (pending && *pending != kind.answer) flush(err);
          pending.reset();
          out = answer_output(kind.answer);
        } else if constexpr (std::is_same_v<K, Event::MaxStepsExhausted>) {
          flush(err);
          line(err, "stopped: max steps exhausted" + continue_hint());
        } else if constexpr (std::is_same_v<K, Event::TurnFailed>) {
          flush(err);
          error_line(err, "error: " + kind.error);
        } else if constexpr (std::is_same_v<K, Event::AssistantMessage>) {
          flush(err);
          // The previous message has just been flushed, so at most one is held. A blank one is not
          // held, which avoids an empty note line.
          if (!cli::is_blank(kind.content)) pending = kind.content;
        } else if constexpr (std::is_same_v<K, Event::ToolResult>) {
          flush(err);
          // Successful results of these three tools are not shown; their errors still are.
          const bool job_tool = kind.tool_name == "job_output" || kind.tool_name == "job_wait" ||
                                kind.tool_name == "job_stop";
          if (kind.is_error) {
            // The headline drops the tool's name from the content because the name or the brief
            // already stands in front of it.
            error_line(err, "tool error: " + (kind.brief ? *kind.brief : kind.tool_name) + ": " +
                                error_headline(kind.content, kind.tool_name));
          } else if (!job_tool && kind.brief && !kind.brief->starts_with("bdlx \u2192 bg ") &&
                     *kind.brief != kind.tool_name) {
            // A brief is shown only when it says more than the tool's name. Those that begin with
            // the background marker are left out, as a started job gets its own line from
            // render_job.
            line(err, "\u00b7 " + *kind.brief);
          }
        } else if constexpr (std::is_same_v<K, Event::ToolCallDecodeError>) {
          flush(err);
          error_line(err, "tool error: " + kind.tool_name + ": " + kind.error);
        } else if constexpr (std::is_same_v<K, Event::JobChanged>) {
          // No flush here: a job may change between the last message and AgentFinished, and
          // flushing would print the answer as a note before it is printed as the answer.
          // render_job flushes for Started alone.
          render_job(kind.kind, kind.job, err);
        } else if constexpr (std::is_same_v<K, Event::ContextYield>) {
          flush(err);
          line(err, "stopped at the model's context window" + continue_hint());
        } else if constexpr (std::is_same_v<K, Event::SessionStarted>) {
          // Kept for continue_hint, which later stop lines use.
          session = kind.session;
          line(err, "session " + kind.session + " (" + kind.session_root + ")");
        } else if constexpr (std::is_same_v<K, Event::WorkspaceCreated>) {
          line(err, "created " + kind.dir);
        } else if constexpr (std::is_same_v<K, Event::McpConfigIgnored>) {
          line(err, "MCP config ignored: " + kind.reason);
        } else if constexpr (std::is_same_v<K, Event::McpConfigUnreadable> ||
                             std::is_same_v<K, Event::McpConfigInvalid>) {
          line(err, "MCP config error (" + kind.path + "): " + kind.error);
        } else if constexpr (std::is_same_v<K, Event::McpConnectFailed>) {
          line(err, "MCP server `" + kind.server + "` failed to connect");
        } else if constexpr (std::is_same_v<K, Event::McpListToolsFailed> ||
                             std::is_same_v<K, Event::McpListToolsTimeout>) {
          line(err, "MCP server `" + kind.server + "` did not list its tools");
        }
      },
      event.value);
  return {std::move(out), std::move(err)};
}

void TextRenderer::render_job(halyard_protocol::JobEventKind kind, const JobRecord& job,
                              std::string& err) {
  const std::string label = job_label(job);
  switch (kind) {
    case JobEventKind::Started:
      // The held remark came before the job was started, so it is printed ahead of the job's line.
      flush(err);
      line(err, "\u00b7 " + label + " (in the background)");
      return;
    case JobEventKind::Failed:
      // Uses job_failure, which looks at the job's recorded errors first; the Finished path below
      // goes by the state alone.
      error_line(err, "tool error: " + label + ": " + job_failure(job));
      return;
    case JobEventKind::Updated:
      return;
    case JobEventKind::Finished:
      break;
  }
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, JobState::Exited>) {
          // Exit code 0 is a plain note; any other code is an error line, which keeps both ends of
          // a long reason.
          if (state.code == 0) {
            line(err, "\u00b7 " + label + " (finished)");
          } else {
            error_line(err, "tool error: " + label + ": " + exit_text(job, state.code));
          }
        } else if constexpr (std::is_same_v<S, JobState::Stopped>) {
          // A stop or an interruption is reported as a note and not as a tool error. Any other
          // state of a finished job adds no line.
          line(err, "\u00b7 " + label + " (stopped: " + state.reason + ")");
        } else if constexpr (std::is_same_v<S, JobState::Interrupted>) {
          line(err, "\u00b7 " + label + " (interrupted)");
        }
      },
      job.state.value);
}

}  // namespace internal::halyard::execution
