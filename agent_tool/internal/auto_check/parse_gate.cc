/*
 * Checks one exact text for syntax errors by writing it to a fresh temporary directory, running
 * tarnc syncheck on the copy and reading its JSON lines. content_parse_errors drives this: it
 * picks a scratch name from the path, runs the checker under a deadline, removes the directory and
 * passes the captured output to decide_parse_gate, which does no I/O. An empty optional means no
 * verdict, while a result with no errors means a complete run that reported none.
 */
#include "agent_tool/internal/auto_check/parse_gate.h"

#include <cmath>

#include "agent_tool/internal/auto_check/capture.h"
#include "agent_tool/internal/manifest_path/manifest_path.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/timeout.h"

namespace agent_tool::internal::auto_check {

namespace {

using x::json::Json;

constexpr int64_t kSyntaxCheckCap = 200000;

// A missing or non-string member becomes an empty string, so an error record without a loc or
// message still counts as an error.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value && value->is_string() ? *value->if_string() : std::string();
}

Async<void> remove_quietly(std::string directory) {
  try {
    co_await async::fs::rmdir(std::move(directory), true);
  } catch (const std::exception&) {
  }
}

// The checker runs with the directory as its working directory, so it is given the bare file name.
// Passing the deadline yields an empty optional.
Async<std::optional<ProcessOutput>> run_checker(std::string directory, std::string name,
                                                std::string content) {
  // No durability is needed for a copy that lives for one call.
  std::string file = directory + "/" + name;
  async::io::Data data(std::move(content));
  co_await async::fs::write_file(std::move(file), std::move(data),
                                 async::fs::CreateMode::CreateOrTruncate, 0644,
                                 async::fs::SyncMode::NoSync);
  co_return co_await async::with_timeout_opt(toolchain_deadlines().syntax_check_ms, [&]() {
    return collect_process_output("tarnc", {"syncheck", "-error-format", "json", name}, directory,
                                  kSyntaxCheckCap);
  });
}

}  // namespace

std::optional<std::string> gate_scratch_name(std::string_view path) {
  if (path.ends_with(".bdl.md")) return "parse_gate.bdl.md";
  if (path.ends_with(".bdl")) return "parse_gate.bdl";
  if (manifest_path::is_tarn_mod_path(path)) return "tarn.mod";
  if (manifest_path::is_tarn_pkg_path(path)) return "tarn.pkg";
  return std::nullopt;
}

std::vector<std::string> gate_paths(const std::string& requested, const std::string& resolved) {
  std::vector<std::string> kept;
  std::optional<std::string> taken;
  for (const std::string* path : {&requested, &resolved}) {
    std::optional<std::string> name = gate_scratch_name(*path);
    if (!name || name == taken) continue;
    kept.push_back(*path);
    taken = std::move(name);
  }
  return kept;
}

bool is_parse_error_code(const x::json::Number& code) {
  const double value = code.value;
  if (std::isnan(value) || value <= -2147483648.0 || value >= 2147483647.0) return false;
  // The fraction is dropped before the comparison, so 3999.9 counts as a parse error and 2999.9
  // does not.
  const double whole = std::trunc(value);
  return whole >= 3000 && whole <= 3999;
}

std::optional<ParseGateResult> decide_parse_gate(std::string_view output,
                                                 std::optional<int32_t> exit_code, bool truncated) {
  ParseGateResult result;
  result.truncated = truncated;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("\"level\"") == std::string_view::npos) continue;
    Json record;
    try {
      record = x::json::parse(line);
    } catch (const x::json::ParseError&) {
      // A capped capture can end in the middle of a record; that line is skipped and the errors
      // before it stand.
      continue;
    }
    if (!record.is_object()) continue;
    const Json* level = record.find("level");
    if (!level || !level->is_string() || *level->if_string() != "error") continue;
    const Json* code = record.find("error_code");
    if (!code || !code->is_number() || !is_parse_error_code(*code->if_number())) continue;
    result.errors.push_back(ParseGateError{text_member(record, "loc"),
                                           text_member(record, "message"),
                                           text_member(record, "context")});
  }
  // Errors found are a verdict whatever the exit code or truncation. Finding none is believed only
  // after a complete run with exit code 0, so exit 1 with just a 4015 error gives no verdict.
  if (result.errors.empty() && (!exit_code || *exit_code != 0 || truncated)) return std::nullopt;
  return result;
}

Async<std::optional<ParseGateResult>> content_parse_errors(std::string path, std::string content) {
  std::optional<std::string> name = gate_scratch_name(path);
  if (!name) co_return std::nullopt;
  std::string directory;
  try {
    std::string prefix = "halyard-parse-gate-";
    directory = co_await async::fs::tmpdir(std::move(prefix));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::optional<ProcessOutput> run;
  // The handlers below just set flags, since C++ forbids co_await inside a catch block and the
  // cleanup has to be awaited.
  bool failed = false;
  bool cancelled = false;
  try {
    std::string scratch = directory;
    run = co_await run_checker(std::move(scratch), std::move(*name), std::move(content));
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    failed = true;
  }
  // Shielded from cancellation, so that a cancelled gate still gets to delete its directory before
  // Cancelled is raised again.
  co_await async::protect_from_cancel([&]() { return remove_quietly(directory); });
  if (cancelled) throw async::Cancelled{};
  if (failed || !run) co_return std::nullopt;
  co_return decide_parse_gate(run->output, run->exit_code, run->truncated);
}

}  // namespace agent_tool::internal::auto_check
