// The file tools as a user meets them: the real program in its default mode (a durable session)
// against the scripted chat fake, with files the tools must not hang on, lose or misname.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/halyard/run_test_support.h"
#include "testing/file_faults.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "x/json.h"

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

}  // namespace
