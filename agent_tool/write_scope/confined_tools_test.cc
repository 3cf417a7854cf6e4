// The write scope's attacks run through the file tools themselves: a directory swapped for a
// link after the tool's checks, and a hard link to a file outside the root, never reach the file
// outside.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_tool/edit/edit.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "agent_tool/tools.h"
#include "agent_tool/write/write.h"
#include "agent_tool/write_scope/write_scope.h"
#include "testing/loop.h"

namespace agent_tool::write_scope {
namespace {

using testing_support::run_in_loop;
using testing_support::TempDir;

// An unreadable file gives "", which differs from the "outside\n" expected below, so a file that
// vanished also fails the tests.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A root holding sub/x.txt beside an outside directory holding a file of the same name. Equal
// names matter: once sub is swapped for a link to outside, sub/x.txt leads to the other file.
struct World {
  TempDir dir;
  std::string root;
  std::string outside;

  World() {
    // Resolved first so that the paths the tests compare and link to contain no link of the
    // temporary directory's own.
    char real[4096];
    EXPECT_NE(::realpath(dir.path.c_str(), real), nullptr);
    root = std::string(real) + "/root";
    outside = std::string(real) + "/outside";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool reads it.
    std::ofstream(root + "/sub/x.txt") << "inside\n";
    std::ofstream(outside + "/x.txt") << "outside\n";
  }

  // The tool's answer text to one call, under the scope over the root.
  std::string call(const std::string& tool, const x::json::Json& arguments) {
    std::string answer;
    run_in_loop([&]() -> async::Async<void> {
      std::string given = root;
      // The empty list sets no allowed_paths limit, so the whole root is writable.
      std::variant<WriteScope, std::string> created =
          co_await WriteScope::create(std::move(given), {});
      WriteScope scope = std::get<WriteScope>(created);
      auto files = std::make_shared<FileStateMap>();
      // Any name other than "write" or "edit" selects multi_edit.
      AgentToolDefinition definition = tool == "write" ? write::definition(root, files, scope)
                                       : tool == "edit"
                                           ? edit::definition(root, files, scope)
                                           : multi_edit::definition(root, files, scope);
      // Through the registry, as the turn calls it: a failure raised by the tool is its answer.
      AgentToolCall request(tool, arguments);
      Tools tools({definition});
      ToolAction action = co_await execute_tool_call(std::move(request), std::move(tools));
      // An action that is not an output leaves the answer empty.
      if (const ToolOutput* output = action.if_output()) answer = output->text;
    });
    return answer;
  }
};

TEST(ConfinedTools, DirectorySwappedForALinkAfterTheChecks) {
  struct Case {
    std::string tool;
    x::json::Json arguments;
  };
  const Case cases[] = {
      {"write", x::json::Json::object({{"path", "sub/x.txt"}, {"content", "redirected\n"}})},
      {"edit", x::json::Json::object({{"path", "sub/x.txt"},
                                      {"old_string", "inside"},
                                      {"new_string", "redirected"},
                                      {"start_line", 1}})},
      {"multi_edit",
       x::json::Json::object(
           {{"edits", x::json::Json::array({x::json::Json::object({{"file", "sub/x.txt"},
                                                                   {"old_string", "inside"},
                                                                   {"new_string", "redirected"},
                                                                   {"start_line", 1}})})}})},
  };
  // The hook is one object for the whole process, and the lambda below refers to locals of the
  // loop body. It has to be cleared at the end of each round, also when a round ends by an
  // exception.
  struct ResetHook {
    ~ResetHook() { before_confined_open_hook() = nullptr; }
  };
  for (const Case& c : cases) {
    World world;
    ResetHook reset;
    int swaps = 0;
    // write_confined calls this once its checks have passed and before it opens the directory,
    // which is the moment the swap has to hit. Only the first call swaps; later ones are just
    // counted.
    before_confined_open_hook() = [&](const std::string&) {
      if (swaps++ > 0) return;
      ::rename((world.root + "/sub").c_str(), (world.root + "/moved").c_str());
      ::symlink(world.outside.c_str(), (world.root + "/sub").c_str());
    };
    std::string answer = world.call(c.tool, c.arguments);
    // Proves that the tool got as far as the confined open. Without it, a call refused earlier
    // would leave the outside file intact and the test would pass for the wrong reason.
    EXPECT_EQ(swaps, 1) << c.tool << ": " << answer;
    EXPECT_EQ(read_text(world.outside + "/x.txt"), "outside\n") << c.tool << ": " << answer;
  }
}

// The alias resolves to a place under the root, so the path checks admit it. The refusal has to
// come from the write itself, which sees that the file has another name.
TEST(ConfinedTools, HardLinkToAFileOutsideIsNotWritten) {
  World world;
  // Hard links work only within one file system; both directories sit under the same temporary
  // one.
  ASSERT_EQ(::link((world.outside + "/x.txt").c_str(), (world.root + "/alias.txt").c_str()), 0);
  std::string answer =
      world.call("write", x::json::Json::object({{"path", "alias.txt"}, {"content", "changed\n"}}));
  EXPECT_NE(answer.find(std::string(kHardLinkRefusal)), std::string::npos) << answer;
  EXPECT_EQ(read_text(world.outside + "/x.txt"), "outside\n");
}

}  // namespace
}  // namespace agent_tool::write_scope
