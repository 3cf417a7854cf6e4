/*
 * Turns a file path into a build verdict by running `tarn check --json` in the file's project and
 * reading the JSON it prints. check drives the sequence: tarn_check_cwd filters the path and finds
 * the directory, run_check captures the output under a deadline, and parse_check_document
 * validates it before an outcome is chosen. A failed launch, a timeout, cut output and an
 * unreadable document all become Unavailable with a reason. The project lookup happens outside the
 * try block, so its errors reach the caller.
 */
#include "agent_tool/internal/auto_check/check.h"

#include <cmath>
#include <limits>

#include "agent_tool/internal/auto_check/capture.h"
#include "agent_tool/internal/tarn_check/tarn_check.h"
#include "async/timeout.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::internal::auto_check {

namespace {

using x::json::Json;
namespace workspace_path = ::internal::workspace_path;

// Counted in code points, like the cap of collect_process_output. check gives up on longer output
// instead of parsing a cut document.
constexpr int64_t kCheckCap = 20000000;

// A missing key and a value of another type look the same to callers: both give nullopt.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value && value->is_string()) return *value->if_string();
  return std::nullopt;
}

// Only a matching `level` is required; nullopt lets the caller try another level. Other members of
// the wrong type count as absent: a textual `error_code` leaves the code unset, and a numeric
// `loc` becomes empty text.
std::optional<ErrorSite> site_of(const Json& element, std::string_view level) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> found = string_member(element, "level");
  if (!found || *found != level) return std::nullopt;
  ErrorSite site;
  site.path = string_member(element, "path");
  const Json* code = element.find("error_code");
  if (code && code->is_number()) site.code = saturating_int(code->if_number()->value);
  site.loc = string_member(element, "loc").value_or("");
  site.message = string_member(element, "message").value_or("");
  return site;
}

// An absent, non-numeric, zero, negative or NaN value gives false.
bool positive_number(const Json* value) {
  return value && value->is_number() && value->if_number()->value > 0;
}

// An empty result means the deadline passed. `directory` is taken by value so that it lives in
// this coroutine's frame while the lambda refers to it.
Async<std::optional<ProcessOutput>> run_check(std::string directory) {
  co_return co_await async::with_timeout_opt(toolchain_deadlines().check_ms, [&]() {
    return collect_process_output("tarn", {"check", "--json", "--diagnostic-limit", "1000"},
                                  directory, kCheckCap);
  });
}

}  // namespace

int32_t saturating_int(double value) {
  // NaN fails both range comparisons below and would reach the cast. Casting a double outside the
  // int32_t range is undefined, so the bounds are handled first: 1e12 gives 2147483647, -2.7 gives
  // -2.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(value));
}

// Judges by the text, with case significant. A trailing separator marks a directory and is refused
// first, so `x/y.bdl/` does not match; project files must match by their whole name, which
// excludes `tarn.mod.json`.
bool is_relevant_brindle_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.ends_with('/') || path.ends_with('\\')) return false;
  const std::string base = workspace_path::path_basename(path);
  if (base == "tarn.mod" || base == "tarn.pkg" || base == "tarn.work") return true;
  return path.ends_with(".bdl") || path.ends_with(".bdl.md");
}

// Without a parent directory in the path, the project search starts at the current directory.
std::string containing_dir(std::string_view path) {
  return workspace_path::parent_dir(path).value_or(".");
}

// Irrelevant paths leave before the lookup, so they cannot raise its errors.
Async<std::optional<std::string>> tarn_check_cwd(std::string path) {
  if (!is_relevant_brindle_path(path)) co_return std::nullopt;
  std::string start = containing_dir(path);
  co_return co_await tarn_check::nearest_project_dir(std::move(start));
}

Async<std::optional<std::string>> check_cwd(std::string path) {
  return tarn_check_cwd(std::move(path));
}

std::optional<CheckDocument> parse_check_document(std::string_view text) {
  Json document;
  try {
    document = x::json::parse(text, 1024);
  } catch (const x::json::ParseError&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const Json* status = document.find("status");
  const Json* diagnostics = document.find("diagnostics");
  const Json* messages = document.find("messages");
  const Json* summary = document.find("summary");
  // Every required member is checked before anything is read, so the dereferences below cannot
  // meet null. The array elements are treated leniently instead: unusable ones are skipped.
  if (!status || !status->is_string() || !diagnostics || !diagnostics->is_array() || !messages ||
      !messages->is_array() || !summary || !summary->is_object())
    return std::nullopt;
  const Json* errors = summary->find("diagnostic_errors");
  const Json* warnings = summary->find("diagnostic_warnings");
  if (!errors || !errors->is_number() || !warnings || !warnings->is_number()) return std::nullopt;

  CheckDocument result;
  for (const Json& element : *diagnostics->if_array()) {
    if (auto site = site_of(element, "error")) {
      result.errors.errors.push_back(std::move(*site));
    } else if (auto warning = site_of(element, "warning")) {
      result.errors.warnings.push_back(std::move(*warning));
    }
  }
  for (const Json& element : *messages->if_array()) {
    if (!element.is_object() || string_member(element, "level") != "error") continue;
    if (auto message = string_member(element, "message")) result.messages.push_back(*message);
  }
  result.failed = *status->if_string() != "success";
  // The counts come from the summary, not from the list sizes, so they can exceed the diagnostics
  // actually listed.
  result.errors.error_count = saturating_int(errors->if_number()->value);
  result.errors.warning_count = saturating_int(warnings->if_number()->value);
  result.errors.truncated = positive_number(summary->find("hidden_diagnostic_errors")) ||
                            positive_number(summary->find("hidden_diagnostic_warnings"));
  return result;
}

Async<CheckOutcome> check(std::string path) {
  std::optional<std::string> directory = co_await tarn_check_cwd(std::move(path));
  if (!directory) co_return CheckOutcome{CheckOutcome::NoProject{}};
  std::optional<ProcessOutput> run;
  bool failed_to_run = false;
  try {
    run = co_await run_check(std::move(*directory));
  } catch (const std::exception&) {
    failed_to_run = true;
  }
  // Must come before the test of `run`, which is empty after an exception as well as after a
  // timeout.
  if (failed_to_run) co_return CheckOutcome{CheckOutcome::Unavailable{"failed to run"}};
  if (!run) co_return CheckOutcome{CheckOutcome::Unavailable{"timed out"}};
  if (run->truncated)
    co_return CheckOutcome{
        CheckOutcome::Unavailable{"tarn check output exceeded the capture budget"}};
  std::optional<CheckDocument> document = parse_check_document(run->output);
  if (!document)
    co_return CheckOutcome{CheckOutcome::Unavailable{"tarn check did not produce a JSON result"}};
  // The counted errors decide, not the exit code: a failure status with 3 errors is still
  // Completed, and only a failure with 0 errors becomes Failed.
  if (!document->failed || document->errors.error_count != 0)
    co_return CheckOutcome{CheckOutcome::Completed{std::move(document->errors)}};
  std::string message;
  for (const std::string& text : document->messages)
    message += (message.empty() ? "" : "; ") + text;
  // Tests the list, not the joined text, so the fallback appears only when no error message was
  // reported.
  if (document->messages.empty())
    message = "tarn reported failure without a message (a pre-build step may have failed)";
  co_return CheckOutcome{CheckOutcome::Failed{run->exit_code.value_or(0),
                                              std::move(document->errors), std::move(message)}};
}

}  // namespace agent_tool::internal::auto_check
