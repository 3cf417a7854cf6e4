// The outside parser: its configuration from the environment and one run of it.
#include <unistd.h>

#include "agent_pattern_repair/pattern_repair.h"
#include "agent_session/session.h"
#include "async/process.h"
#include "async/task_group.h"
#include "async/timeout.h"
#include "halyard_protocol/json_decode.h"
#include "x/sys.h"
#include "x/text.h"
#include "x/utf.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace agent_pattern_repair {

namespace {

namespace process = async::process;
using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;
using Kind = PatternValidationError::Kind;

// The model services' keys and this program's own settings stay with the host.
bool withheld(std::string_view name) {
  // The first three are compared as whole names and the last as a prefix, so the variable that
  // configures the validator is itself withheld from it.
  return name == "DEEPSEEK" || name == "KIMI" || name == "GLM" || name.starts_with("HALYARD_");
}

// Builds the parser's environment as a copy of this process's own, minus the withheld names. An
// entry without "=" has no name to check and is skipped.
process::Env validator_environment() {
  process::Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable(*entry);
    const size_t eq = variable.find('=');
    if (eq == std::string_view::npos || withheld(variable.substr(0, eq))) continue;
    // Splits at the first "=" only, so A=b=c gives the name A and the value b=c.
    env.emplace_back(std::string(variable.substr(0, eq)), std::string(variable.substr(eq + 1)));
  }
  return env;
}

// Everything the stream carries, of which the first `validator_output_cap` bytes are kept; the
// rest is read and dropped so the parser never blocks on a full pipe. A cap that falls inside a
// character drops that character, so valid output stays valid.
async::Async<std::string> read_capped(process::ReadFromProcess& reader) {
  std::string kept;
  bool cut = false;
  while (true) {
    std::optional<std::string> chunk = co_await reader.read_some();
    if (!chunk) break;
    // Cannot wrap below zero, because kept never grows past the cap. Once it is full, room is 0
    // and later chunks are read without being stored.
    const size_t room = validator_output_cap - kept.size();
    // Stays true once set. With 10 bytes of room, a chunk of 10 fits without a cut, while one of
    // 11 loses a byte and counts as cut.
    cut = cut || chunk->size() > room;
    kept.append(*chunk, 0, std::min(chunk->size(), room));
  }
  reader.close();
  // Done only after a real cut. A stream that ends in half a character on its own is left as it
  // is, so that diagnostic_of rejects it.
  if (cut) kept.resize(x::utf::drop_cut_sequence(kept).size());
  co_return kept;
}

// Runs the program once and returns its exit code with both output streams. The lambdas below
// refer to these parameters and locals, which works because the coroutine waits for the whole task
// group before it ends.
async::Async<process::CollectedBoth> collect(std::string program, std::vector<std::string> args,
                                             std::string cwd) {
  auto out_pipe = process::read_from_process(false);
  auto err_pipe = process::read_from_process(false);
  auto input = process::write_to_process();
  // The parser reads end of file at once: the pattern is an argument, never its input.
  input.second.close();
  process::SpawnOptions options;
  options.env = validator_environment();
  // Without this the filtered list would not be the whole environment, and the withheld names
  // could reach the parser.
  options.inherit_env = false;
  options.stdin = input.first;
  options.stdout = std::move(out_pipe.second);
  options.stderr = std::move(err_pipe.second);
  options.cwd = std::move(cwd);
  options.process_group = true;
  process::ReadFromProcess& out_reader = out_pipe.first;
  process::ReadFromProcess& err_reader = err_pipe.first;
  co_return co_await async::with_task_group<process::CollectedBoth>(
      [&](async::TaskGroup<process::CollectedBoth>& group) -> async::Async<process::CollectedBoth> {
        // The process and both readers run side by side. If reading began only after the exit, a
        // parser that fills a pipe would block on writing and never exit.
        async::Task<int32_t> runner = group.spawn(
            [&]() {
              return process::run(program, args, std::move(options), process::hard_cancel());
            },
            false, false);
        async::Task<std::string> out =
            group.spawn([&]() { return read_capped(out_reader); }, false, false);
        async::Task<std::string> err =
            group.spawn([&]() { return read_capped(err_reader); }, false, false);
        process::CollectedBoth both;
        // Waiting for the exit first is fine since the readers are already draining the pipes.
        both.exit_code = co_await runner.wait();
        both.stdout = co_await out.wait();
        both.stderr = co_await err.wait();
        co_return both;
      });
}

// Picks the text shown to the model: trimmed standard error, then trimmed standard output if that
// is empty, then a fixed sentence. Both streams must be valid UTF-8, even the one that is not
// used, or the call throws.
std::string diagnostic_of(const process::CollectedBoth& output) {
  for (const std::string* stream : {&output.stderr, &output.stdout}) {
    if (!x::utf::is_valid_utf8(*stream)) {
      throw x::Failure("the validator's output is not valid UTF-8");
    }
  }
  std::string text(x::text::trim(output.stderr));
  if (text.empty()) text = x::text::trim(output.stdout);
  if (text.empty()) return "Pattern validation failed without a diagnostic.";
  // The length is counted in UTF-16 units. A text of 1500 letters is cut to 1000 and gets three
  // dots, so the result may exceed the limit by those three.
  if (static_cast<int64_t>(x::utf::utf16_length(text)) <= diagnostic_limit) return text;
  // truncate_utf16 never splits a code point, so a surrogate pair is kept whole or dropped.
  return std::string(x::utf::truncate_utf16(text, diagnostic_limit)) + "...";
}

}  // namespace

// The base class is initialised first and takes a copy of the diagnostic, so moving it into the
// member afterwards is harmless. For Unavailable, what() gives the fixed text and the reason is
// found only in diagnostic.
PatternValidationError::PatternValidationError(Kind kind, std::string diagnostic)
    : std::runtime_error(kind == Kind::Invalid ? diagnostic : std::string(unavailable_text)),
      kind(kind),
      diagnostic(std::move(diagnostic)) {}

PatternRepairValidator PatternRepairValidator::from_json(const Json& value,
                                                         const std::string& path) {
  RecordReader reader{record_object(value, path, "PatternRepairValidator"), path};
  PatternRepairValidator validator;
  // Both keys go through field and finish, so prefix_args has to be given even if it is an empty
  // array.
  reader.field("command", validator.command);
  reader.field("prefix_args", validator.prefix_args);
  reader.finish();
  return validator;
}

std::optional<PatternRepairValidator> pattern_repair_validator_from_environment() {
  const char* value = ::getenv("HALYARD_PATTERN_REPAIR_VALIDATOR");
  if (value == nullptr) return std::nullopt;
  std::optional<PatternRepairValidator> validator;
  try {
    validator = PatternRepairValidator::from_json(x::json::parse(value, 1024), "");
  } catch (const std::exception&) {
    // A configuration that does not decode is the same as none; its message helps nobody.
    return std::nullopt;
  }
  // A blank command could not be started, so it is treated as no configuration.
  if (agent_session::is_blank(validator->command)) return std::nullopt;
  return validator;
}

async::Async<void> run_pattern_repair_validator(PatternRepairValidator validator,
                                                std::string pattern, std::string workspace_root) {
  // The configured arguments come first, then the fixed ones: a script v.py and the pattern p give
  // v.py dump --expr p --strict-check --exit-code. The pattern is one element of the list, so
  // spaces or quotes in it do not split it.
  std::vector<std::string> args = validator.prefix_args;
  for (std::string word : {std::string("dump"), std::string("--expr"), pattern,
                           std::string("--strict-check"), std::string("--exit-code")})
    args.push_back(std::move(word));
  std::optional<process::CollectedBoth> output;
  // Together with output this separates the outcomes: false means the run threw, true with an
  // empty output means it timed out, and true with an output means there is an exit code to judge.
  bool started = true;
  try {
    auto ran = co_await async::with_timeout_opt(validator_time_limit_ms, [&]() {
      return collect(validator.command, args, workspace_root);
    });
    if (ran) output = std::move(*ran);
  } catch (const async::Cancelled&) {
    // Cancellation is passed on to the caller. It must not be reported as an unavailable
    // validator, which would let the run continue.
    throw;
  } catch (const std::exception&) {
    started = false;
  }
  // The diagnostic is empty, so the model sees only the general sentence that validation is
  // unavailable.
  if (!started) throw PatternValidationError(Kind::Unavailable, "");
  if (!output) {
    throw PatternValidationError(Kind::Unavailable,
                                 "the validator did not finish within " +
                                     std::to_string(validator_time_limit_ms / 1000) +
                                     " s; the candidate is unvalidated");
  }
  // Exit code 0 is the only acceptance. Any other code counts as a verdict against the pattern,
  // with the diagnostic taken from the output.
  if (output->exit_code == 0) co_return;
  throw PatternValidationError(Kind::Invalid, diagnostic_of(*output));
}

}  // namespace agent_pattern_repair
