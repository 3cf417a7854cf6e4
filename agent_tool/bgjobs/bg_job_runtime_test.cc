/*
 * Runs real shell processes as jobs and checks what the runtime's owner sees: published events,
 * ids announced as finished, and files left on disk. Most tests go through with_runtime, which
 * opens a task group, connects the runtime's callbacks to a Log, runs the test body and finalizes
 * the runtime before the group closes. Live jobs are questioned inside the body, while the Log is
 * checked after the loop has returned, when finalize can add nothing more. Two tests of finalize
 * build the group and the runtime by hand, because they need the runtime to outlive the group.
 */
#include "agent_tool/bgjobs/bg_job_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "testing/loop.h"
#include "testing/process_groups.h"

namespace agent_tool::bgjobs {
namespace {

using async::Async;
using async::TaskGroup;
using halyard_protocol::JobEventKind;
using halyard_protocol::JobRecord;
using testing_support::group_gone;
using testing_support::live_group_members;
using testing_support::run_in_loop;
using testing_support::TempDir;

// What a runtime told its owner.
struct Log {
  // The kind is JSON text too, so its quotes belong to the string: a start reads "started"
  // {"kind":"running"}, quotes included.
  std::vector<std::string> events;  // "<kind> <state json>"
  // Filled by the same callback as events, so the same index in both means the same publication.
  std::vector<JobRecord> records;
  // Stays empty for a job ended by stop or by finalize; exits and limit stops land here. That is
  // how the tests tell an announced end from a requested one.
  std::vector<std::string> finished;  // ids given to on_finished
};

std::string kind_word(JobEventKind kind) {
  return x::json::to_string(halyard_protocol::to_json(kind));
}

// The callbacks hold `log` by reference, so it must outlive the runtime's last publication, which
// may come from finalize. No directory is set here; a test that wants files sets one in its
// configure step.
JobRuntimeSettings settings_for(TaskGroup<void>& group, Log& log) {
  JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
  settings.on_finished = [&log](const BgJobSnapshot& job) { log.finished.push_back(job.id); };
  settings.on_changed = [&log](JobEventKind kind, const JobRecord& record) {
    log.events.push_back(kind_word(kind) + " " + x::json::to_string(record.state.to_json()));
    log.records.push_back(record);
  };
  return settings;
}

JobStart sh(std::string script) {
  JobStart job;
  job.program = "sh";
  // Copies the script, which the next line moves away; with the two lines swapped, `sh` could be
  // given an emptied string.
  job.args = {"-c", script};
  job.command = std::move(script);
  return job;
}

// Coroutine arguments are moved from named locals, never built inside the awaiting expression;
// these wrappers keep the tests short.
Async<std::string> start_sh(BgJobRuntime& jobs, const char* script) {
  JobStart job = sh(script);
  co_return co_await jobs.start(std::move(job));
}
Async<bool> stop(BgJobRuntime& jobs, const std::string& id) {
  std::string copy = id;
  co_return co_await jobs.stop(std::move(copy));
}
Async<bool> request_stop(BgJobRuntime& jobs, const std::string& id) {
  std::string copy = id;
  co_return co_await jobs.request_stop(std::move(copy));
}
// Returns only once the job's end processing is over, hook and final record included, not merely
// when its process exits. With a single id the result of wait_any tells nothing more, so it is
// dropped.
Async<void> wait_for(BgJobRuntime& jobs, const std::string& id) {
  std::vector<std::string> ids{id};
  co_await jobs.wait_any(std::move(ids));
}

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `body` with a runtime over a fresh task group, and finalises the runtime after it.
void with_runtime(Log& log, std::function<void(JobRuntimeSettings&)> configure,
                  std::function<Async<void>(BgJobRuntime&)> body) {
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      JobRuntimeSettings settings = settings_for(group, log);
      // Runs after the defaults are in place and before the runtime takes the settings, so a test
      // can override any of them.
      if (configure) configure(settings);
      // Has to be a shared_ptr: the tasks the runtime spawns keep it alive through
      // shared_from_this.
      auto runtime = std::make_shared<BgJobRuntime>(std::move(settings));
      co_await body(*runtime);
      // Must happen while the group is still open, since the group's end cancels processes and
      // finishers that are still running. The shield lets finalize complete even if this task is
      // cancelled meanwhile.
      co_await async::protect_from_cancel([&runtime]() { return runtime->finalize(); });
    });
  });
}

TEST(BgJobRuntimeTest, ExitCodesPublishStartedThenFinishedOrFailed) {
  struct Case {
    const char* script;
    std::vector<std::string> events;
  } cases[] = {
      {"exit 0",
       {"\"started\" {\"kind\":\"running\"}", "\"finished\" {\"kind\":\"exited\",\"code\":0}"}},
      {"exit 3",
       {"\"started\" {\"kind\":\"running\"}", "\"failed\" {\"kind\":\"exited\",\"code\":3}"}},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, because the whole event list is compared.
    Log log;
    std::string id;
    with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
      id = co_await start_sh(jobs, c.script);
      EXPECT_EQ(id.size(), 22u);
      co_await wait_for(jobs, id);
      const BgJobSnapshot snapshot = *jobs.snapshot(id);
      EXPECT_FALSE(snapshot.status.is_running());
      EXPECT_TRUE(jobs.pending().empty());
      // The started record has revision 1 and the final one takes the next number; nothing was
      // published between them.
      EXPECT_EQ(jobs.records().back().revision, 2);
    });
    EXPECT_EQ(log.events, c.events) << c.script;
    // Announced exactly once, whatever the exit code; only the event's kind separates 0 from 3.
    EXPECT_EQ(log.finished, std::vector<std::string>{id}) << c.script;
    // Without a directory there is no folder name to take the generation from, and no output file
    // to name in the record.
    EXPECT_TRUE(log.records.front().generation.starts_with("memory-"));
    EXPECT_FALSE(log.records.back().output_file.has_value());
  }
}

// A job never sees the providers' keys through its environment, neither inherited nor given;
// the handover, which a subagent child gets, reaches it on the descriptor its variable names
// (read through bash: sh takes one-digit descriptor numbers only).
TEST(BgJobRuntimeTest, ProviderKeysReachAJobOnlyThroughItsHandover) {
  ::setenv("KIMI", "inherited-key", 1);
  Log log;
  std::string head;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    // Each variable tests another route: KIMI is inherited from this process, GLM is given in
    // job.env, and DEEPSEEK occurs only in the handover's text. `${X-unset}` prints "unset" only
    // for a variable that does not exist, not for an empty one, so the keys must be removed and
    // not just blanked.
    JobStart job =
        sh("printf '%s|%s|%s|' \"${KIMI-unset}\" \"${GLM-unset}\" \"${DEEPSEEK-unset}\"; "
           "exec bash -c 'cat <&\"$KEY_FD\"'");
    job.env = {{"GLM", "given-key"}};
    // The first value names the variable that holds the descriptor's number, the second is the
    // text to be read from it. `cat` copies that text to the output, which is why it follows the
    // three "unset" words in the head.
    job.handover = async::process::Handover{"KEY_FD", "DEEPSEEK=model-key"};
    std::string id = co_await jobs.start(std::move(job));
    co_await wait_for(jobs, id);
    head = jobs.snapshot(id)->head;
  });
  ::unsetenv("KIMI");
  EXPECT_EQ(head, "unset|unset|unset|DEEPSEEK=model-key");
}

TEST(BgJobRuntimeTest, StopThroughTheRuntime) {
  Log log;
  std::string id;
  int32_t pid = 0;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    id = co_await start_sh(jobs, "echo ready; sleep 30");
    // Kept for the check after the runtime is gone; the pid also serves as the id of the job's
    // process group.
    pid = jobs.job(id)->execution->process().pid;
    EXPECT_FALSE(jobs.stop_requested(id));
    EXPECT_TRUE(co_await request_stop(jobs, id));
    // Asking again still answers true, as the id is known, but adds no second "updated" event to
    // the list below.
    EXPECT_TRUE(co_await request_stop(jobs, id));
    EXPECT_TRUE(jobs.stop_requested(id));
    EXPECT_TRUE(co_await stop(jobs, id));
    // stop returns only after end processing is complete, so the phase can be checked without a
    // further wait.
    EXPECT_EQ(jobs.job(id)->phase, JobPhase::Done);
    // A second stop of an ended job publishes nothing, nor does a metadata change after the end.
    EXPECT_TRUE(co_await stop(jobs, id));
    // A change after the end is ignored without an error; had it published, a fourth event would
    // follow the final one.
    std::string changed = id;
    co_await jobs.metadata_changed(std::move(changed));
    EXPECT_FALSE(co_await stop(jobs, "nope"));
    EXPECT_FALSE(co_await request_stop(jobs, "nope"));
  });
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"\"started\" {\"kind\":\"running\"}",
                                      "\"updated\" {\"kind\":\"stopping\"}",
                                      "\"finished\" {\"kind\":\"stopped\",\"reason\":\"user\"}"}));
  // Started is 1, stopping is 2 and the final record is 3.
  EXPECT_EQ(log.records.back().revision, 3);
  EXPECT_TRUE(log.finished.empty());
  EXPECT_EQ(live_group_members(pid), 0);
}

TEST(BgJobRuntimeTest, StopEndsAChildIgnoringTermAndItsGrandchildren) {
  Log log;
  int32_t pid = 0;
  bool gone = false;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    // An ignored signal stays ignored in child processes, so the sleeps disregard SIGTERM as the
    // shell does. Only the kill after the 200 ms grace period can end them.
    JobStart job = sh("trap '' TERM; sleep 30 | sleep 31 & sleep 32 & echo ready; wait");
    job.cancel = async::process::graceful_cancel(200);
    const std::string id = co_await jobs.start(std::move(job));
    pid = jobs.job(id)->execution->process().pid;
    // "ready" is written after the trap is set and the background commands are launched. Stopping
    // earlier could hit a shell that SIGTERM still ends, and the test would pass without reaching
    // the kill.
    while (jobs.job(id)->execution->head().empty())
      co_await async::sleep(10);
    // The shell and its three sleeps make four; the check asks for at least three, enough to show
    // that there are grandchildren to clean up.
    EXPECT_GE(live_group_members(pid), 3);
    EXPECT_TRUE(co_await stop(jobs, id));
    gone = co_await group_gone(pid);
  });
  EXPECT_TRUE(gone);
  EXPECT_EQ(log.events.back(), "\"finished\" {\"kind\":\"stopped\",\"reason\":\"user\"}");
}

// The sleeps are chosen around the limits. With a limit of 100 ms and a keep-alive that says yes,
// a 0.5 s sleep is asked about once and exits long before the next question, due 10 s later.
// Without a watchdog, a 0.4 s sleep outlives the same limit untouched. `yes abcdefgh` writes 9
// characters a line, so a cap of 100 falls on the first character of the twelfth line and shows
// that output is cut by characters, not by lines.
TEST(BgJobRuntimeTest, LimitsStopTheJobAndAnnounceIt) {
  struct Case {
    const char* name;
    const char* script;
    int64_t hard_cap;
    int64_t time_limit_ms;
    bool watchdog;
    // A case that sets this takes the adoption route, where the watchdog applies without being
    // asked for; its `watchdog` value is then not read.
    KeepAlive keep_alive;
    std::string last_event;
  } cases[] = {
      {"time limit", "sleep 30", 1000, 200, true, nullptr,
       "\"failed\" {\"kind\":\"stopped\",\"reason\":\"time_limit\"}"},
      {"keep-alive says no", "sleep 30", 1000, 200, true, [] { return false; },
       "\"failed\" {\"kind\":\"stopped\",\"reason\":\"time_limit\"}"},
      {"keep-alive holds until the job ends", "sleep 0.5", 1000, 100, true, [] { return true; },
       "\"finished\" {\"kind\":\"exited\",\"code\":0}"},
      {"no watchdog", "sleep 0.4", 1000, 100, false, nullptr,
       "\"finished\" {\"kind\":\"exited\",\"code\":0}"},
      {"output hard cap", "yes abcdefgh", 100, 60'000, false, nullptr,
       "\"failed\" {\"kind\":\"stopped\",\"reason\":\"output_limit\"}"},
  };
  for (const Case& c : cases) {
    Log log;
    std::string id;
    with_runtime(
        log,
        [&](JobRuntimeSettings& settings) {
          settings.output_hard_cap = c.hard_cap;
          settings.time_limit_ms = c.time_limit_ms;
        },
        [&](BgJobRuntime& jobs) -> Async<void> {
          if (c.keep_alive) {
            // Adoption is the way a keep-alive test reaches a job.
            std::vector<std::string> args{"-c", c.script};
            std::string program = "sh";
            auto run = co_await jobs.spawn_foreground_retained(std::move(program), std::move(args),
                                                               std::nullopt, 1000);
            // The run has to be still going when it is adopted; both keep-alive scripts sleep for
            // longer than this takes.
            JobAdoption adoption;
            adoption.command = c.script;
            adoption.keep_alive = c.keep_alive;
            id = co_await jobs.adopt(std::move(run), std::move(adoption));
          } else {
            JobStart job = sh(c.script);
            job.watchdog = c.watchdog;
            id = co_await jobs.start(std::move(job));
          }
          co_await wait_for(jobs, id);
          const BgJobSnapshot snapshot = *jobs.snapshot(id);
          // Only the output case has a cap of 100. Its count must be exactly 100, however much
          // `yes` wrote before it was killed.
          if (c.hard_cap == 100) {
            EXPECT_TRUE(snapshot.killed_at_output_cap);
            EXPECT_EQ(snapshot.total_chars, 100);
            EXPECT_TRUE(snapshot.output_truncated);
          }
        });
    EXPECT_EQ(log.events.back(), c.last_event) << c.name;
    // A stop by a limit is announced like an ordinary exit, unlike a stop requested through the
    // runtime.
    EXPECT_EQ(log.finished, std::vector<std::string>{id}) << c.name;
  }
}

TEST(BgJobRuntimeTest, RecordsAndSpillFilesOnDisk) {
  TempDir dir;
  const std::string jobs_dir = dir / "run-7";
  // No preparation is configured, so the directory has to exist before the first record is
  // written.
  std::filesystem::create_directory(jobs_dir);
  Log log;
  std::string id;
  std::string record_path;
  std::string revisions;
  with_runtime(
      log,
      [&](JobRuntimeSettings& settings) {
        settings.directory = jobs_dir;
        settings.persist_records = true;
      },
      [&](BgJobRuntime& jobs) -> Async<void> {
        JobStart job = sh("printf 'hello\\n'; sleep 0.2; printf 'bye'");
        job.description = "greeting";
        // Well below the 9 characters the script writes, so the output file checked at the end
        // must hold more than the inline cap allows.
        job.window = 3;
        id = co_await jobs.start(std::move(job));
        record_path = jobs_dir + "/" + halyard_protocol::job_storage_name(id) + ".json";
        // The started record is already on disk when start returns. The script's 0.2 s sleep keeps
        // the job running, so the final record has not replaced it yet. A "?" in place of the
        // digit marks the revision that was missed.
        revisions += read_text(record_path).find("\"revision\":1") != std::string::npos ? "1" : "?";
        co_await wait_for(jobs, id);
        // The waiter wakes after the final record is written, so no polling of the file is needed.
        revisions += read_text(record_path).find("\"revision\":2") != std::string::npos ? "2" : "?";
      });
  EXPECT_EQ(revisions, "12");
  const std::string storage = halyard_protocol::job_storage_name(id);
  EXPECT_TRUE(storage.starts_with("uuid-"));
  struct stat info {};
  ASSERT_EQ(::stat(record_path.c_str(), &info), 0);
  // Only the owner may read or write the record, which carries the job's command.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file has become the record through the rename; one left behind would mean that
  // the last step did not happen.
  EXPECT_FALSE(std::filesystem::exists(record_path + ".tmp"));
  const x::json::Json record = x::json::parse(read_text(record_path));
  // Parsing and writing again must give the same bytes, so the file holds the serializer's text
  // and nothing more, not even a final newline.
  EXPECT_EQ(x::json::to_string(record), read_text(record_path));
  // The generation of a runtime with a directory is that directory's last path component.
  EXPECT_EQ(record.find("generation")->as_string(), "run-7");
  EXPECT_EQ(record.find("description")->as_string(), "greeting");
  // The record gives the bare file name, without the directory.
  EXPECT_EQ(record.find("output_file")->as_string(), storage + ".out");
  // "hello" and its newline make 6 characters, "bye" makes 3.
  EXPECT_EQ(record.find("output_chars")->as_int64(), 9);
  EXPECT_TRUE(record.find("output_persistent")->as_bool());
  EXPECT_EQ(read_text(jobs_dir + "/" + storage + ".out"), "hello\nbye");
}

TEST(BgJobRuntimeTest, FailedRecordWritesAreReportedNotRaised) {
  TempDir dir;
  const std::string jobs_dir = dir / "gone";
  Log log;
  std::string metadata_error;
  with_runtime(
      log,
      [&](JobRuntimeSettings& settings) {
        settings.directory = jobs_dir;
        settings.persist_records = true;
      },
      [&](BgJobRuntime& jobs) -> Async<void> {
        // No spill file is made for a job whose output stays inline, so only the records fail.
        std::filesystem::create_directory(jobs_dir);
        const std::string id = co_await start_sh(jobs, "sleep 30");
        // Takes the folder away under a running job, so the next record cannot be written. The job
        // itself goes on.
        std::filesystem::remove_all(jobs_dir);
        try {
          std::string changed = id;
          co_await jobs.metadata_changed(std::move(changed));
        } catch (const Failure& error) {
          metadata_error = error.message();
        }
        // With the folder back, the next publication succeeds and clears the error that the failed
        // one left on the job.
        std::filesystem::create_directory(jobs_dir);
        std::string changed = id;
        co_await jobs.metadata_changed(std::move(changed));
        // An unknown id is passed over in silence. No try surrounds this call, so an exception
        // would end the body.
        std::string unknown = "unknown";
        co_await jobs.metadata_changed(std::move(unknown));
        EXPECT_TRUE(co_await stop(jobs, id));
      });
  EXPECT_TRUE(metadata_error.starts_with("job metadata not persisted: failed to persist job: "))
      << metadata_error;
  // Asserted, not just expected, because the next lines index the records: 0 is the start, 1 the
  // failed update, 2 the repaired one. The owner is told of a record even when writing it failed.
  ASSERT_GE(log.records.size(), 3u);
  EXPECT_TRUE(log.records[1].persistence_error.has_value());
  EXPECT_FALSE(log.records[2].persistence_error.has_value());
}

TEST(BgJobRuntimeTest, PreparationRunsOnceAndKeepsTheIdentity) {
  TempDir dir;
  // First the preparation returns the configured directory, then one with a different last
  // component, which the runtime must refuse.
  for (const bool same_name : {true, false}) {
    Log log;
    int preparations = 0;
    std::vector<std::string> errors;
    std::optional<std::string> directory;
    with_runtime(
        log,
        [&](JobRuntimeSettings& settings) {
          settings.directory = dir / "jobs-a";
          settings.persist_records = true;
          settings.preparation = [&]() -> Async<std::string> {
            ++preparations;
            const std::string path = same_name ? dir / "jobs-a" : dir / "jobs-b";
            std::filesystem::create_directories(path);
            co_return path;
          };
        },
        [&](BgJobRuntime& jobs) -> Async<void> {
          // With the right directory, two rounds of output_directory and start need the
          // preparation four times but run it once. With the wrong one, output_directory raises in
          // each round, so start is not reached, and the preparation runs again in the second
          // round: a failure is not remembered as done.
          for (int i = 0; i < 2; ++i) {
            try {
              directory = co_await jobs.output_directory();
              co_await start_sh(jobs, "exit 0");
            } catch (const Failure& error) {
              errors.push_back(error.message());
            }
          }
        });
    if (same_name) {
      EXPECT_EQ(preparations, 1);
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(directory, dir / "jobs-a");
    } else {
      EXPECT_EQ(preparations, 2);
      EXPECT_EQ(errors,
                std::vector<std::string>(2, "job artifact preparation changed runtime identity"));
    }
  }
}

TEST(BgJobRuntimeTest, ForegroundRunsAndAdoption) {
  TempDir dir;
  Log log;
  std::vector<std::string> order;
  std::string id;
  with_runtime(
      log, [&](JobRuntimeSettings& settings) { settings.directory = dir.path; },
      [&](BgJobRuntime& jobs) -> Async<void> {
        std::vector<std::string> one{"-c", "echo one"};
        std::string sh_one = "sh";
        auto first = co_await jobs.spawn_foreground_retained(std::move(sh_one), std::move(one),
                                                             std::nullopt, 100);
        // The 0.3 s pause keeps this run going until it is adopted, and "three" shows that output
        // written after adoption reaches the same file.
        std::vector<std::string> two{"-c", "echo two; sleep 0.3; echo three"};
        std::string sh_two = "sh";
        auto second = co_await jobs.spawn_foreground_retained(std::move(sh_two), std::move(two),
                                                              std::nullopt, 100);
        co_await first->wait();
        // Numbers follow the order of the spawn calls, not the order in which the runs end.
        EXPECT_EQ(first->sink().spill_path(), dir / "fg-1.out");
        EXPECT_EQ(second->sink().spill_path(), dir / "fg-2.out");
        JobAdoption adoption;
        adoption.command = "two";
        int trace = 1;
        // Reads the variable on every call, so a snapshot that still asked the provider after the
        // job's end would show the later value 2.
        adoption.data = [&trace]() { return x::json::Json(trace); };
        adoption.on_end = [&order]() -> Async<void> {
          // Long enough that a waiter woken by the process's exit, instead of the completed end
          // processing, would put "waited" before "hook".
          co_await async::sleep(100);
          order.push_back("hook");
        };
        id = co_await jobs.adopt(std::move(second), std::move(adoption));
        // Adoption keeps the foreground file's name; the file is not renamed after the new job id.
        EXPECT_EQ(jobs.snapshot(id)->spill_path, dir / "fg-2.out");
        co_await wait_for(jobs, id);
        order.push_back("waited");
        trace = 2;
        // The provider's value was frozen at the job's end, when `trace` was still 1.
        EXPECT_EQ(jobs.snapshot(id)->data, x::json::Json(1));
        EXPECT_EQ(read_text(dir / "fg-2.out"), "two\nthree\n");
      });
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "waited"}));
  // Not persistent: nothing but the output is written.
  EXPECT_FALSE(std::filesystem::exists(dir / (halyard_protocol::job_storage_name(id) + ".json")));
  EXPECT_EQ(log.events.back(), "\"finished\" {\"kind\":\"exited\",\"code\":0}");
}

TEST(BgJobRuntimeTest, WaitAnyRefusesUnknownIds) {
  Log log;
  std::vector<std::string> errors;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    const std::string id = co_await start_sh(jobs, "exit 0");
    // One unknown id refuses the whole call, even next to a known one; the message names the id
    // that was not found.
    for (std::vector<std::string> ids :
         {std::vector<std::string>{}, std::vector<std::string>{id, "missing"}}) {
      try {
        co_await jobs.wait_any(std::move(ids));
      } catch (const Failure& error) {
        errors.push_back(error.message());
      }
    }
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"job_wait requires at least one job id",
                                              "no background job with id missing"}));
}

TEST(BgJobRuntimeTest, EndHookFailureBecomesTheCleanupError) {
  Log log;
  int hooks = 0;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    JobStart job = sh("exit 0");
    job.on_end = [&hooks](JobEnd end) -> Async<void> {
      ++hooks;
      EXPECT_TRUE(std::holds_alternative<JobEnd::Exited>(end.value));
      // Keeps the job in its Ending phase long enough for finalize to find the hook running.
      co_await async::sleep(50);
      fail("could not clean up");
    };
    const std::string id = co_await jobs.start(std::move(job));
    // Waits for the process alone, so end processing is still open afterwards; wait_any would
    // return too late for this test.
    co_await jobs.job(id)->execution->wait();
    // The finisher is in the hook now; finalize waits for it instead of running it again.
    co_await jobs.finalize();
    EXPECT_EQ(jobs.snapshot(id)->cleanup_error, "could not clean up");
  });
  EXPECT_EQ(hooks, 1);
  // A failed cleanup turns the event into "failed" although the state still reports exit code 0.
  EXPECT_EQ(log.events.back(), "\"failed\" {\"kind\":\"exited\",\"code\":0}");
  EXPECT_EQ(log.records.back().cleanup_error, "could not clean up");
}

// The end hook of a job that failed hears the last line it wrote, as one brief line read from the
// end of its output file; none for a job that succeeded or wrote nothing, and none where its
// output file was put out of reach (made a FIFO or a link), which is never waited on or followed.
TEST(BgJobRuntimeTest, TheEndHookHearsTheLastLineOfAFailedJob) {
  // In the case with controls, the colour sequence between a and b goes as a whole, the tab
  // becomes a space, the C1 introducer takes its K along, and the direction override is dropped,
  // leaving "ab c". The long line has 5000 characters and no newline; of the 4096 bytes read from
  // its end, 300 characters are kept and an ellipsis is added.
  struct Case {
    const char* name;
    std::string script;  // "$OUT" names the job's output files
    bool on_disk;        // the runtime keeps its output files in a folder
    std::string heard;
  } cases[] = {
      {"one line on standard error", "echo 'contain: cannot map' >&2; exit 71", true,
       "contain: cannot map"},
      {"the last of several, blank lines after it",
       "echo first; echo '  second  '; printf '\\n \\n\\n'; exit 3", true, "second"},
      {"controls taken out, escape sequences whole",
       "printf 'a\\033[31mb\\tc\\302\\233K\\342\\200\\256\\r\\n' >&2; exit 1", true, "ab c"},
      {"a line of escapes alone is blank",
       "echo 'the reason'; printf '\\033[0m\\033]0;title\\007\\n'; exit 1", true, "the reason"},
      {"a long line cut", "head -c 5000 /dev/zero | tr '\\0' x; exit 1", true,
       std::string(last_line_chars, 'x') + "\u2026"},
      {"kept in memory", "echo 'in memory'; exit 2", false, "in memory"},
      {"a job that succeeded", "echo fine", true, ""},
      {"no output", "exit 5", true, ""},
      {"its output file made a FIFO",
       // The runtime makes the file as the first output reaches it: the script waits for it.
       "echo said; until ls \"$OUT\"/*.out >/dev/null 2>&1; do sleep 0.01; done; for f in "
       "\"$OUT\"/*.out; do rm \"$f\"; mkfifo \"$f\"; done; "
       "exit 1",
       true, ""},
      {"its output file made a link",
       "echo said; until ls \"$OUT\"/*.out >/dev/null 2>&1; do sleep 0.01; done; for f in "
       "\"$OUT\"/*.out; do rm \"$f\"; "
       "ln -s /etc/hostname \"$f\"; done; exit 1",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Log log;
    // Empty until the hook runs, so a hook that was never called differs from one that was given
    // an empty line.
    std::optional<std::string> heard;
    with_runtime(
        log,
        [&](JobRuntimeSettings& settings) {
          if (c.on_disk) settings.directory = dir.path;
        },
        [&](BgJobRuntime& jobs) -> Async<void> {
          JobStart job = sh("OUT='" + dir.path + "'; " + c.script);
          job.on_end = [&heard](JobEnd end) -> Async<void> {
            // std::get throws for any other kind of end, so every script here has to exit by
            // itself.
            heard = std::get<JobEnd::Exited>(end.value).last_line;
            co_return;
          };
          const std::string id = co_await jobs.start(std::move(job));
          co_await wait_for(jobs, id);
        });
    EXPECT_EQ(heard, c.heard);
  }
}

TEST(BgJobRuntimeTest, FinalizeStopsWhatStillRuns) {
  Log log;
  int32_t pid = 0;
  bool gone = false;
  run_in_loop([&]() -> Async<void> {
    // Declared outside the group so that the runtime still exists after the group has closed.
    std::shared_ptr<BgJobRuntime> runtime;
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      runtime = std::make_shared<BgJobRuntime>(settings_for(group, log));
      JobStart job = sh("sleep 30");
      job.cancel = async::process::graceful_cancel(100);
      const std::string id = co_await runtime->start(std::move(job));
      pid = runtime->job(id)->execution->process().pid;
      co_await runtime->finalize();
      // A second call finds nothing left to end and must not publish again.
      co_await runtime->finalize();
    });
    gone = co_await group_gone(pid);
  });
  EXPECT_TRUE(gone);
  // Finalize goes straight to the final record without a "stopping" update, and its reason is
  // "session_ended", not "user".
  EXPECT_EQ(log.events, (std::vector<std::string>{
                            "\"started\" {\"kind\":\"running\"}",
                            "\"finished\" {\"kind\":\"stopped\",\"reason\":\"session_ended\"}"}));
  EXPECT_TRUE(log.finished.empty());
}

TEST(BgJobRuntimeTest, FinalizeAfterTheGroupEnded) {
  Log log;
  int32_t pid = 0;
  bool gone = false;
  run_in_loop([&]() -> Async<void> {
    std::shared_ptr<BgJobRuntime> runtime;
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      runtime = std::make_shared<BgJobRuntime>(settings_for(group, log));
      // The group ends during the grace period of a child that ignores SIGTERM: the grace sleep
      // is shielded, so the kill still comes.
      JobStart job = sh("trap '' TERM; echo ready; sleep 30 & wait");
      job.cancel = async::process::graceful_cancel(300);
      const std::string id = co_await runtime->start(std::move(job));
      pid = runtime->job(id)->execution->process().pid;
      // Leaving the group before the trap is set would let SIGTERM end the shell, and the exit
      // code expected below would differ.
      while (runtime->job(id)->execution->head().empty())
        co_await async::sleep(10);
    });
    // The group's end cancelled the job's process and its finisher.
    co_await runtime->finalize();
    EXPECT_TRUE(runtime->pending().empty());
    gone = co_await group_gone(pid);
  });
  EXPECT_TRUE(gone);
  // The group cancelled the waiter without a stop request, and the shielded monitor saw the
  // exit code of the kill.
  EXPECT_EQ(log.events.back(), "\"failed\" {\"kind\":\"exited\",\"code\":-9}");
}

TEST(BgJobRuntimeTest, IdsAndBaseNames) {
  Log log;
  with_runtime(log, nullptr, [&](BgJobRuntime& jobs) -> Async<void> {
    std::string previous;
    for (int i = 0; i < 50; ++i) {
      // Ids are drawn faster than the millisecond clock moves, so neighbours would share a
      // timestamp if the runtime did not push each one above the last.
      const std::string id = jobs.next_id();
      EXPECT_EQ(id.size(), 22u);
      // These are the characters of ordinary base64 that cause trouble in file names and URLs.
      EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
      EXPECT_NE(id, previous);
      previous = id;
    }
    co_return;
  });
  EXPECT_EQ(artifact_basename("C:\\jobs\\run"), "run");
  // Nothing follows the last slash, so the result is empty and does not fall back to "b".
  EXPECT_EQ(artifact_basename("/a/b/"), "");
  EXPECT_EQ(artifact_basename("name"), "name");
  EXPECT_EQ(persistence_deadline_ms(JobEventKind::Started), 5000);
  // A final record is written without a deadline, while a started one gets 5 s.
  EXPECT_EQ(persistence_deadline_ms(JobEventKind::Failed), std::nullopt);
}

}  // namespace
}  // namespace agent_tool::bgjobs
