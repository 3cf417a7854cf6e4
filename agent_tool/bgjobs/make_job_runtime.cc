/*
 * Hands out a BgJobRuntime behind the JobRuntime interface and gives that interface neutral
 * defaults: a runtime without operations of its own reports false for a stop, and no value for an
 * output tail, an output window or denial feedback.
 */
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/bgjobs/job_runtime.h"

namespace agent_tool::bgjobs {

std::shared_ptr<JobRuntime> make_job_runtime(JobRuntimeSettings settings) {
  return std::make_shared<BgJobRuntime>(std::move(settings));
}

async::Async<bool> JobRuntime::stop(std::string) {
  co_return false;
}

async::Async<std::optional<std::string>> JobRuntime::read_output_tail(std::string, int32_t) {
  co_return std::nullopt;
}

async::Async<std::optional<std::string>> JobRuntime::read_output_window(std::string, int64_t,
                                                                        int32_t) {
  co_return std::nullopt;
}

async::Async<std::optional<std::string>> JobRuntime::terminal_denial_feedback(std::string) {
  co_return std::nullopt;
}

}  // namespace agent_tool::bgjobs
