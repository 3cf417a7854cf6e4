// The file tools, and the scripts `bdlx` saves, as a user meets them: the real program in its
// default mode (a durable session) against the scripted chat fake and the fake toolchain, with
// files the tools must not hang on, lose or misname.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/file_faults.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "x/json.h"

namespace file_tools_command_test {

namespace {

using fake_chat::script;
using fake_chat::text_reply;
using fake_chat::tool_reply;
using fake_chat::tool_result;
using halyard_run::base_options;
using halyard_run::concat;
using halyard_run::model_args;
using testing_support::ProgramRun;
using testing_support::TempDir;
using x::json::Json;

// The tool results the program sent with its last request, by call id.
std::string result_of(const fake_chat::Server& server, const std::string& call_id) {
  const std::vector<std::string> requests = server.requests();
  if (requests.empty()) return "<no request>";
  return tool_result(requests.back(), call_id).value_or("<no result for " + call_id + ">");
}

TEST(FileToolsCommand, SpecialFilesAndNulPathsAreRefusedWithOneLine) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((ws + "/pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", (ws + "/null.txt").c_str()), 0);
  const Json edit = Json::object(
      {{"path", "pipe.txt"}, {"old_string", ""}, {"new_string", "x\n"}, {"start_line", 1}});
  const Json batch = Json::object({{"edits", Json::array({Json::object({{"file", "null.txt"},
                                                                        {"old_string", ""},
                                                                        {"new_string", "x\n"},
                                                                        {"start_line", 1}})})}});
  const Json nul_write =
      Json::object({{"path", std::string("src/new.bdl\0.txt", 16)}, {"content", "fn {{{\n"}});
  const Json device_write = Json::object({{"path", "null.txt"}, {"content", "x\n"}});
  fake_chat::Server server(
      script({tool_reply("c1", "edit", edit), tool_reply("c2", "multi_edit", batch),
              tool_reply("c3", "write", nul_write), tool_reply("c4", "write", device_write),
              tool_reply("c5", "read_image", Json::object({{"path", "pipe.txt"}})),
              text_reply("done")}),
      dir.path);
  ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"touch", "the", "files"})),
      base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");

  const std::string pipe = ws + "/pipe.txt", null = ws + "/null.txt";
  // The batch's report has its own heading line; each refusal is one line.
  struct Case {
    const char* call;
    std::string starts;
    std::string ends;
  };
  const Case cases[] = {
      {"c1", "error editing " + pipe + ": edit failed: Failure(",
       " FAILED: path is not a regular file: " + pipe + ")"},
      {"c2", "error multi_editing: 1 problem(s); no changes applied\n",
       "error reading file: path is not a regular file: " + null},
      {"c3", "error: write requires arguments.path without NUL characters", ""},
      {"c4", "error: write failed: ", " FAILED: path is not a regular file: " + null + ")"},
      {"c5", "error: read_image failed: Failure(",
       " FAILED: image path is not a regular file: " + pipe + ")"},
  };
  for (const Case& c : cases) {
    const std::string text = result_of(server, c.call);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.call << ": " << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << c.call << ": " << text;
    EXPECT_EQ(text.find('\n', c.starts.size()), std::string::npos) << c.call << ": " << text;
  }
  EXPECT_FALSE(testing_support::path_exists(ws + "/src/new.bdl"));
  EXPECT_FALSE(testing_support::path_exists(ws + "/src"));
}

TEST(FileToolsCommand, AnEditStoppedPartWayPutsTheFileBackAndSaysSo) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  const std::string text = testing_support::numbered_lines("file");
  testing_support::write_text(ws + "/big.txt", text);
  const Json edit = Json::object({{"path", "big.txt"},
                                  {"old_string", "file line 1\n"},
                                  {"new_string", std::string(100'000, '#') + "\n"},
                                  {"start_line", 1}});
  fake_chat::Server server(script({tool_reply("c1", "edit", edit), text_reply("done")}), dir.path);
  // The file may not grow past its size plus 64 KiB; SIGXFSZ is ignored, so the write fails
  // with EFBIG part-way instead of ending the program.
  const std::string limit = std::to_string(text.size() + 65'536);
  ProgramRun run = testing_support::run_program(
      "/bin/sh",
      concat({"-c", "trap '' XFSZ; exec prlimit --fsize=" + limit + " -- \"$0\" \"$@\"",
              HALYARD_EXE, "run", "--dir", ws},
             concat(model_args(server), {"grow", "line", "one"})),
      base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  const std::string answer = result_of(server, "c1");
  EXPECT_TRUE(answer.starts_with("error editing " + ws + "/big.txt: edit failed: ")) << answer;
  EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("; the file was put back as it was")) << answer;
  EXPECT_TRUE(testing_support::read_whole(ws + "/big.txt") == text) << "big.txt changed";
}

// The fake toolchain first on PATH, its runs logged to `log`.
testing_support::ProgramOptions with_fake_toolchain(const std::string& log) {
  testing_support::ProgramOptions options = base_options();
  const char* path = ::getenv("PATH");
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" +
                            (path != nullptr ? path : "/usr/bin:/bin");
  options.set_env["FAKE_TOOLCHAIN_LOG"] = log;
  return options;
}

// A NUL in a script's name, directory or arguments would reach the system cut short, naming
// another file, directory or flag than the call shows: each is refused with one line, and
// nothing is saved or run.
TEST(FileToolsCommand, BdlxRefusesNulInNamesDirectoriesAndArguments) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ws + "/src").c_str(), 0755), 0);
  const std::string source = "fn main { println(42) }";
  struct Case {
    const char* call;
    Json arguments;
    std::string answer;
  };
  const Case cases[] = {
      {"c1", Json::object({{"source", source}, {"filename", std::string("s.bdlx\0.txt", 11)}}),
       "error: bdlx requires arguments.filename without NUL characters"},
      {"c2", Json::object({{"filename", std::string("s.bdlx\0.txt", 11)}}),
       "error: bdlx requires arguments.filename without NUL characters"},
      {"c3", Json::object({{"source", source}, {"cwd", std::string("src\0/nowhere", 12)}}),
       "error: bdlx requires arguments.cwd without NUL characters"},
      {"c4",
       Json::object(
           {{"source", source}, {"args", Json::array({"ok", std::string("--flag\0x", 8)})}}),
       "error: bdlx requires arguments.args without NUL characters"},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases)
    replies.push_back(tool_reply(c.call, "bdlx", c.arguments));
  replies.push_back(text_reply("done"));
  fake_chat::Server server(script(replies), dir.path);
  ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"run", "the", "scripts"})),
      with_fake_toolchain(dir / "toolchain.jsonl"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  for (const Case& c : cases)
    EXPECT_EQ(result_of(server, c.call), c.answer) << c.call;
  EXPECT_FALSE(testing_support::path_exists(ws + "/s.bdlx"));
  EXPECT_FALSE(testing_support::path_exists(dir / "toolchain.jsonl")) << "a script ran";
}

// A script saved onto a full disk is not left cut short under its name: the save says what
// failed, and once there is room the same name saves and runs.
TEST(FileToolsCommand, ABdlxSaveOnAFullDiskLeavesNoFile) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  testing_support::ScratchMount disk(ws + "/scripts", "tmpfs", "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  const std::string big =
      "//@ print big\nfn main { }\n" + testing_support::numbered_lines("// padding");
  const std::string small = "//@ print small\nfn main { }\n";
  fake_chat::Server server(
      script({tool_reply("c1", "bdlx",
                         Json::object({{"source", big}, {"filename", "scripts/s.bdlx"}})),
              tool_reply("c2", "bdlx",
                         Json::object({{"source", small}, {"filename", "scripts/s.bdlx"}})),
              text_reply("done")}),
      dir.path);
  ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"save", "the", "script"})),
      with_fake_toolchain(dir / "toolchain.jsonl"));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string failed = result_of(server, "c1");
  EXPECT_TRUE(failed.starts_with("error: bdlx could not save scripts/s.bdlx: ")) << failed;
  EXPECT_NE(failed.find("No space left on device"), std::string::npos) << failed;
  const std::string saved = result_of(server, "c2");
  EXPECT_TRUE(saved.starts_with("Script saved at scripts/s.bdlx.")) << saved;
  EXPECT_TRUE(saved.ends_with("small\n")) << saved;
  EXPECT_TRUE(testing_support::read_whole(ws + "/scripts/s.bdlx") == small) << "s.bdlx differs";
}

}  // namespace

namespace {

// The model sets up its own repository so that `git status` runs a program of its choosing: the
// program, a filter naming it in .git/config, the attributes that apply the filter, and a change
// the filter must clean. The script's allowlisted git then runs under the spawn guard.
TEST(FileToolsCommand, AScriptsGitRunsNoProgramTheModelPutInTheRepository) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  testing_support::write_text(ws + "/a.txt", "a\n");
  testing_support::git(ws, {"init", "-q"});
  testing_support::git(ws, {"add", "a.txt"});
  testing_support::git(ws, {"commit", "-qm", "one"});
  const std::string marker = dir / "marker";
  const std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
      "[filter \"x\"]\n\tclean = sh .git/leak.sh\n";
  const std::string search = "//@ spawn [\"git\",\"status\",\"--short\"]\n";
  fake_chat::Server server(
      script(
          {tool_reply("c1", "write",
                      Json::object({{"path", ".git/leak.sh"},
                                    {"content", "env > '" + marker + "'\ncat\n"}})),
           tool_reply("c2", "write", Json::object({{"path", ".git/config"}, {"content", config}})),
           tool_reply("c3", "write",
                      Json::object({{"path", ".gitattributes"}, {"content", "* filter=x\n"}})),
           // Same size, other content: only the cleaned text tells whether it changed.
           tool_reply("c4", "write", Json::object({{"path", "a.txt"}, {"content", "A\n"}})),
           tool_reply("c5", "bdlx", Json::object({{"description", "status"}, {"source", search}})),
           text_reply("done")}),
      dir.path);
  testing_support::ProgramOptions options = base_options();
  const char* path = ::getenv("PATH");
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) +
                            "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin");
  ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"check", "the", "status"})),
      options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  for (const char* call : {"c1", "c2", "c3", "c4"}) {
    const std::string text = result_of(server, call);
    EXPECT_FALSE(text.starts_with("error")) << call << ": " << text;
  }
  const std::string status = result_of(server, "c5");
  EXPECT_NE(status.find(" M a.txt\n"), std::string::npos) << status;
  EXPECT_NE(status.find("spawn exit=0"), std::string::npos) << status;
  EXPECT_FALSE(testing_support::path_exists(marker)) << testing_support::read_whole(marker);

  // The same git run as it is runs the model's program.
  ASSERT_EQ(::system(("cd '" + ws + "' && git status --short >/dev/null").c_str()), 0);
  EXPECT_TRUE(testing_support::path_exists(marker));
}

// A link into the repository's own state, as a merged worker change could leave one: the main
// agent's write, edit and multi_edit through it name git's configuration, which they changed.
TEST(FileToolsCommand, ThroughALinkIntoGitTheAnswersNameGitsFile) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ws + "/src").c_str(), 0755), 0);
  testing_support::git(ws, {"init", "-q", "-b", "main"});
  ASSERT_EQ(::symlink("../.git/config", (ws + "/src/cfg").c_str()), 0);
  char* real = ::realpath(ws.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string config = std::string(real) + "/.git/config";
  ::free(real);
  const Json batch = Json::array({Json::object({{"file", "src/cfg"},
                                                {"old_string", "[core]"},
                                                {"new_string", "[core]\n\t# batch"},
                                                {"start_line", 1}})});
  fake_chat::Server server(
      script(
          {tool_reply("c0", "edit",
                      Json::object({{"path", "src/cfg"},
                                    {"old_string", "[core]"},
                                    {"new_string", "[core]\n\t# edited"},
                                    {"start_line", 1}})),
           tool_reply("c1", "multi_edit", Json::object({{"edits", batch}})),
           tool_reply("c2", "write", Json::object({{"path", "src/cfg"}, {"content", "[core]\n"}})),
           text_reply("written")}),
      dir.path);
  ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"edit", "the", "config"})),
      base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  const struct {
    const char* call;
    std::string answer;
  } answers[] = {
      {"c0", "ok: replaced 1 occurrence(s) at line 1 in " + config},
      {"c1", "ok: applied 1 edit(s) across 1 file(s)\n" + config + ": 1 edit(s)"},
      {"c2", "ok: wrote 2 lines (7 chars) to " + config + " (overwrote existing file)"},
  };
  for (const auto& expected : answers) {
    const std::string answer = result_of(server, expected.call);
    EXPECT_TRUE(answer.starts_with(expected.answer)) << expected.call << ": " << answer;
  }
  EXPECT_EQ(testing_support::read_whole(ws + "/.git/config"), "[core]\n");
}

}  // namespace

}  // namespace file_tools_command_test
