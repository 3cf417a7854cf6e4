// A parent that starts one worker child and then waits to be killed:
// `launch_probe <session root> <checkout> <child script>`. The child is `sh -c <child script>` in
// its worktree. Prints the child's session once its job runs; never ends by itself.
#include <cstdio>
#include <string>

#include "agent_subagent/launcher.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/event_loop.h"
#include "async/task_group.h"

// Exits with 2 on a wrong argument count and with 1 when the worker does not start. After a
// successful start the loop at the end holds the process until a signal ends it, so `return
// status` is reached only on the failure path.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: launch_probe <session root> <checkout> <child script>\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string checkout = argv[2];
  const std::string script = argv[3];
  int status = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        co_await async::with_task_group<void>(
            [&](async::TaskGroup<void>& group) -> async::Async<void> {
              agent_tool::bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
              auto jobs = std::make_shared<agent_tool::bgjobs::BgJobRuntime>(std::move(settings));
              agent_subagent::Spawner spawn = agent_subagent::group_spawner(group);
              std::vector<std::string> base_args;
              base_args.push_back("-c");
              base_args.push_back(script);
              // `sh -c` takes the word after the script as `$0`, so whatever is appended behind
              // these arguments becomes `$1` and up and is not run as script text.
              base_args.push_back("sh");
              // Parent "p" with number 1 gives the worker the session `p-sr-1`, the name the
              // recovery tests look for.
              auto launcher = std::make_shared<agent_subagent::Launcher>(
                  std::move(spawn), jobs, agent_subrun::ChildSession{root, "p", 1}, "/bin/sh",
                  std::move(base_args), checkout, std::map<std::string, std::string>{},
                  root + "/scratch/subagent-results");
              agent_subagent::WorktreeRequest request;
              request.name = "notes";
              request.allowed_paths.push_back("src");
              agent_subagent::StartOutcome outcome = co_await launcher->start(
                  "worker", x::json::Json::object(), "notes", 5,
                  halyard_protocol::SubagentLaunch{halyard_protocol::SubagentLaunch::Direct{}},
                  [](const x::json::Json& output) { return agent_subagent::CheckedReport{output}; },
                  std::move(request));
              const auto* started =
                  std::get_if<agent_subagent::StartOutcome::Started>(&outcome.value);
              if (started == nullptr) {
                std::fprintf(stderr, "launch_probe: the worker did not start\n");
                status = 1;
                co_return;
              }
              std::printf("%s\n", started->session.c_str());
              // Stdout is fully buffered when it is not a terminal, and a killed process flushes
              // nothing, so the session has to be pushed out here.
              std::fflush(stdout);
              // Staying in this body keeps the task group open and the launcher and job runtime
              // alive.
              for (;;)
                co_await async::sleep(60000);
            });
      },
      8);
  return status;
}
