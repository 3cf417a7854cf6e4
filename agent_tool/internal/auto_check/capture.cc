/*
 * Runs a child program and returns the beginning of its combined output as text, limited to a
 * number of code points. collect_process_output sets up the pipes and spawns the child,
 * read_output_prefix reads chunk by chunk, and decode_complete_chars holds back a character split
 * between two chunks until the rest arrives. Output beyond the limit ends the collection early,
 * without an exit code.
 */
#include "agent_tool/internal/auto_check/capture.h"

#include <algorithm>

#include "agent_tool/internal/script_env/script_env.h"
#include "async/process.h"
#include "async/task_group.h"
#include "x/utf.h"

namespace agent_tool::internal::auto_check {

namespace {

using async::Async;
using async::TaskGroup;
namespace process = async::process;

bool is_continuation(unsigned char byte) {
  // UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
  return (byte & 0xC0) == 0x80;
}

size_t announced_length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // ASCII and bytes that cannot lead a sequence count as complete, so they are not held back.
  return 1;
}

struct CloseReader {
  process::ReadFromProcess& reader;
  ~CloseReader() { reader.close(); }
};

}  // namespace

ToolchainDeadlines& toolchain_deadlines() {
  // One instance serves the whole process, and a change made through the reference is seen by
  // later callers.
  static ToolchainDeadlines deadlines;
  return deadlines;
}

bool is_withheld_variable(std::string_view name) {
  return script_env::is_provider_key(name);
}

size_t incomplete_tail_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const size_t size = bytes.size();
  size_t lead = size - 1;
  if (is_continuation(static_cast<unsigned char>(bytes[lead]))) {
    bool found = false;
    // An unfinished character has at most three bytes, so its lead byte must be among the last
    // three.
    for (size_t back = 2; back <= 3 && back <= size; ++back) {
      if (!is_continuation(static_cast<unsigned char>(bytes[size - back]))) {
        lead = size - back;
        found = true;
        break;
      }
    }
    // The bytes are either a finished four-byte character, as in F0 9F 98 80, or malformed;
    // waiting for more would help neither.
    if (!found) return 0;
  }
  const size_t have = size - lead;
  // E2 82 has 2 of the 3 announced bytes, so 2 are held back; once AC follows, 3 of 3 are present
  // and the result is 0.
  return have < announced_length(static_cast<unsigned char>(bytes[lead])) ? have : 0;
}

std::pair<std::string, std::string> decode_complete_chars(std::string_view bytes) {
  const size_t tail = incomplete_tail_length(bytes);
  const std::string_view complete = bytes.substr(0, bytes.size() - tail);
  std::string text =
      x::utf::is_valid_utf8(complete) ? std::string(complete) : x::utf::utf8_lossy(complete);
  return {std::move(text), std::string(bytes.substr(bytes.size() - tail))};
}

std::string text_prefix_by_chars(std::string_view text, int64_t count) {
  // A negative count would turn into a huge size_t in the cast.
  if (count < 0) count = 0;
  return std::string(x::utf::truncate_code_points(text, static_cast<size_t>(count)));
}

Async<std::pair<std::string, bool>> read_output_prefix(async::io::Reader& reader,
                                                       int64_t max_chars) {
  std::string text;
  int64_t chars = 0;
  int64_t bytes_read = 0;
  std::string pending;
  // A code point takes at most four bytes, so with max_chars 10 these 44 bytes have room for 11 of
  // the widest, enough to show that the limit is passed.
  const int64_t budget = 4 * max_chars + 4;
  for (;;) {
    // At least one byte is asked for even when the budget is used up, so the loop still moves
    // towards the end of the stream or the limit.
    const int64_t ask = std::max<int64_t>(1, std::min<int64_t>(1024, budget - bytes_read));
    std::optional<std::string> chunk = co_await reader.read_some(static_cast<int32_t>(ask));
    if (!chunk) co_return std::pair<std::string, bool>{std::move(text), false};
    bytes_read += static_cast<int64_t>(chunk->size());
    pending += *chunk;
    auto [decoded, rest] = decode_complete_chars(pending);
    pending = std::move(rest);
    chars += static_cast<int64_t>(x::utf::code_point_count(decoded));
    text += decoded;
    // Strictly greater, so output of exactly max_chars characters is not reported as cut.
    if (chars > max_chars)
      co_return std::pair<std::string, bool>{text_prefix_by_chars(text, max_chars), true};
  }
}

Async<ProcessOutput> collect_process_output(std::string program, std::vector<std::string> args,
                                            std::string cwd, int64_t max_chars) {
  auto output_pipe = process::read_from_process(false);
  process::ReadFromProcess& reader = output_pipe.first;
  CloseReader closer{reader};
  process::SpawnOptions options;
  options.stdout = output_pipe.second;
  options.stderr = output_pipe.second;
  // A write end left open in this process would keep the reader from seeing the end of the stream
  // after the child exits.
  output_pipe.second.reset();
  {
    // The child's standard input is a pipe already at its end: the writer closes at once.
    auto input_pipe = process::write_to_process();
    input_pipe.second.close();
    options.stdin = std::move(input_pipe.first);
  }
  options.env = script_env::script_environment();
  // The child gets only the variables chosen by script_environment, not those of this process.
  options.inherit_env = false;
  options.cwd = std::move(cwd);
  // Its own process group, so that a kill at the cap or deadline also reaches what it started.
  options.process_group = true;
  co_return co_await async::with_task_group<ProcessOutput>(
      [&](TaskGroup<ProcessOutput>& group) -> Async<ProcessOutput> {
        Async<process::Process> starting =
            process::spawn(group, std::move(program), std::move(args), std::move(options),
                           process::hard_cancel(), /*no_wait=*/true);
        process::Process child = co_await std::move(starting);
        auto [text, cut] = co_await read_output_prefix(reader, max_chars);
        // Returns without waiting for the child, so there is no exit code to give.
        if (cut) co_return ProcessOutput{std::nullopt, std::move(text), true};
        // The wait comes after reading to the end, because a child blocked on a full pipe would
        // never exit.
        const int32_t code = co_await child.wait();
        co_return ProcessOutput{code, std::move(text), false};
      });
}

}  // namespace agent_tool::internal::auto_check
