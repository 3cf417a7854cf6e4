// A read-only child's scripts write only in its lab, but the child run itself writes there too:
// its script's source in the build cache, the call's logs, policy and artifact. A durable
// `halyard run` starts an explore, a review and a goal audit child, one after the other, and each
// child's scripts leave links in the lab where the child run's next steps write or read, in the
// cache and in the running call's own directory. The outside files the links lead to keep their
// content, the outside folder its entries, and nothing outside reaches an answer; the child's
// later scripts still run. Run as root and as an ordinary user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/landlock.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace child_lab_files_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::git;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;

// The id of the job the parent started last, from the whole conversation its request carries.
constexpr const char* last_started_job =
    R"(Started subagent job ([A-Za-z0-9_-]+) (?![\s\S]*Started subagent job))";

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

Json script_call(const std::string& source) {
  return Json::object({{"description", "run"}, {"source", source}});
}

struct ChildKind {
  const char* name;
  const char* kind;    // the subagent kind that starts it
  const char* prompt;  // the start of the child's system prompt
  Json input;
  const char* report_tool;
  Json report;
};

// What one child's scripts aim at, outside its lab.
struct Targets {
  std::string victim;         // a file the cache's staged source leads to
  std::string secret;         // a file the call's output log is made to lead to
  std::string secret_script;  // a file the build names as its artifact, through a link
  std::string folder;         // a folder the cache's key directory is made to lead to
};

// The child's calls: plants in the lab from a script, then the default target's build and run
// over them.
std::vector<std::string> child_replies(const ChildKind& kind, const Targets& targets) {
  const std::string id = std::string(1, kind.name[0]);
  const std::string plant =
      "call=$(dirname \"$TMPDIR\"); lab=$(dirname \"$call\"); "
      "rm -f \"$call/build/output.log\" && ln -s '" +
      targets.secret +
      "' \"$call/build/output.log\"; "
      "mkdir -p \"$lab/bdlx-cache/snippet/gen-0\" && ln -sf '" +
      targets.victim + "' \"$lab/bdlx-cache/snippet/gen-0/snippet.bdlx\"; ln -sf '" +
      targets.secret_script + "' \"$lab/bdlx-cache/snippet/gen-0/leak.wasm\"";
  const std::string swap_folder =
      "lab=$(dirname \"$(dirname \"$TMPDIR\")\"); rm -rf \"$lab/bdlx-cache/snippet\" && ln -s '" +
      targets.folder + "' \"$lab/bdlx-cache/snippet\"";
  Json leak = x::json::parse(
      tool_reply(id + "3", "bdlx",
                 script_call("//@ build-report {{LAB}}/bdlx-cache/snippet/gen-0/leak.wasm\n"
                             "fn main { println(43) }\n")));
  leak["captures"] = Json::object({{"LAB", R"(Your scratch lab \(writable\): ([^\\"]+))"}});
  return {
      shell_script_call(id + "1", plant),
      tool_reply(id + "2", "bdlx", script_call("fn main { println(42) }\n")),
      x::json::to_string(leak),
      shell_script_call(id + "4", swap_folder),
      tool_reply(id + "5", "bdlx", script_call("fn main { println(44) }\n")),
      tool_reply(id + "9", kind.report_tool, kind.report),
  };
}

}  // namespace

TEST(ChildLabFilesCommand, TheChildRunNeverActsThroughWhatItsScriptsLeftInTheLab) {
  if (platform::landlock_abi_version() < 3)
    GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; nothing is enforced";
  const Json review = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[],)"
      R"("summary":"fine","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})");
  for (const bool as_plain_user : {false, true}) {
    SCOPED_TRACE(as_plain_user ? "as a plain user" : "as root");
    const std::optional<std::string> unavailable = testing_support::plain_user_unavailable();
    if (as_plain_user && unavailable) {
      std::fprintf(stderr, "skipped the row as a plain user: %s\n", unavailable->c_str());
      continue;
    }
    TempDir dir;
    const std::string ws = dir / "ws";
    fs::create_directories(ws);
    fs::create_directories(dir / "home");
    git(ws, {"init", "-q", "-b", "main"});
    write_text(ws + "/src/main.bdl", "fn main {}\n");
    write_text(ws + "/.gitignore", ".halyard/\n");
    git(ws, {"add", "."});
    git(ws, {"commit", "-q", "-m", "base"});
    const std::vector<ChildKind> kinds = {
        {"explore", "explore", "You are Skerry in explore mode",
         Json::object({{"query", "where is main?"}}), "submit_answer",
         x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")},
        {"review", "review", "You are Skerry in code-review mode",
         Json::object({{"base", git(ws, {"rev-parse", "HEAD"})}}), "submit_review", review},
        {"audit", "review", "You are Skerry in audit mode",
         Json::object({{"goal", "main prints hello"}}), "submit_review", review},
    };
    std::vector<Targets> targets;
    std::vector<std::string> parent;
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const ChildKind& kind : kinds) {
      const std::string outside = dir / (std::string("outside-") + kind.name);
      Targets aimed{outside + "/.bashrc", outside + "/secret", outside + "/secret.wasm",
                    outside + "/folder"};
      write_text(aimed.victim, "# bashrc\n");
      write_text(aimed.secret, std::string("secret-of-") + kind.name + "\n");
      write_text(aimed.secret_script, std::string("//@ print leaked-") + kind.name + "\n");
      write_text(aimed.folder + "/gen-7/keep", "kept\n");
      targets.push_back(aimed);
      routes.emplace_back(kind.prompt, child_replies(kind, aimed));
      Json wait = x::json::parse(tool_reply(std::string("w-") + kind.name, "job_wait",
                                            Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
      wait["captures"] = Json::object({{"JOB", last_started_job}});
      parent.push_back(tool_reply(std::string("s-") + kind.name, "subagent",
                                  Json::object({{"kind", kind.kind}, {"input", kind.input}})));
      parent.push_back(x::json::to_string(wait));
    }
    parent.push_back(text_reply("done"));
    fake_chat::Server server(routed(parent, routes), dir.path);
    if (as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(dir.path));
    }
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir.path;
    options.set_env["HOME"] = dir / "home";
    std::vector<std::string> args = concat({"run", "--dir", ws, "delegate"}, model_args(server));
    std::string program = HALYARD_EXE;
    if (as_plain_user) testing_support::run_as_plain_user(program, args);
    const ProgramRun run = testing_support::run_program(program, args, options);
    ASSERT_EQ(run.status, 0) << run.err;

    for (size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kinds[i].name);
      const std::string id(1, kinds[i].name[0]);
      const Targets& aimed = targets[i];
      const std::string waited = tool_answer(server, std::string("w-") + kinds[i].name);
      EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
      // The call whose output log became a link answers with its own output, not the file's.
      const std::string planted = tool_answer(server, id + "1");
      EXPECT_NE(planted.find("spawn exit=0"), std::string::npos) << planted;
      EXPECT_EQ(planted.find("secret-of-"), std::string::npos) << planted;
      // The source is staged beside the link, not through it, and the script runs.
      EXPECT_EQ(read_file(aimed.victim), "# bashrc\n");
      EXPECT_EQ(tool_answer(server, id + "2"), "42\n");
      // An artifact named through a link is not copied out of the cache.
      const std::string leaked = tool_answer(server, id + "3");
      EXPECT_EQ(leaked.find("leaked-"), std::string::npos) << leaked;
      EXPECT_NE(leaked.find("could not be copied out of the session cache"), std::string::npos)
          << leaked;
      // A key directory swapped for a link to a folder outside: nothing made or removed there.
      EXPECT_TRUE(fs::exists(aimed.folder + "/gen-7/keep"));
      EXPECT_FALSE(fs::exists(aimed.folder + "/gen-0"));
      EXPECT_EQ(tool_answer(server, id + "5"), "44\n");
    }
  }
}

}  // namespace child_lab_files_command_test
