// Test support for the launcher's tests: a private workspace and session root, a job runtime and
// a launcher over them in a fresh event loop, git run as the tests need it, and the chat fake's
// replies. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_subagent/launcher.h"
#include "agent_subrun/key_handover.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/scoped_env.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace agent_subagent::test_world {

namespace fs = std::filesystem;
using x::json::Json;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

using testing_support::git;

// A reply the fake holds until the test releases `tag`.
inline std::string held(const std::string& reply, const std::string& tag) {
  Json value = x::json::parse(reply);
  value["hold"] = tag;
  return x::json::to_string(value);
}

// The workspace "ws" (the parent's checkout) and its session root in a private directory; the
// children inherit TMPDIR pointing into it, and no key or setting of the machine.
struct World {
  testing_support::TempDir dir;
  std::string ws = dir / "ws";
  std::string root = ws + "/.halyard";
  // Where the parent session "p" keeps its children's results, as a durable run does.
  std::string results = root + "/sessions/p/scratch/subagent-results";
  testing_support::ScopedEnv tmpdir{"TMPDIR", dir / "tmp"};
  testing_support::ScopedEnv path_with_fake{
      "PATH", std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" +
                  (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};

  World() {
    fs::create_directories(ws);
    fs::create_directories(dir / "tmp");
    for (const std::string& name : testing_support::machine_settings)
      ::unsetenv(name.c_str());
  }

  // A repository with one commit of src/main.txt; returns the commit.
  std::string make_repository() const {
    git(ws, {"init", "-q", "-b", "main"});
    write_text(ws + "/src/main.txt", "one\n");
    write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
    git(ws, {"add", "."});
    git(ws, {"commit", "-q", "-m", "base"});
    return git(ws, {"rev-parse", "HEAD"});
  }

  std::string session_dir(const std::string& session) const {
    return root + "/sessions/" + session;
  }
};

struct LauncherSetup {
  std::string program = HALYARD_EXE;
  std::vector<std::string> base_args;
  bool checkout = true;
  std::string parent = "p";
  int32_t next = 1;
  int32_t max_live = default_max_live;
  int32_t max_workers = default_max_workers;
  int32_t stop_grace_ms = default_stop_grace_ms;
};

// The base arguments of a child run of this program against the fake.
inline std::vector<std::string> child_run_args(const fake_chat::Server& server) {
  return {"run",       "--input-format", "json",      "--cancel-on-stdin-eof",
          "--api-url", server.url(),     "--api-key", "x"};
}

// A child that is `sh -c script`: the launcher's arguments become its positional parameters.
inline LauncherSetup shell_child(const std::string& script) {
  LauncherSetup setup;
  setup.program = "/bin/sh";
  setup.base_args = {"-c", script, "sh"};
  return setup;
}

// Runs `body` with a launcher over a fresh job runtime, finalised afterwards.
inline void with_launcher(const World& world, LauncherSetup setup,
                          std::function<async::Async<void>(std::shared_ptr<Launcher>)> body) {
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      agent_tool::bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
      auto jobs = std::make_shared<agent_tool::bgjobs::BgJobRuntime>(std::move(settings));
      Spawner spawn = group_spawner(group);
      auto launcher = std::make_shared<Launcher>(
          std::move(spawn), jobs, agent_subrun::ChildSession{world.root, setup.parent, setup.next},
          setup.program, setup.base_args,
          setup.checkout ? std::optional<std::string>(world.ws) : std::nullopt,
          std::map<std::string, std::string>{}, world.results, setup.max_live, setup.max_workers,
          setup.stop_grace_ms);
      launcher->key = agent_subrun::key_handover({"DEEPSEEK", "x"});
      co_await body(launcher);
      co_await async::protect_from_cancel([&jobs]() { return jobs->finalize(); });
    });
  });
}

inline ReportCheck accept_all() {
  return [](const Json& output) { return CheckedReport{output}; };
}

// Waits until the job has ended and returns the child's final status.
inline async::Async<halyard_protocol::SubagentInfo> settled(std::shared_ptr<Launcher> launcher,
                                                            std::string job_id) {
  std::vector<std::string> ids{job_id};
  co_await launcher->jobs->wait_any(std::move(ids));
  std::optional<halyard_protocol::SubagentInfo> info = launcher->subagent(job_id);
  EXPECT_TRUE(info.has_value());
  co_return info.value_or(halyard_protocol::SubagentInfo{});
}

inline const StartOutcome::Started& started(const StartOutcome& outcome) {
  static const StartOutcome::Started none;
  const auto* value = std::get_if<StartOutcome::Started>(&outcome.value);
  EXPECT_NE(value, nullptr) << (std::holds_alternative<StartOutcome::Refused>(outcome.value)
                                    ? std::get<StartOutcome::Refused>(outcome.value).message
                                    : std::string("full"));
  return value ? *value : none;
}

inline halyard_protocol::SubagentLaunch direct() {
  return halyard_protocol::SubagentLaunch{halyard_protocol::SubagentLaunch::Direct{}};
}

inline halyard_protocol::SubagentLaunch script_launch(std::string program, int32_t call = 1) {
  return halyard_protocol::SubagentLaunch{
      halyard_protocol::SubagentLaunch::Script{std::move(program), call}};
}

}  // namespace agent_subagent::test_world
