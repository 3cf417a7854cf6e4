/*
 * Assembles prompts in a temporary workspace and compares them with the expected text, mostly as a
 * whole or by their end, so that order and joints are tested along with the content. The fixture
 * creates the workspace and blanks HOME, each test adds files and options, and assemble runs the
 * coroutine and turns a failure into text. As HOME belongs to the whole process, the fixture
 * restores it when a test ends.
 */
#include "internal/halyard/setup/system_prompt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "prompt/prompt.h"
#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

// Repeats the wording that system_prompt.cc keeps in its unnamed namespace, so a change there has
// to be made here as well.
const std::string rules =
    "\nRelative paths resolve against it; treat it as the workspace root and stay inside it.\n"
    "Parent and sibling directories belong to other projects. Never pass a cwd you have not "
    "verified exists.\n"
    "Project layout (directories; hidden, build, and vendored dirs omitted):\n";
const std::string empty_text = "(empty directory): use `tarn new` to create a new project here";

// Binary mode writes the bytes as given, which the tests with byte order marks and invalid UTF-8
// rely on.
void put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The prompt, or "error: " and the failure's text.
std::string assemble(setup::SystemPromptOptions options, const std::string& root,
                     std::optional<std::string> scratch = std::nullopt) {
  std::string out;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    try {
      // Caught inside the coroutine, so that an expected failure becomes a value to compare and
      // does not leave the loop.
      out = co_await setup::configured_system_prompt(options, root, scratch);
    } catch (const std::exception& error) {
      out = std::string("error: ") + error.what();
    }
  });
  return out;
}

// Three values that are present but empty, like the defaults of the command tree. With none
// instead, assembly would stop at its first check.
setup::SystemPromptOptions plain() {
  return {std::string(), std::string(), std::string()};
}

// Keeps HOME pointing at an empty directory for the test's duration.
struct HomeGuard {
  std::string saved;
  // Tells an unset HOME from an empty one, so the destructor can bring back either.
  bool had;
  explicit HomeGuard(const std::string& home) {
    const char* value = ::getenv("HOME");
    had = value != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had) saved = value;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (had) {
      ::setenv("HOME", saved.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
};

struct SystemPrompt : ::testing::Test {
  testing_support::TempDir t;
  std::string root;
  // Two blanks are trimmed to nothing, so there is no user-level directory and the skills of
  // whoever runs the tests stay out of the prompt.
  HomeGuard home{"  "};
  void SetUp() override {
    stdfs::create_directory(t / "ws");
    // The prompt shows the resolved path, and the temporary directory may itself lie behind a
    // link.
    root = stdfs::canonical(t / "ws").string();
  }
  std::string environment(const std::string& outline) const {
    return "\n\n## Environment\n\nWorking directory: " + root + rules + outline;
  }
};

// Comparing the whole text also shows that the absent sections leave no stray blank lines.
TEST_F(SystemPrompt, BuiltInTextThenTheEnvironmentSection) {
  EXPECT_EQ(assemble(plain(), root),
            std::string(prompt::system_prompt_for_model()) + environment(empty_text));
}

TEST_F(SystemPrompt, FilesWithoutSubdirectoriesGetTheEmptyDirectoryText) {
  put(root + "/main.bdl", "x");
  stdfs::create_directories(root + "/src/lib");
  // Each level is indented by two blanks, and main.bdl does not appear.
  EXPECT_TRUE(assemble(plain(), root).ends_with(environment("src/\n  lib/")));
  stdfs::remove_all(root + "/src");
  // main.bdl is still there, yet without subdirectories the workspace counts as empty.
  EXPECT_TRUE(assemble(plain(), root).ends_with(environment(empty_text)));
}

TEST_F(SystemPrompt, PromptFileIsReadFromTheWorkspaceRoot) {
  put(root + "/prompts/base.md", "\xEF\xBB\xBFOwn base.");
  put(root + "/prompts/more.md", "More.");
  setup::SystemPromptOptions options = plain();
  // One path is relative and the other absolute; both must reach their file. The mark at the start
  // of the base text is expected to survive.
  options.system_prompt_file = "prompts/base.md";
  options.system_prompt_addendum_file = root + "/prompts/more.md";
  EXPECT_EQ(assemble(options, root), "\xEF\xBB\xBFOwn base.\n\nMore." + environment("prompts/"));
}

TEST_F(SystemPrompt, EmptyPromptFileStartsWithTheJoint) {
  put(root + "/empty.md", "");
  setup::SystemPromptOptions options = plain();
  options.system_prompt_file = "empty.md";
  // The built-in text must not come back when the file named is empty.
  EXPECT_EQ(assemble(options, root), environment(empty_text));
}

TEST_F(SystemPrompt, MissingPromptFileFailsInsteadOfFallingBack) {
  setup::SystemPromptOptions options = plain();
  options.system_prompt_file = "missing.md";
  EXPECT_EQ(assemble(options, root), "error: --system-prompt-file " + root +
                                         "/missing.md cannot be read: No such file or directory");
  // Starts afresh, because a base file that is still missing would fail first and hide the
  // addendum's error.
  options = plain();
  options.system_prompt_addendum_file = "missing.md";
  EXPECT_EQ(assemble(options, root), "error: --system-prompt-addendum-file " + root +
                                         "/missing.md cannot be read: No such file or directory");
}

TEST_F(SystemPrompt, PromptFileThatIsNotUtf8Fails) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  put(root + "/bad.md", "\xff");
  setup::SystemPromptOptions options = plain();
  options.system_prompt_file = "bad.md";
  EXPECT_TRUE(assemble(options, root).starts_with("error: "));
}

TEST_F(SystemPrompt, MissingOptionValueFails) {
  // Each round takes away one of the three values and leaves the others empty.
  for (int i = 0; i < 3; ++i) {
    setup::SystemPromptOptions options = plain();
    (i == 0   ? options.system_prompt_file
     : i == 1 ? options.system_prompt_addendum_file
              : options.global_skills_dir) = std::nullopt;
    EXPECT_EQ(assemble(options, root), "error: missing parsed system-prompt defaults");
  }
}

TEST_F(SystemPrompt, ScratchDirectoryIsWrittenAsAJsonString) {
  // The literal stands for /tmp/a"b\c/scratch, so both characters that need escaping occur.
  const std::string text = assemble(plain(), root, std::string("/tmp/a\"b\\c/scratch"));
  EXPECT_TRUE(text.ends_with(
      "\n\nSession scratch directory: \"/tmp/a\\\"b\\\\c/scratch\" (read/write; helper scripts "
      "and cross-call files; allowed outside the workspace)."))
      << text.substr(text.size() - 200);
}

TEST_F(SystemPrompt, AgentsFileLosesItsByteOrderMark) {
  put(root + "/AGENTS.md", "\xEF\xBB\xBFUse tabs.");
  EXPECT_TRUE(
      assemble(plain(), root)
          .ends_with(
              "\n\nProject-specific instructions and guidelines:\n\n<project_instructions path=\"" +
              root + "/AGENTS.md\">\nUse tabs.\n</project_instructions>"));
}

TEST_F(SystemPrompt, AgentsDirectoryGivesNoSectionAndALinkDoes) {
  stdfs::create_directory(root + "/AGENTS.md");
  EXPECT_EQ(assemble(plain(), root).find("project_instructions"), std::string::npos);
  stdfs::remove(root + "/AGENTS.md");
  put(t / "elsewhere.md", "Linked.");
  stdfs::create_symlink(t / "elsewhere.md", root + "/AGENTS.md");
  // The path shown is that of the link, while the text comes from its target.
  EXPECT_NE(assemble(plain(), root).find("path=\"" + root + "/AGENTS.md\">\nLinked.\n"),
            std::string::npos);
}

TEST_F(SystemPrompt, SkillsSectionComesLast) {
  put(root + "/.halyard/skills/deploy.md", "---\ndescription: ship it\n---\n");
  put(root + "/AGENTS.md", "A.");
  const std::string text = assemble(plain(), root);
  // AGENTS.md is present as well, so the expected text also fixes the joint between the two
  // sections.
  EXPECT_TRUE(
      text.ends_with("</project_instructions>\n\n## Skills\n\nReusable skills are "
                     "available. When a task matches one, read its file through bdlx "
                     "(filename=\"@builtin/read.bdlx\", args=[the file path]) BEFORE "
                     "doing the work, then follow it. Listed skill files are "
                     "pre-approved reads even when they sit outside the working "
                     "directory.\n- deploy \u2014 ship it (file: " +
                     root + "/.halyard/skills/deploy.md)"))
      << text.substr(text.size() - 400);
}

TEST_F(SystemPrompt, GlobalSkillsDirectoryResolvesAgainstTheRootAndLosesToTheWorkspace) {
  put(root + "/team/lint.md", "");
  put(root + "/team/deploy.md", "---\ndescription: team\n---");
  put(root + "/.halyard/skills/deploy.md", "---\ndescription: own\n---");
  setup::SystemPromptOptions options = plain();
  options.global_skills_dir = "team";
  const std::string text = assemble(options, root);
  // lint exists only in team and its file is empty, hence "(no description)". It stands before
  // deploy because what remains of the user-level skills precedes the workspace's.
  EXPECT_NE(text.find("- lint \u2014 (no description) (file: " + root +
                      "/team/lint.md)\n"
                      "- deploy \u2014 own (file: " +
                      root + "/.halyard/skills/deploy.md)"),
            std::string::npos);
  // The displaced file must not be mentioned at all, not even next to the winner.
  EXPECT_EQ(text.find("team/deploy.md"), std::string::npos);
}

TEST(GlobalSkillsDir, ForHome) {
  EXPECT_EQ(setup::global_skills_dir_for_home(std::nullopt), std::nullopt);
  EXPECT_EQ(setup::global_skills_dir_for_home(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(setup::global_skills_dir_for_home(std::string(" /home/u \n")),
            "/home/u/.halyard/skills");
}

}  // namespace
