// The file tools when the disk is full or a write stops part-way: every file stays whole, and
// the answer says which file could not be written and what became of it.
#include "agent_tool/internal/tool_file/tool_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "agent_tool/edit/edit.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "agent_tool/read_image/read_image.h"
#include "agent_tool/remove/remove.h"
#include "agent_tool/tools.h"
#include "agent_tool/write/write.h"
#include "testing/fake_toolchain.h"
#include "testing/file_faults.h"
#include "testing/process_run.h"

namespace agent_tool::internal::tool_file {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using testing_support::read_whole;
using testing_support::ScratchMount;
using x::json::Json;

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Runs the tool definitions against a scratch workspace. call is the route from a test to a tool:
// it builds a tool set, executes one named call in a loop and hands back the output. The state map
// lives in the fixture, so calls within one test share it, while each test starts with a new one.
// The workspace directory is not created here; each test makes it with mkdir or a mount.
class FileToolsOnAFault : public ::testing::Test {
 protected:
  // Declared before ws, whose initializer reads fake.dir: members are initialized in declaration
  // order.
  FakeToolchain fake;
  std::string ws = fake.dir.path + "/ws";
  std::shared_ptr<FileStateMap> map = std::make_shared<FileStateMap>();

  ToolOutput call(const std::string& name, Json arguments) {
    ToolOutput output;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      // Built anew for each call, but over the same map, so state carries over through the map and
      // not through the tools.
      Tools tools({edit::definition(ws, map), write::definition(ws, map),
                   FileStateMap::serialize(map, multi_edit::definition(ws, map)),
                   read_image::definition(ws), remove::definition(ws, map)},
                  nullptr, {}, {}, std::make_shared<bool>(true));
      AgentToolCall call(name, std::move(arguments));
      ToolAction action = co_await execute_tool_call(std::move(call), tools);
      output = *action.if_output();
    });
    return output;
  }

  // Line 1 of the file grown by more than two pages; `key` names the file ("path" for edit,
  // "file" in a batch).
  static Json edit_line_one(const std::string& file, const std::string& label,
                            const char* key = "path") {
    // The new line is 9006 bytes longer than the old one: 6 for " grown" and 9000 plus signs.
    return Json::object({{key, file},
                         {"old_string", label + " line 1\n"},
                         {"new_string", label + " line 1 grown" + std::string(9000, '+') + "\n"},
                         {"start_line", 1}});
  }
};

TEST_F(FileToolsOnAFault, AFullDiskLeavesEveryFileWhole) {
  ScratchMount disk(ws, "tmpfs", "size=2m");
  // Mounting may not be possible where the test runs; it is skipped then rather than failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  const std::string a = testing_support::numbered_lines("a"),
                    b = testing_support::numbered_lines("b");
  testing_support::write_text(disk / "a.txt", a);
  testing_support::write_text(disk / "b.txt", b);
  const ino_t b_inode = inode_of(disk / "b.txt");
  // The disk is filled after the files are written, so they exist whole and what fails is their
  // growth.
  testing_support::fill_file_system(disk.path());

  struct Case {
    const char* tool;
    Json arguments;
    std::string starts;
  };
  const std::string full = "No space left on device";
  const Case cases[] = {
      {"edit", edit_line_one("b.txt", "b"),
       "error editing " + (disk / "b.txt") + ": edit failed: "},
      {"write", Json::object({{"path", "b.txt"}, {"content", b + b}}), "error: write failed: "},
      // The first file's edit keeps its length and fits; the second one's does not.
      {"multi_edit",
       Json::object({{"edits", Json::array({Json::object({{"file", "a.txt"},
                                                          {"old_string", "a line 7\n"},
                                                          {"new_string", "A line 7\n"},
                                                          {"start_line", 7}}),
                                            edit_line_one("b.txt", "b", "file")})}}),
       "error multi_editing " + (disk / "b.txt") + ": error writing file: "},
  };
  // The cases run in order on one disk; b.txt has to come out of each unchanged, so the next
  // starts from the same content.
  for (const Case& c : cases) {
    const ToolOutput output = call(c.tool, c.arguments);
    EXPECT_TRUE(output.is_error) << c.tool;
    EXPECT_TRUE(output.text.starts_with(c.starts)) << c.tool << ": " << output.text;
    EXPECT_NE(output.text.find(full), std::string::npos) << c.tool << ": " << output.text;
    EXPECT_NE(output.text.find("the file was left as it was"), std::string::npos)
        << c.tool << ": " << output.text;
    EXPECT_EQ(output.text.find('\n'), std::string::npos) << c.tool << ": " << output.text;
    EXPECT_TRUE(read_whole(disk / "b.txt") == b) << c.tool << ": b.txt changed";
    // The same inode shows that the file was not swapped for a new one.
    EXPECT_EQ(inode_of(disk / "b.txt"), b_inode) << c.tool;
  }
  std::string a_now = a;
  a_now.replace(a_now.find("a line 7\n"), 1, "A");
  EXPECT_TRUE(read_whole(disk / "a.txt") == a_now) << "a.txt is not the batch's whole text";
}

// Here the write begins and fails midway, so the old content has to be restored, and the text says
// "put back" where the full disk gives "left as it was".
TEST_F(FileToolsOnAFault, AWriteStoppedPartWayIsPutBack) {
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  const std::string b = testing_support::numbered_lines("b");
  testing_support::write_text(ws + "/b.txt", b);
  struct Case {
    const char* tool;
    Json arguments;
  };
  const Case cases[] = {
      {"edit", edit_line_one("b.txt", "b")},
      {"write", Json::object({{"path", "b.txt"}, {"content", b + b}})},
      {"multi_edit", Json::object({{"edits", Json::array({edit_line_one("b.txt", "b", "file")})}})},
  };
  for (const Case& c : cases) {
    ToolOutput output;
    {
      // The limit leaves room for 4096 bytes of growth. The edits add 9006 and cross it by 4910;
      // the write doubles the file, so it crosses the limit as long as b is longer than 4096
      // bytes. The inner block confines the limit to the one call.
      testing_support::FileSizeLimit limit(b.size() + 4096);
      output = call(c.tool, c.arguments);
    }
    EXPECT_TRUE(output.is_error) << c.tool;
    EXPECT_NE(output.text.find("File too large"), std::string::npos)
        << c.tool << ": " << output.text;
    EXPECT_NE(output.text.find("the file was put back as it was"), std::string::npos)
        << c.tool << ": " << output.text;
    EXPECT_TRUE(read_whole(ws + "/b.txt") == b) << c.tool << ": b.txt changed";
  }
}

// Opening a FIFO that has no writer would normally block, and the link leads to a device. Both
// have to be refused for their kind, by the tools that read and those that write alike.
TEST_F(FileToolsOnAFault, SpecialFilesAreRefusedAtOnceWithOneLine) {
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((ws + "/pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", (ws + "/null.txt").c_str()), 0);
  testing_support::write_text(ws + "/edits.json", "[]");
  for (const char* name : {"pipe.txt", "null.txt"}) {
    const std::string path = ws + "/" + name;
    const std::string refusal = "path is not a regular file: " + path;
    struct Case {
      const char* tool;
      Json arguments;
      std::string ends;
    };
    // The endings are compared because each tool puts its own words before the shared refusal;
    // remove has a wording of its own.
    const Case cases[] = {
        {"edit", edit_line_one(name, "x"), " FAILED: " + refusal + ")"},
        {"write", Json::object({{"path", name}, {"content", "x\n"}}), " FAILED: " + refusal + ")"},
        {"multi_edit", Json::object({{"edits", Json::array({edit_line_one(name, "x", "file")})}}),
         name + std::string(": error reading file: ") + refusal},
        {"multi_edit", Json::object({{"edits_file", name}}),
         "could not read edits file " + path + ": " + refusal},
        {"read_image", Json::object({{"path", name}}), " FAILED: image " + refusal + ")"},
        {"remove", Json::object({{"path", name}, {"reason", "tidy up"}}),
         "not a regular file or directory; symlinks and special files cannot be removed"},
    };
    for (const Case& c : cases) {
      const ToolOutput output = call(c.tool, c.arguments);
      const std::string& text = output.text;
      EXPECT_TRUE(output.is_error) << c.tool << " " << name;
      EXPECT_TRUE(text.ends_with(c.ends)) << c.tool << " " << name << ": " << text;
      // A batch's report has a heading line of its own; every refusal is one line.
      const size_t lines = std::count(text.begin(), text.end(), '\n');
      EXPECT_EQ(lines, text.starts_with("error multi_editing: ") ? 1u : 0u)
          << c.tool << " " << name << ": " << text;
    }
  }
}

// Each tool has to refuse the path under its argument's name, and a.bdl is read back after each
// case to show that it was left alone.
TEST_F(FileToolsOnAFault, PathsWithANulCharacterAreRefusedBeforeAnythingIsTouched) {
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  testing_support::write_text(ws + "/a.bdl", "old\n");
  // The explicit length keeps the NUL: 5 characters, the NUL and 4 more make 10. Without it the
  // string would end at "a.bdl". A system call would stop there too and reach the existing file,
  // while a look at the ending would see ".txt".
  const std::string nul_path("a.bdl\0.txt", 10);
  struct Case {
    const char* tool;
    Json arguments;
    std::string text;
  };
  // The batch names a good path first, and the message points at the second entry as edits[1],
  // counted from 0. A path given as "filename" is still reported as arguments.path.
  const Case cases[] = {
      {"edit", edit_line_one(nul_path, "old"),
       "error: edit requires arguments.path without NUL characters"},
      {"write", Json::object({{"path", nul_path}, {"content", "not { brindle\n"}}),
       "error: write requires arguments.path without NUL characters"},
      {"write", Json::object({{"filename", nul_path}, {"content", "not { brindle\n"}}),
       "error: write requires arguments.path without NUL characters"},
      {"multi_edit",
       Json::object({{"edits", Json::array({edit_line_one("a.bdl", "old", "file"),
                                            edit_line_one(nul_path, "old", "file")})}}),
       "error: multi_edit requires arguments.edits[1].file without NUL characters"},
      {"multi_edit", Json::object({{"edits_file", nul_path}}),
       "error: multi_edit requires arguments.edits_file without NUL characters"},
      {"remove", Json::object({{"path", nul_path}, {"reason", "tidy up"}}),
       "error: remove requires arguments.path without NUL characters"},
      {"read_image", Json::object({{"path", nul_path}}),
       "error: read_image requires arguments.path without NUL characters"},
  };
  for (const Case& c : cases) {
    const ToolOutput output = call(c.tool, c.arguments);
    EXPECT_TRUE(output.is_error) << c.tool;
    EXPECT_EQ(output.text, c.text) << c.tool;
    EXPECT_EQ(read_whole(ws + "/a.bdl"), "old\n") << c.tool;
  }
}

}  // namespace
}  // namespace agent_tool::internal::tool_file
