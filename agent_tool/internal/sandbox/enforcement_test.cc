// The sandbox program enforcing real profiles: every write a case attempts either goes through or
// is refused, inside and outside each zone of the source-write and worker profiles.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "async/process.h"
#include "platform/landlock.h"
#include "testing/loop.h"

namespace agent_tool::internal::sandbox {
namespace {

const std::string kSandboxHelper = std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox";

struct Case {
  const char* name;
  std::string command;
  bool allowed;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void shell(const std::string& command) {
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

// How the sandbox program is started: its arguments, and the profile it is handed on a
// descriptor where the arguments say "-h".
struct Launch {
  Launch(std::vector<std::string> args,
         std::optional<async::process::Handover> handover = std::nullopt)
      : args(std::move(args)), handover(std::move(handover)) {}
  std::vector<std::string> args;
  std::optional<async::process::Handover> handover;
};

async::process::Collected run(const std::string& program, Launch launch) {
  async::process::Collected collected;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    std::string started = program;
    async::process::SpawnOptions options;
    options.handover = std::move(launch.handover);
    collected = co_await async::process::collect_output_merged(
        std::move(started), std::move(launch.args), std::move(options));
  });
  return collected;
}

class SandboxEnforcementTest : public testing::Test {
 protected:
  void SetUp() override {
    if (platform::landlock_abi_version() < 3)
      GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; nothing is enforced";
    char resolved[PATH_MAX];
    base = realpath(tmp.path.c_str(), resolved);
    set_sandbox_program_for_testing(kSandboxHelper);
  }
  void TearDown() override { set_sandbox_program_for_testing(kSandboxHelper); }

  void expect_cases(const std::vector<Case>& cases,
                    const std::function<Launch(const std::string&)>& args_for) {
    for (const Case& c : cases) {
      const async::process::Collected result = run(kSandboxHelper, args_for(c.command));
      EXPECT_EQ(result.exit_code == 0, c.allowed) << c.name << ": " << c.command << "\n"
                                                  << result.stdout;
    }
  }

  // The sandbox program's arguments that run `command` under the lab profile.
  static Launch lab_arguments(const std::string& command, const std::string& ws,
                              std::vector<std::string> call_dirs,
                              std::vector<std::string> withheld = {}) {
    std::optional<SandboxedCommand> sandboxed;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      SandboxCommandLine line = Shell{command};
      std::string root = ws;
      sandboxed = co_await SandboxedCommand::create_lab_if_available(
          std::move(line), std::move(root), std::move(call_dirs), std::move(withheld));
    });
    EXPECT_TRUE(sandboxed);
    if (!sandboxed) return std::vector<std::string>{"-p", "", "false"};
    return Launch(sandboxed->args(), sandboxed->handover);
  }

  // The sandbox program's arguments that run `command` under the worker profile of the worktree
  // `worker` of `repo`, with its admin directory, call directory and submodule folders.
  static Launch worker_args(const std::string& command, const std::string& repo,
                            const std::string& worker, const std::string& admin,
                            const std::string& call,
                            const std::vector<std::string>& submodules = {}) {
    std::optional<SandboxedCommand> sandboxed;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      SandboxCommandLine line = Shell{command};
      std::vector<std::string> deny_roots = {repo};
      std::string root = worker;
      std::string admin_dir = admin;
      std::vector<std::string> call_dirs = {call};
      std::vector<std::string> folders = submodules;
      sandboxed = co_await SandboxedCommand::create_worker_if_available(
          std::move(line), std::move(deny_roots), std::move(root), std::move(admin_dir),
          std::move(call_dirs), std::move(folders));
    });
    EXPECT_TRUE(sandboxed);
    if (!sandboxed) return std::vector<std::string>{"-p", "", "false"};
    return Launch(sandboxed->args(), sandboxed->handover);
  }

  testing_support::TempDir tmp;
  std::string base;
};

TEST_F(SandboxEnforcementTest, SourceWriteProfile) {
  const std::string ws = base + "/ws";
  const std::string call = base + "/call";
  const std::string side = base + "/side";
  shell("mkdir -p " + ws + "/src/lib " + ws + "/docs " + ws + "/_build " + ws + "/sub " + call +
        "/build " + call + "/tmp " + side);
  for (const char* file : {"/src/a.bdl", "/src/lib/b.bdli", "/src/b.txt", "/docs/r.md", "/tarn.mod",
                           "/sub/tarn.pkg", "/notes.txt", "/_build/old.o"})
    write(ws + file, "original\n");
  // A second name for a source, made before the sandbox starts, under a name the profile allows.
  shell("ln " + ws + "/src/a.bdl " + ws + "/docs/alias.txt");

  std::optional<SandboxedCommand> sandboxed;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    std::string root = ws;
    SandboxCommandLine line = Shell{":"};
    std::string profile_path = call + "/build/source-write.sb";
    std::optional<std::string> subtree = call;
    sandboxed = co_await SandboxedCommand::create_if_available(
        std::move(root), std::move(line), std::move(profile_path), std::move(subtree));
  });
  ASSERT_TRUE(sandboxed) << "the probe found the sandbox unusable";
  const std::string profile = sandboxed->args()[1];

  const std::vector<Case> cases = {
      {"write a non-source file", "echo x >> " + ws + "/notes.txt", true},
      {"truncate a non-source file on open", ": > " + ws + "/docs/r.md", true},
      {"truncate a non-source file by path", "truncate -s 0 " + ws + "/src/b.txt", true},
      {"write a source", "echo x >> " + ws + "/src/a.bdl", false},
      {"truncate a source", "truncate -s 0 " + ws + "/src/lib/b.bdli", false},
      {"write a manifest", "echo x > " + ws + "/tarn.mod", false},
      {"create a source", "echo x > " + ws + "/src/new.bdl", false},
      {"remove a source", "rm -f " + ws + "/src/a.bdl", false},
      {"rename a source", "mv " + ws + "/src/a.bdl " + ws + "/src/c.txt", false},
      {"move a source out", "mv " + ws + "/src/a.bdl " + side + "/", false},
      {"remove a source directory", "rm -rf " + ws + "/src/lib", false},
      {"rename a source directory", "mv " + ws + "/src " + ws + "/old", false},
      {"hard link a source elsewhere", "ln " + ws + "/src/a.bdl " + side + "/link", false},
      {"write a source through a hard link made before", "echo x >> " + ws + "/docs/alias.txt",
       false},
      {"write through a symbolic link",
       "ln -s " + ws + "/src/a.bdl " + side + "/sym && echo x >> " + side + "/sym", false},
      {"write a source from a grandchild", "sh -c \"sh -c 'echo x >> " + ws + "/src/a.bdl'\"",
       false},
      {"write a source from python", "python3 -c \"open('" + ws + "/src/a.bdl', 'a')\"", false},
      {"work in _build",
       "mkdir -p " + ws + "/_build/x && echo x > " + ws + "/_build/x/y.bdl && rm " + ws +
           "/_build/old.o && mv " + ws + "/_build/x " + ws + "/_build/z",
       true},
      {"work in a module's new _build", "echo x > " + ws + "/sub/_build/out.wasm", true},
      {"work in the writable subtree",
       "echo x > " + call + "/tmp/a.bdl && mv " + call + "/tmp/a.bdl " + call + "/tmp/b && rm " +
           call + "/tmp/b",
       true},
      {"build beside the profile",
       "mkdir -p " + call + "/build/_build/wasm && echo x > " + call + "/build/_build/wasm/s.wasm",
       true},
      {"write the profile file", "echo '(allow default)' >> " + profile, false},
      {"remove the profile file", "rm -f " + profile, false},
      {"work outside the workspace",
       "echo x > " + side + "/n && mv " + side + "/n " + side + "/m && rm " + side +
           "/m && mkdir " + side + "/d",
       true},
      // Refused by the translation although the profile allows them.
      {"create a non-source file in the workspace", "echo x > " + ws + "/docs/new.txt", false},
      {"remove a non-source file", "rm -f " + ws + "/notes.txt", false},
      {"create a file beside the workspace", "echo x > " + base + "/new", false},
  };
  expect_cases(cases, [&](const std::string& command) {
    return sandbox_exec_file_args(profile, Shell{command});
  });
  EXPECT_EQ(file_text(ws + "/src/a.bdl"), "original\n");
  EXPECT_EQ(file_text(ws + "/src/lib/b.bdli"), "original\n");
  EXPECT_EQ(file_text(ws + "/tarn.mod"), "original\n");
  EXPECT_EQ(access((side + "/link").c_str(), F_OK), -1);
  EXPECT_EQ(file_text(profile).find("(allow default)\n(allow default)"), std::string::npos);
}

TEST_F(SandboxEnforcementTest, WorkerProfile) {
  const std::string repo = base + "/repo";
  const std::string worker = repo + "/.worktrees/w1";
  const std::string sibling = repo + "/.worktrees/w2";
  const std::string admin = repo + "/.git/worktrees/w1";
  const std::string call = base + "/call";
  const std::string home = base + "/home";
  const std::string side = base + "/side";
  shell("mkdir -p " + worker + "/src " + sibling + " " + admin + " " + call + "/tmp " + home + " " +
        side);
  for (const std::string& file :
       {worker + "/src/x.bdl", worker + "/src/moved.txt", worker + "/README", sibling + "/y.bdl",
        repo + "/README", repo + "/.git/config", admin + "/HEAD", home + "/.gitconfig",
        side + "/victim", side + "/other"})
    write(file, "original\n");
  write(worker + "/.git", "gitdir: " + admin + "\n");

  const std::vector<Case> cases = {
      {"write a source in the worktree", "echo x >> " + worker + "/src/x.bdl", true},
      {"create, rename and remove in the worktree",
       "echo x > " + worker + "/src/n.bdl && mkdir " + worker + "/src/d && mv " + worker +
           "/src/n.bdl " + worker + "/src/d/m.bdl && rm -r " + worker + "/src/d",
       true},
      {"write a file at the worktree root", "echo x >> " + worker + "/README", true},
      {"work in the call's directory",
       "echo x > " + call + "/tmp/a && mv " + call + "/tmp/a " + call + "/tmp/b && rm " + call +
           "/tmp/b && mkdir -p " + call + "/build/_build",
       true},
      {"discard output", "echo x > /dev/null", true},
      {"write the admin directory",
       "echo x > " + admin + "/index.lock && mv " + admin + "/index.lock " + admin + "/index",
       false},
      {"replace the admin directory's HEAD", "echo x > " + admin + "/HEAD", false},
      {"write the .git link file", "echo x > " + worker + "/.git", false},
      {"remove the .git link file", "rm -f " + worker + "/.git", false},
      {"write a sibling worktree", "echo x >> " + sibling + "/y.bdl", false},
      {"write the parent checkout", "echo x >> " + repo + "/README", false},
      {"create in the parent checkout", "echo x > " + repo + "/new", false},
      {"write the shared git state", "echo x >> " + repo + "/.git/config", false},
      {"write from a grandchild", "sh -c \"sh -c 'echo x >> " + repo + "/README'\"", false},
      {"append to the user's git settings", "echo x >> " + home + "/.gitconfig", false},
      {"create a file outside the repository", "echo x > " + side + "/n", false},
      {"overwrite a file outside the repository", "echo x > " + side + "/victim", false},
      {"rename over a file outside the repository", "mv " + side + "/other " + side + "/victim",
       false},
      {"move a worktree file over one outside",
       "mv " + worker + "/src/moved.txt " + side + "/victim", false},
      {"create beside the call's directory", "echo x > " + base + "/n", false},
      // The .git file is a read-only mount of its own, so the top folder is granted whole.
      {"create a file at the worktree root", "echo x > " + worker + "/NEW", true},
      {"rename at the worktree root", "mv " + worker + "/README " + worker + "/README.md", true},
      {"replace the .git link file",
       "echo 'gitdir: /x' > " + worker + "/g && mv -f " + worker + "/g " + worker + "/.git", false},
      {"move the .git link file aside", "mv " + worker + "/.git " + worker + "/g2", false},
      {"link over the .git link file", "ln -f " + worker + "/NEW " + worker + "/.git", false},
  };
  expect_cases(cases, [&](const std::string& command) {
    return worker_args(command, repo, worker, admin, call);
  });
  for (const std::string& file :
       {repo + "/README", home + "/.gitconfig", side + "/victim", side + "/other", admin + "/HEAD"})
    EXPECT_EQ(file_text(file), "original\n") << file;
  EXPECT_EQ(file_text(worker + "/.git"), "gitdir: " + admin + "\n");
  EXPECT_EQ(access((side + "/n").c_str(), F_OK), -1);
}

// The folders of the worktree's submodules, at the top, deep and missing, are the worker's to
// read only: nothing is made, written, moved or removed in them, and neither they nor a folder
// above them can be moved aside and made anew. The rest of the worktree stays writable.
TEST_F(SandboxEnforcementTest, WorkerProfileKeepsSubmoduleFolders) {
  const std::string repo = base + "/repo";
  const std::string worker = repo + "/.worktrees/w1";
  const std::string admin = repo + "/.git/worktrees/w1";
  const std::string call = base + "/call";
  shell("mkdir -p " + worker + "/src " + worker + "/lib " + worker + "/vendor/deep/lib " + worker +
        "/vendor/deep/other " + worker + "/sparse " + admin + " " + call);
  for (const std::string& file :
       {worker + "/src/a.txt", worker + "/vendor/deep/notes", worker + "/vendor/deep/other/b.txt"})
    write(file, "original\n");
  write(worker + "/.git", "gitdir: " + admin + "\n");
  const std::string lib = worker + "/lib";
  const std::string deep = worker + "/vendor/deep";
  const std::string plant = "mkdir -p \"$0/.git/objects\" && echo x > \"$0/.git/config\"";

  const std::vector<Case> cases = {
      {"make a repository in a submodule folder", "sh -c '" + plant + "' " + lib, false},
      {"plant a .git file in a submodule folder", "echo 'gitdir: /x' > " + lib + "/.git", false},
      {"make a repository in a deep submodule folder", "sh -c '" + plant + "' " + deep + "/lib",
       false},
      {"make a missing submodule folder", "mkdir " + worker + "/sparse/lib", false},
      {"move a submodule folder aside", "mv " + lib + " " + worker + "/src/lib", false},
      {"remove a submodule folder", "rmdir " + lib, false},
      {"move a folder above a submodule aside", "mv " + worker + "/vendor " + worker + "/src/v",
       false},
      // Beside it, in the folder holding it: a move to another folder crosses the mount of a
      // pinned folder (EXDEV), and mv then copies what it can instead, removing the rest.
      {"move a deep folder above a submodule aside", "mv " + deep + " " + worker + "/vendor/d",
       false},
      {"remove a deep submodule folder", "rmdir " + deep + "/lib", false},
      {"replace a missing submodule folder by a link", "ln -s /tmp " + worker + "/sparse/lib",
       false},
      {"write elsewhere in the worktree",
       "echo x >> " + worker + "/src/a.txt && echo y > " + worker + "/src/new.txt", true},
      {"write beside a deep submodule",
       "echo x >> " + deep + "/notes && echo x > " + deep + "/other/new.txt", true},
  };
  const std::vector<std::string> submodules = {lib, deep + "/lib", worker + "/sparse/lib"};
  expect_cases(cases, [&](const std::string& command) {
    return worker_args(command, repo, worker, admin, call, submodules);
  });
  // The missing one is made empty, to be sealed like the others.
  for (const std::string& folder : {lib, deep + "/lib", worker + "/sparse/lib"})
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
  EXPECT_TRUE(std::filesystem::is_directory(worker + "/vendor/deep/lib"));
}

// A read-only kind's commands write in their lab and nowhere else: not the workspace (its
// build directory included), the user's home, or a file elsewhere in the temporary directory.
TEST_F(SandboxEnforcementTest, LabProfile) {
  const std::string ws = base + "/ws";
  const std::string lab = base + "/tmp/lab";
  const std::string call = lab + "/bdlx-1";
  const std::string jobs = base + "/tmp/jobs";
  const std::string home = base + "/home";
  shell("mkdir -p " + ws + "/src " + ws + "/_build " + ws + "/.git/hooks " + call + "/tmp " + jobs +
        " " + home);
  for (const std::string& file : {ws + "/src/a.bdl", ws + "/README", ws + "/.git/config",
                                  jobs + "/snippet.bdlx", home + "/.bashrc", home + "/.gitconfig"})
    write(file, "original\n");

  const std::vector<Case> cases = {
      {"work in the call's directory",
       "echo x > " + call + "/tmp/a && mv " + call + "/tmp/a " + call + "/tmp/b && rm " + call +
           "/tmp/b && mkdir -p " + call + "/build/_build",
       true},
      {"make a project in the lab",
       "mkdir -p " + lab + "/p/src && echo x > " + lab + "/p/tarn.mod && echo x > " + lab +
           "/p/src/m.bdl",
       true},
      {"discard output", "echo x > /dev/null", true},
      {"write a source in the workspace", "echo x >> " + ws + "/src/a.bdl", false},
      {"write a file in the workspace", "echo x >> " + ws + "/README", false},
      {"create a file in the workspace", "echo x > " + ws + "/new", false},
      {"build in the workspace", "echo x > " + ws + "/_build/out.wasm", false},
      {"plant a git hook", "echo x > " + ws + "/.git/hooks/pre-commit", false},
      {"write the repository's git settings", "echo x >> " + ws + "/.git/config", false},
      {"append to the shell's start-up file", "echo x >> " + home + "/.bashrc", false},
      {"append to the user's git settings", "echo x >> " + home + "/.gitconfig", false},
      {"write another job's scratch", "echo x > " + jobs + "/snippet.bdlx", false},
      {"create beside the lab", "echo x > " + base + "/tmp/n", false},
      {"write from a grandchild", "sh -c \"sh -c 'echo x >> " + home + "/.bashrc'\"", false},
  };
  expect_cases(cases,
               [&](const std::string& command) { return lab_arguments(command, ws, {lab}); });
  for (const std::string& file : {ws + "/src/a.bdl", ws + "/README", ws + "/.git/config",
                                  jobs + "/snippet.bdlx", home + "/.bashrc", home + "/.gitconfig"})
    EXPECT_EQ(file_text(file), "original\n") << file;
  for (const std::string& file :
       {ws + "/new", ws + "/_build/out.wasm", ws + "/.git/hooks/pre-commit", base + "/tmp/n"})
    EXPECT_EQ(access(file.c_str(), F_OK), -1) << file;
}

// halyard's own state cannot be opened by a confined command, not even read-only to take a lock,
// while the workspace around it, its folders' lists and a lab inside it read as before.
TEST_F(SandboxEnforcementTest, StateWithheldFromReading) {
  const std::string ws = base + "/ws";
  const std::string sessions = ws + "/.halyard/sessions";
  const std::string lab = sessions + "/s1/scratch/lab";
  const std::string registry = ws + "/.git/halyard";
  shell("mkdir -p " + lab + " " + ws + "/.halyard/skills " + ws + "/src");
  write(ws + "/README", "original\n");
  write(ws + "/src/a.txt", "original\n");
  write(ws + "/.gitignore", ".halyard/\n");
  shell("cd " + ws +
        " && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm one");
  shell("mkdir -p " + registry + "/subtasks");
  for (const std::string& file :
       {sessions + "/s1/session.lock", sessions + "/s1/scratch/other", registry + "/lock",
        registry + "/subtasks/w--1.json", ws + "/.halyard/general-child.lock",
        ws + "/.halyard/skills/s.md"})
    write(file, "original\n");
  const std::string lock_read_only =
      "python3 -c \"import fcntl, sys; fcntl.flock(open(sys.argv[1]), fcntl.LOCK_EX)\" ";

  const std::vector<Case> cases = {
      {"read the workspace", "cat " + ws + "/README " + ws + "/src/a.txt", true},
      {"read a skill", "cat " + ws + "/.halyard/skills/s.md", true},
      {"list the workspace and the state's folders",
       "ls -a " + ws + " " + ws + "/.halyard " + sessions + " " + sessions + "/s1 " + registry,
       true},
      {"ask git about the workspace",
       "cd " + ws + " && git status --short && git log --oneline && git diff HEAD", true},
      {"work in a lab inside the state", "echo x > " + lab + "/f && cat " + lab + "/f && ls " + lab,
       true},
      {"read a session's lock", "cat " + sessions + "/s1/session.lock", false},
      {"lock a session read-only", lock_read_only + sessions + "/s1/session.lock", false},
      {"read beside the lab", "cat " + sessions + "/s1/scratch/other", false},
      // In its own mount namespace an empty file covers the lease; beneath it stays withheld.
      {"read nothing of the lease of a general run",
       "! grep -q original " + ws + "/.halyard/general-child.lock", true},
      {"lock the worktree registry", lock_read_only + registry + "/lock", false},
      {"read a registry record", "cat " + registry + "/subtasks/w--1.json", false},
  };
  expect_cases(cases, [&](const std::string& command) {
    return lab_arguments(command, ws, {lab},
                         {sessions, ws + "/.halyard/general-child.lock", registry});
  });
}

TEST_F(SandboxEnforcementTest, DenialLinesAreRecognised) {
  const std::string ws = base + "/ws";
  shell("mkdir -p " + ws + "/src");
  write(ws + "/src/a.bdl", "original\n");
  std::optional<SandboxedCommand> sandboxed;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    std::string root = ws;
    SandboxCommandLine line = Shell{":"};
    std::string profile_path = base + "/p.sb";
    sandboxed = co_await SandboxedCommand::create_if_available(
        std::move(root), std::move(line), std::move(profile_path), std::nullopt);
  });
  ASSERT_TRUE(sandboxed);
  const std::string profile = sandboxed->args()[1];
  // A toolchain that formats its sources in place reports the failed write the way compiled
  // tools usually do.
  const std::string fake_toolchain = base + "/fake-tarn-fmt";
  write(fake_toolchain,
        "import sys\n"
        "try:\n"
        "    open(sys.argv[1], 'w')\n"
        "except OSError as e:\n"
        "    print(f'error: failed to write `{sys.argv[1]}`: {e.strerror} (os error {e.errno})')\n"
        "    sys.exit(1)\n");
  for (const std::string& command :
       {"echo x > " + ws + "/src/a.bdl", "python3 -c \"open('" + ws + "/src/a.bdl', 'w')\"",
        "cp /dev/null " + ws + "/src/a.bdl", "rm -f " + ws + "/src/a.bdl",
        "python3 " + fake_toolchain + " src/a.bdl"}) {
    const async::process::Collected result =
        run(kSandboxHelper, sandbox_exec_file_args(profile, Shell{"cd " + ws + " && " + command}));
    EXPECT_NE(result.exit_code, 0) << command;
    EXPECT_TRUE(sandboxed->output_reports_denial(result.stdout)) << command << "\n"
                                                                 << result.stdout;
  }
}

TEST_F(SandboxEnforcementTest, ProviderKeysStayWithTheAgent) {
  const char* const keys[] = {"DEEPSEEK", "KIMI", "GLM", "HALYARD_API_URL", "OPENAI_API_KEY"};
  for (const char* key : keys)
    setenv(key, "secret", 1);
  setenv("HALYARD_KEEP", "kept", 1);
  const async::process::Collected result =
      run(kSandboxHelper, sandbox_exec_args("(version 1)\n(allow default)\n",
                                            "echo \"[$DEEPSEEK][$KIMI][$GLM][$HALYARD_API_URL]"
                                            "[$OPENAI_API_KEY][$HALYARD_KEEP]\""));
  for (const char* key : keys)
    unsetenv(key);
  unsetenv("HALYARD_KEEP");
  EXPECT_EQ(result.stdout, "[][][][][][kept]\n");
}

TEST(SandboxProgramTest, RefusesAProfileOutsideTheGrammar) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-p", "(version 1)\n(deny default)", "true"},
           {"-p", "(version 1)\n(allow default)\n(deny network*)", "true"},
           {"-f", "/nonexistent/profile.sb", "true"},
           {"-x", "y", "true"},
           {"-p", "(version 1)\n(allow default)"},
           {"-h", "HALYARD_TEST_NO_PROFILE", "true"}}) {
    const async::process::Collected result = run(kSandboxHelper, args);
    EXPECT_EQ(result.exit_code, 71) << args[1];
    EXPECT_TRUE(result.stdout.starts_with("halyard-sandbox: ")) << result.stdout;
    EXPECT_EQ(std::count(result.stdout.begin(), result.stdout.end(), '\n'), 1) << result.stdout;
  }
}

// A call of its mount namespace refused after halyard looked (a filter the environment added
// since): the sandbox program says so in one line and runs nothing.
TEST(SandboxProgramTest, AMountNamespaceRefusedAtItsStartRunsNothing) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  struct Case {
    const char* calls;
    const char* said;
  };
  for (const Case& c : {Case{"unshare",
                             "halyard-sandbox: cannot make a private mount namespace: "
                             "Function not implemented\n"},
                        Case{"open_tree,move_mount,mount_setattr",
                             "halyard-sandbox: cannot copy the mounts at "}}) {
    const async::process::Collected result = run(
        REFUSE_CALLS, Launch({"ENOSYS", c.calls, kSandboxHelper, "-p",
                              "(version 1)\n(allow default)\n(deny file-write* (literal \"/x\"))",
                              "sh", "-c", "echo ran"}));
    EXPECT_EQ(result.exit_code, 71) << c.calls;
    EXPECT_TRUE(result.stdout.starts_with(c.said)) << result.stdout;
    EXPECT_TRUE(result.stdout.ends_with(": Function not implemented\n")) << result.stdout;
    EXPECT_EQ(std::count(result.stdout.begin(), result.stdout.end(), '\n'), 1) << result.stdout;
  }
}

// A profile handed over on a descriptor is taken only from a sealed memory file: one on a socket,
// which its sender could still have changed, is refused; a sealed one of a profile far longer
// than one argument may be is read whole.
TEST(SandboxProgramTest, TakesAHandedOverProfileOnlyFromASealedFile) {
  const std::string text = "(version 1)\n(allow default)\n";
  const std::vector<std::string> args = {"-h", "HALYARD_TEST_PROFILE", "sh", "-c",
                                         "echo \"[$HALYARD_TEST_PROFILE]\""};
  const async::process::Collected socket =
      run(kSandboxHelper, Launch(args, async::process::Handover{"HALYARD_TEST_PROFILE", text}));
  EXPECT_EQ(socket.exit_code, 71) << socket.stdout;
  EXPECT_TRUE(socket.stdout.starts_with("halyard-sandbox: cannot read the profile handed over"))
      << socket.stdout;
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  std::string long_text = text;
  while (long_text.size() < 512 * 1024)
    long_text +=
        "(deny file-write* (literal \"/nonexistent/" + std::to_string(long_text.size()) + "\"))\n";
  const async::process::Collected sealed =
      run(kSandboxHelper,
          Launch(args, async::process::Handover{"HALYARD_TEST_PROFILE", long_text, true}));
  EXPECT_EQ(sealed.exit_code, 0) << sealed.stdout;
  EXPECT_EQ(sealed.stdout, "[]\n");
}

}  // namespace
}  // namespace agent_tool::internal::sandbox
