/*
 * Runs tarn check in the directory found for a path and turns the outcome into a short text to put
 * after a tool's answer. append_summary calls auto_check_summary, which has no summary when no
 * directory is found; a run that fails or exceeds its deadline still yields a one-line message.
 */
#include "agent_tool/internal/auto_check/summary.h"

#include "agent_tool/internal/auto_check/capture.h"
#include "agent_tool/internal/auto_check/check.h"
#include "agent_tool/internal/tarn_check/tarn_check.h"
#include "async/timeout.h"

namespace agent_tool::internal::auto_check {

namespace {

constexpr int64_t kSummaryCap = 12000;

Async<std::optional<ProcessOutput>> run_summary(std::string directory) {
  co_return co_await async::with_timeout_opt(toolchain_deadlines().check_ms, [&]() {
    return collect_process_output("tarn", {"check", "--diagnostic-limit", "1"}, directory,
                                  kSummaryCap);
  });
}

}  // namespace

Async<std::optional<std::string>> auto_check_summary(std::string path) {
  std::optional<std::string> directory = co_await tarn_check_cwd(std::move(path));
  if (!directory) co_return std::nullopt;
  std::optional<ProcessOutput> run;
  bool failed_to_run = false;
  try {
    run = co_await run_summary(std::move(*directory));
  } catch (const std::exception&) {
    failed_to_run = true;
  }
  // A failure to run and a timeout are told apart: an exception sets the flag, while an empty run
  // means the deadline passed.
  if (failed_to_run) co_return std::string("tarn check: failed to run");
  if (!run) co_return std::string("tarn check: timed out");
  co_return tarn_check::format_output(run->exit_code, run->output, run->truncated);
}

Async<std::string> append_summary(std::string path, std::string result) {
  std::optional<std::string> summary;
  try {
    summary = co_await auto_check_summary(std::move(path));
  } catch (const std::exception&) {
    co_return result;
  }
  if (!summary) co_return result;
  co_return result + "\n" + *summary;
}

}  // namespace agent_tool::internal::auto_check
