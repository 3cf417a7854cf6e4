/*
 * Compiles a staged snippet in a child process and reports the result as either a Built, with
 * artifact path and notes, or an Answer that ends the call with an error text. build_snippet
 * drives the sequence: arguments, optional confinement, a new log file, start and wait under a
 * deadline, then the exit status, the report lines in the log and a check that the artifact
 * exists. The child writes both output streams to the log, which is read back through the
 * descriptor kept open here. A timeout, an exception from the run or a cancelled artifact check
 * calls `invalidate`; a build that ends with a nonzero status does not.
 */
#include "agent_tool/bdlx/build.h"

#include <unistd.h>

#include "agent_tool/bdlx/call_dir.h"
#include "agent_tool/bdlx/wording.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process_descriptor.h"
#include "async/timeout.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::bdlx {

namespace sandbox = ::agent_tool::internal::sandbox;

namespace {

// Matched as plain text at the start of a trimmed line, before any parsing: a report with a space
// after the brace or with another key first is not recognized.
constexpr std::string_view kReportPrefix = "{\"artifacts_path\"";

// The views point into `text`, which must outlive them. A trailing newline yields one more empty
// line: "a\n" gives "a" and "", and empty text gives a single empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

ToolAction build_answer(std::string text) {
  return respond(std::move(text), {}, true, std::string("bdlx build"));
}

}  // namespace

async::Async<async::process::StartedChild> start_command(
    std::string program, std::vector<std::string> args,
    std::function<async::process::SpawnOptions()> make_options, bool confined) {
  try {
    const async::process::SpawnOptions options = make_options();
    co_return co_await async::process::raw_spawn(program, args, options, "@process.run()");
  } catch (const async::os_error::OSError& error) {
    // Without confinement the failure is the command's own, so the OSError goes on unchanged; only
    // a confined start turns into a sandbox error, which keeps the errno.
    if (!confined) throw;
    throw sandbox::sandbox_not_spawned(program, error.error_number);
  }
}

void check_sandbox_set_up(bool confined, std::int32_t status, std::string_view output) {
  // An unconfined command could end with the same status and text by itself, so its output is not
  // searched for a sandbox refusal.
  if (!confined) return;
  if (std::optional<std::string> refusal = sandbox::sandbox_setup_refusal(status, output))
    throw sandbox::SandboxStartError(*refusal);
}

std::vector<std::string> build_arguments(const std::string& build_dir, bool warnings) {
  std::vector<std::string> args{"run",          "-q",           build_dir + "/snippet.bdlx",
                                "--build-only", "--target-dir", build_dir + "/_build"};
  // The list is given only when warnings are off: six arguments then become eight.
  if (!warnings) {
    args.emplace_back("--warn-list");
    args.emplace_back(kWarnList);
  }
  return args;
}

// Looks for the artifact path in the raw build output. Lines that do not parse, or whose array is
// missing, empty or led by something other than a string, are passed over and do not clear a path
// found earlier.
std::optional<std::string> parse_artifacts_path(std::string_view output) {
  std::optional<std::string> found;
  for (std::string_view line : lines_of(output)) {
    const std::string_view text = x::text::trim(line);
    if (!text.starts_with(kReportPrefix)) continue;
    try {
      const x::json::Json report = x::json::parse(text, 1024);
      const x::json::Json* paths = report.find("artifacts_path");
      if (paths == nullptr || !paths->is_array() || paths->as_array().empty()) continue;
      // Assigning instead of returning lets the last usable report win: reports of "/a" and then
      // "/b" give "/b".
      if (const std::string* path = paths->as_array().front().if_string()) found = *path;
    } catch (const x::json::ParseError&) {
    }
  }
  return found;
}

// Drops report lines by prefix alone, so a broken report, which yields no path in
// parse_artifacts_path, is kept out of the notes too.
std::string strip_artifact_report(std::string_view output) {
  std::string kept;
  bool first = true;
  for (std::string_view line : lines_of(output)) {
    if (x::text::trim(line).starts_with(kReportPrefix)) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return std::string(x::text::trim(kept));
}

std::string cap_build_notes(std::string notes) {
  // The limit counts UTF-16 units, not bytes, so non-ASCII text may take more than 8000 bytes and
  // still be returned whole, without the marker.
  if (x::utf::utf16_length(notes) <= kBuildNotesCap) return notes;
  // Keep the first 8000 UTF-16 units, one fewer when the cut would split a surrogate pair.
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < notes.size()) {
    const unsigned char lead = static_cast<unsigned char>(notes[at]);
    // The lead byte gives the sequence length, which holds for valid UTF-8. Four-byte characters
    // lie above U+FFFF and take two UTF-16 units; shorter ones take one.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::size_t width = length == 4 ? 2 : 1;
    // With 7999 letters and then an emoji, 7999 + 2 is over 8000, so the cut falls before the
    // emoji.
    if (units + width > kBuildNotesCap) break;
    units += width;
    at += length;
  }
  // `at` stands on a character boundary here. The marker is added on top of the cap, so a
  // truncated result is longer than 8000 units.
  notes.resize(at);
  return notes + "\n[bdlx: build warnings truncated at 8000 characters]";
}

async::Async<BuildOutcome> build_snippet(std::string files_root, std::string run_dir,
                                         std::string build_dir, std::function<void()> invalidate,
                                         std::optional<std::string> cwd, bool warnings,
                                         std::int64_t deadline_ms, int stdin_fd,
                                         std::vector<std::string> rewrite_dirs,
                                         std::string display_name, Confine confine) {
  const auto mark_aborted = [&] {
    // The callback may be empty, and calling an empty std::function throws std::bad_function_call.
    if (invalidate) invalidate();
  };
  std::string program = "tarn";
  std::vector<std::string> args = build_arguments(build_dir, warnings);
  async::process::Env env_settings;
  std::optional<async::process::Handover> handover;
  bool confined = false;
  if (confine) {
    // Copies go to `confine`, because the originals are still needed when it returns none.
    std::string confined_program = program;
    std::vector<std::string> confined_args = args;
    auto replaced = co_await confine(std::move(confined_program), std::move(confined_args));
    if (replaced) {
      program = std::move(replaced->program);
      args = std::move(replaced->args);
      env_settings = std::move(replaced->env);
      handover = std::move(replaced->handover);
      confined = true;
    }
  }
  const std::string log = run_dir + "/build.log";
  // create_call_file opens with O_EXCL, so a build.log already in `run_dir` is an error: each
  // build needs a run directory without one.
  const OwnedFile log_file = co_await create_call_file(files_root, log, std::string{});
  using Result = std::pair<std::int32_t, std::string>;
  std::optional<Result> finished;
  try {
    auto body = [&]() -> async::Async<Result> {
      auto options = [&]() {
        async::process::SpawnOptions made;
        // The child gets a duplicate, so the borrowed `stdin_fd` stays open for the caller to
        // close.
        made.stdin = async::process::redirect_from_descriptor(duplicate_descriptor(stdin_fd));
        // Both streams are duplicates of one open file in append mode, so neither overwrites the
        // other and the log keeps them in the order written.
        made.stdout = async::process::redirect_to_descriptor(log_file.duplicate());
        made.stderr = async::process::redirect_to_descriptor(log_file.duplicate());
        made.cwd = cwd.value_or(".");
        made.env = ::agent_tool::internal::script_env::script_environment(env_settings);
        // The child sees only what script_environment returns; inheriting as well would pass on
        // the variables of this process.
        made.inherit_env = false;
        made.handover = handover;
        return made;
      };
      const async::process::CancellationHandler stop = async::process::graceful_cancel(5000);
      std::string run_program = program;
      std::vector<std::string> run_args = args;
      async::process::StartedChild child =
          co_await start_command(std::move(run_program), std::move(run_args), options, confined);
      const std::int32_t status = co_await async::process::wait_under_cancellation(
          std::move(child), stop, "@process.run()");
      // Comes before the status and log are judged, so that a cancelled run is not reported as a
      // failed build.
      async::check_cancellation();
      std::string output = read_capped_descriptor(log_file.fd(), log);
      // A SandboxStartError raised here passes through the catch below, so it also invalidates the
      // build.
      check_sandbox_set_up(confined, status, output);
      co_return Result{status, std::move(output)};
    };
    auto timed =
        co_await async::with_timeout_opt(static_cast<std::int32_t>(deadline_ms), std::move(body));
    if (timed) finished = std::move(*timed);
  } catch (...) {
    // The run may have stopped halfway and left a partial `_build`, so it is marked before the
    // exception, cancellation included, goes on.
    mark_aborted();
    throw;
  }
  if (!finished) {
    mark_aborted();
    co_return Answer{build_answer(
        "bdlx: the BUILD did not finish within " + duration_label(deadline_ms) +
        " and was cancelled \u2014 the program never ran. Compilation or a dependency download "
        "stalled; retrying is faster than it looks (downloaded modules are cached).")};
  }
  const auto& [status, output] = *finished;
  // Only the text for the reader gets its paths rewritten; `output` stays raw because the artifact
  // path must be the real one.
  const std::string shown = rewrite_temp_paths(output, rewrite_dirs, display_name);
  if (status != 0) {
    const std::string code = std::to_string(status);
    if (x::text::trim(shown).empty()) {
      co_return Answer{build_answer("bdlx: the BUILD failed (exit " + code +
                                    ") with no output \u2014 the program never ran")};
    }
    co_return Answer{build_answer("[bdlx: BUILD failed (exit " + code +
                                  ") \u2014 the program never ran; the output below is the "
                                  "build's]\n" +
                                  shown)};
  }
  // Without a usable report the path falls back to the place under the `--target-dir` given in
  // build_arguments.
  const std::string artifact = parse_artifacts_path(output).value_or(
      build_dir + "/_build/wasm/debug/build/single/single.wasm");
  bool exists = false;
  std::optional<std::string> unverifiable;
  try {
    std::string probe = artifact;
    exists = co_await async::fs::exists(std::move(probe));
  } catch (const async::Cancelled&) {
    mark_aborted();
    throw;
  } catch (const std::exception& error) {
    // Kept apart from `exists`: a probe that failed does not show that the artifact is missing.
    unverifiable = error.what();
  }
  if (unverifiable) {
    co_return Answer{
        build_answer("bdlx: the build succeeded but its artifact could not be verified (" +
                     *unverifiable + ") \u2014 a filesystem fault, not a problem in `source`.")};
  }
  if (!exists) {
    co_return Answer{build_answer("bdlx: the build reported success but its artifact is missing (" +
                                  artifact +
                                  ") \u2014 a toolchain fault, not a problem in `source`; retry, "
                                  "and report it if it persists.")};
  }
  // Report lines are stripped before the cap is applied, so they use up none of the 8000 units.
  co_return Built{artifact, cap_build_notes(strip_artifact_report(shown))};
}

}  // namespace agent_tool::bdlx
