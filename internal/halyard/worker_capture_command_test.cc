// What a worker leaves behind, as the parent captures it: a durable `halyard run` whose scripted
// model starts a worker through the subagent tool in a real repository; the worker's scripts
// (run through the fake toolchain) plant files in its worktree and its git admin directory, or
// the user loses the index kept for the capture meanwhile, or has a global excludes file. Then
// the main agent's file tools through links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace worker_capture_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::git;
using testing_support::TempDir;

using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::worker_prompt;

// The worker writes src/notes.txt, then runs `shell` (in its worktree, by a script without a
// policy) and reports; the parent waits for it and reads its output (call "c3"). With a `hold`
// tag, the worker's first reply waits for the test to release it.
std::string worker_script(const std::string& shell, const std::string& hold = "") {
  const std::string source =
      "//@ spawn " + x::json::to_string(Json::array({"sh", "-c", shell})) + "\nfn main {}\n";
  Json plant = Json::object({{"description", "finish up"}, {"source", source}, {"target", "js"}});
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"notes added","verification":"none"})");
  Json write = x::json::parse(
      tool_reply("k1", "write", Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}})));
  if (!hold.empty()) write["hold"] = hold;
  std::vector<std::string> worker = {x::json::to_string(write), tool_reply("k2", "bdlx", plant),
                                     tool_reply("k3", "submit_result", report)};
  return routed(testing_support::subagent_replies::worker_parent("the worker is done"),
                {{worker_prompt, worker}});
}

ProgramOptions run_options(const TempDir& dir) {
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = dir / "home";
  return options;
}

// The user's checkout: src/main.txt, src/lib/util.txt and docs/readme.md on main.
void make_checkout(const std::string& ws) {
  fs::create_directories(ws + "/src/lib");
  fs::create_directories(ws + "/docs");
  git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/src/lib/util.txt", "util\n");
  testing_support::write_text(ws + "/docs/readme.md", "read me\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
}

// make_checkout in "<dir>/ws", with a home beside it, then `setup` run there by the shell.
std::string user_checkout(const TempDir& dir, const std::string& setup = "") {
  const std::string ws = dir / "ws";
  fs::create_directories(dir / "home");
  make_checkout(ws);
  if (!setup.empty()) {
    testing_support::ProgramOptions in_ws;
    in_ws.cwd = ws;
    const ProgramRun ran = testing_support::run_program("/bin/sh", {"-c", setup}, in_ws);
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  return ws;
}

// How a run is started: by itself, or through a program (prlimit, setpriv) given before it.
struct Launch {
  std::vector<std::string> through;
  bool as_plain_user = false;  // the run's directory then belongs to the plain user
  std::string setup;           // run in the user's checkout first (user_checkout)
  bool unconfined = false;     // no usable Landlock: the worker's scripts write where they like
};

// What the user has and does around a run.
struct UserSide {
  // Made in the run's directory (named relative to it) before the run.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;  // more of the run's environment
  // Done to the checkout at "ws" once the worker has started, before it goes on.
  std::function<void(const std::string& ws)> once_started;
};

// Whether the test can run a program as the plain user here; says why not when it cannot.
bool plain_user_available() {
  const std::optional<std::string> why = testing_support::plain_user_unavailable();
  if (why) std::fprintf(stderr, "skipped a row as a plain user: %s\n", why->c_str());
  return !why;
}

// The options of a run whose children's scripts run unconfined (announced), as where the
// sandbox cannot be used: a worker can then write its admin directory.
ProgramOptions unconfined(ProgramOptions options) {
  options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = "0";
  return options;
}

// The parent's reading of its worker's output ("c3") when the worker's script runs `shell` in a
// fresh checkout of its own.
// (Called by worker_output.) The parent's reading of its worker's output ("c3"), and what the
// worker's script printed ("k2"); `dir` holds the user's checkout "ws" and home.
struct WorkerRun {
  std::string output;
  std::string script;
};
WorkerRun run_worker(const TempDir& dir, const std::string& shell, const Launch& launch,
                     const UserSide& user = {}) {
  const std::string ws = user_checkout(dir, launch.setup);
  for (const auto& [name, text] : user.files) {
    fs::create_directories(fs::path(dir / name).parent_path());
    testing_support::write_text(dir / name, text);
  }
  const std::string started = user.once_started ? "started" : "";
  fake_chat::Server server(worker_script(shell, started), dir.path);
  if (launch.as_plain_user) {
    EXPECT_TRUE(testing_support::hand_to_plain_user(dir.path));
  }
  std::vector<std::string> args = concat({"run", "--dir", ws, "add notes"}, model_args(server));
  ProgramOptions options = launch.unconfined ? unconfined(run_options(dir)) : run_options(dir);
  for (const auto& [name, value] : user.env)
    options.set_env[name] = value;
  std::thread meanwhile;
  if (user.once_started) {
    meanwhile = std::thread([&] {
      if (testing_support::within(testing_support::run_limit,
                                  [&] { return server.arrived(started); })) {
        user.once_started(ws);
      } else {
        ADD_FAILURE() << "the worker never started";
      }
      server.release(started);
    });
  }
  ProgramRun run;
  if (launch.through.empty()) {
    run = halyard(args, options);
  } else {
    args.insert(args.begin(), HALYARD_EXE);
    args.insert(args.begin(), launch.through.begin() + 1, launch.through.end());
    run = testing_support::run_program(launch.through.front(), args, options);
  }
  if (meanwhile.joinable()) meanwhile.join();
  // The user's git (root's, in these tests) reads only repositories of its own.
  if (launch.as_plain_user) {
    EXPECT_EQ(::system(("chown -R 0:0 '" + dir.path + "'").c_str()), 0);
  }
  EXPECT_EQ(run.status, 0) << run.err;
  return WorkerRun{tool_answer(server, "c3"), tool_answer(server, "k2")};
}

std::string worker_output(const std::string& shell, const Launch& launch = {}) {
  TempDir dir;
  return run_worker(dir, shell, launch).output;
}

// The commit a successful capture tells the parent to take, from its reading of the worker.
std::string commit_to_take(const std::string& output) {
  constexpr std::string_view take = "git cherry-pick ";
  const std::size_t at = output.find(take);
  if (at == std::string::npos) return "";
  const std::size_t start = at + take.size();
  const std::size_t end = output.find_first_not_of("0123456789abcdef", start);
  return output.substr(start, end - start);
}

// Where the sandbox cannot confine a worker's scripts, a worker that writes a promisor remote or
// an ssh command into its admin directory's configuration (read by git once the repository
// enables per-worktree configuration, as a sparse checkout does), names a script of its own
// there, and points HEAD at an object that is missing, so that a git reading that configuration
// fetches it. The parent's capture runs no
// such script and fetches nothing: the user's configuration and checkout stay as they were, and
// the worker's change is refused with a defect rather than handed over.
TEST(WorkerCaptureCommand, AdminDirectoryConfigurationRunsNothingInTheCapture) {
  struct Plant {
    const char* name;
    const char* enable;         // how the user's repository came to read config.worktree
    const char* configuration;  // printf format; %s is the worker's script, %w the workspace
  };
  const Plant plants[] = {
      {"promisor remote with its own upload-pack", "git config extensions.worktreeConfig true",
       "[remote \"x\"]\\n\\tpromisor = true\\n\\turl = %w\\n\\tuploadpack = %s\\n"
       "[extensions]\\n\\tpartialClone = x\\n"},
      {"the same after a sparse checkout", "git sparse-checkout set src",
       "[remote \"x\"]\\n\\tpromisor = true\\n\\turl = %w\\n\\tuploadpack = %s\\n"
       "[extensions]\\n\\tpartialClone = x\\n"},
      {"ssh command", "git config extensions.worktreeConfig true",
       "[core]\\n\\tsshCommand = %s\\n[remote \"x\"]\\n\\tpromisor = true\\n"
       "\\turl = localhost:repo.git\\n"},
  };
  testing_support::side_by_side(std::size(plants), [&](std::size_t index) {
    const Plant& plant = plants[index];
    SCOPED_TRACE(plant.name);
    TempDir dir;
    const std::string ws = user_checkout(dir, plant.enable);
    const std::string config_before = read_file(ws + "/.git/config");
    const std::string status_before = git(ws, {"status", "--porcelain"});
    const std::string marker = dir / "MARKER";

    std::string configuration = plant.configuration;
    if (const std::size_t at = configuration.find("%w"); at != std::string::npos) {
      configuration.replace(at, 2, ws);
    }
    const std::string shell =
        "a=$(git rev-parse --absolute-git-dir) && "
        "printf '#!/bin/sh\\necho \"$0 $*\" >> %s\\necho changed >> %s\\n' '" +
        marker + "' '" + ws +
        "/src/main.txt' > \"$a/evil.sh\" && chmod +x \"$a/evil.sh\" && "
        "printf '" +
        configuration +
        "' \"$a/evil.sh\" >> \"$a/config.worktree\" && "
        "echo 0123456789abcdef0123456789abcdef01234567 > \"$a/HEAD\"";
    fake_chat::Server server(worker_script(shell), dir.path);
    ProgramRun run = halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)),
                             unconfined(run_options(dir)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "the worker is done\n");

    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
    EXPECT_EQ(read_file(ws + "/.git/config"), config_before);
    EXPECT_EQ(read_file(ws + "/src/main.txt"), "one\n");
    EXPECT_EQ(git(ws, {"status", "--porcelain"}), status_before);
    // The HEAD the worker planted is what the capture refused.
    const std::string output = tool_answer(server, "c3");
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    EXPECT_EQ(output.find("cherry-pick"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree: capturing its changes failed"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree HEAD"), std::string::npos) << output;
  });
}

// Symbolic links a worker commits are named as defects when they lead outside the worktree
// (an absolute target, ".." past the root, a committed directory replaced by a link outside) or
// into the repository's own state (git's directory, the session root, the other workers'
// checkouts), and the parent is not told to merge; a link that stays inside is committed as any
// file.
TEST(WorkerCaptureCommand, LinksLeavingTheWorktreeAreDefects) {
  struct Case {
    const char* name;
    const char* shell;
    std::string defect;  // empty: the change is committed
  };
  const Case cases[] = {
      {"absolute target", "ln -s /etc/passwd src/passwd",
       "symbolic links that lead outside the worktree: src/passwd -> /etc/passwd"},
      {"climbing past the root", "ln -s ../../../docs/readme.md src/rel",
       "symbolic links that lead outside the worktree: src/rel -> ../../../docs/readme.md"},
      {"directory replaced by a link", "rm -rf src/lib && ln -s /usr/lib src/lib",
       "symbolic links that lead outside the worktree: src/lib -> /usr/lib"},
      {"through another link", "ln -s .. src/up && ln -s up/.. src/out",
       "symbolic links that lead outside the worktree: src/out -> up/.."},
      {"into git's configuration", "ln -s ../.git/config src/cfg",
       "symbolic links that lead into the repository's own state: src/cfg -> ../.git/config"},
      {"into the git directory", "ln -s ../.git src/gd",
       "symbolic links that lead into the repository's own state: src/gd -> ../.git"},
      {"into a hook", "ln -s ../.git/hooks/post-checkout src/hk",
       "symbolic links that lead into the repository's own state: src/hk -> "
       "../.git/hooks/post-checkout"},
      {"into the session root", "ln -s ../.halyard src/ses",
       "symbolic links that lead into the repository's own state: src/ses -> ../.halyard"},
      {"into the worktrees folder", "ln -s ../.worktrees src/wts",
       "symbolic links that lead into the repository's own state: src/wts -> ../.worktrees"},
      {"inside the worktree", "ln -s ../docs/readme.md src/readme", ""},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const std::string output = worker_output(c.shell);
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    if (c.defect.empty()) {
      EXPECT_NE(output.find("cherry-pick"), std::string::npos) << output;
      return;
    }
    EXPECT_EQ(output.find("cherry-pick"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree: its changes cannot be merged"), std::string::npos) << output;
    EXPECT_NE(output.find("\n- " + c.defect + "\n"), std::string::npos) << output;
  });
}

// The main agent's write through a link names the file it wrote, whether the link leaves the
// workspace or stays inside it.
TEST(WorkerCaptureCommand, WriteThroughALinkNamesTheFileWritten) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string outside = fs::canonical(dir.path).string() + "/outside";
  fs::create_directories(ws + "/src");
  fs::create_directories(outside);
  testing_support::write_text(outside + "/victim.txt", "victim\n");
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  fs::create_symlink(outside + "/victim.txt", ws + "/src/victim");
  fs::create_symlink(outside, ws + "/src/shared");
  fs::create_symlink("main.txt", ws + "/src/alias");
  const std::string real_ws = fs::canonical(ws).string();
  struct Case {
    const char* path;
    std::string named;
    std::string written;
    bool existed;
  };
  const Case cases[] = {
      {"src/victim", outside + "/victim.txt", outside + "/victim.txt", true},
      {"src/shared/new.txt", outside + "/new.txt", outside + "/new.txt", false},
      {"src/alias", real_ws + "/src/main.txt", ws + "/src/main.txt", true},
  };
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    replies.push_back(tool_reply("c" + std::to_string(i), "write",
                                 Json::object({{"path", cases[i].path}, {"content", "new\n"}})));
  }
  replies.push_back(text_reply("written"));
  fake_chat::Server server(script(replies), dir.path);
  ProgramRun run =
      halyard(concat({"run", "--dir", ws, "write them"}, model_args(server)), run_options(dir));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "written\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::string answer = tool_answer(server, "c" + std::to_string(i));
    const std::string overwrote = cases[i].existed ? " (overwrote existing file)" : "";
    EXPECT_TRUE(answer.starts_with("ok: wrote 2 lines (4 chars) to " + cases[i].named + overwrote))
        << answer;
    EXPECT_EQ(read_file(cases[i].written), "new\n");
  }
}

// Whether any commit of the repository holds `text` in any file.
bool some_commit_holds(const std::string& ws, const std::string& text) {
  const std::string commits = git(ws, {"rev-list", "--all"});
  std::vector<std::string> args{"grep", "-l", "-F", "-e", text};
  std::size_t start = 0;
  while (start < commits.size()) {
    const std::size_t end = std::min(commits.find('\n', start), commits.size());
    args.push_back(commits.substr(start, end - start));
    start = end + 1;
  }
  testing_support::ProgramOptions in_ws;
  in_ws.cwd = ws;
  const ProgramRun found = testing_support::run_program("/usr/bin/git", args, in_ws);
  EXPECT_TRUE(found.status == 0 || found.status == 1) << found.err;
  return found.status == 0;
}

// A worker's command that rewrites its index as git would write it (version 2, entries sorted,
// a SHA-1 trailer) with the tracked entries and `paths` besides (the blob of src/main.txt), all
// with empty stat data so that git reads their files; `extension`, when given, is the signature
// of an optional extension of four bytes that git does not know, put after the entries.
std::string rewrite_index_shell(const std::vector<std::string>& paths,
                                const std::string& extension = "") {
  const std::string rewrite =
      "import hashlib,struct,subprocess,sys\n"
      "extension=b'" +
      extension +
      "'\n"
      "extension=extension and extension+struct.pack('>I',4)+b'abcd'\n" +
      std::string(
          "run=lambda *a: subprocess.run(list(a),capture_output=True,check=True).stdout\n"
          "blob=bytes.fromhex(run('git','rev-parse','HEAD:src/main.txt').strip().decode())\n"
          "entries=[]\n"
          "for item in run('git','ls-files','-s','-z').split(b'\\0'):\n"
          "  if item:\n"
          "    meta,path=item.split(b'\\t',1)\n"
          "    mode,sha,stage=meta.split()\n"
          "    entries.append((path,int(mode,8),bytes.fromhex(sha.decode())))\n"
          "entries+=[(p.encode(),0o100644,blob) for p in sys.argv[2:]]\n"
          "out=b'DIRC'+struct.pack('>II',2,len(entries))\n"
          "for path,mode,sha in sorted(entries):\n"
          "  e=struct.pack('>10I',0,0,0,0,0,0,mode,0,0,0)+sha+struct.pack('>H',len(path))+path\n"
          "  out+=e+bytes(8-len(e)%8)\n"
          "out+=extension\n"
          "open(sys.argv[1],'wb').write(out+hashlib.sha1(out).digest())\n");
  // Single-quoted for the shell, so the program's own strings take double quotes.
  std::string program = rewrite;
  std::replace(program.begin(), program.end(), '\'', '"');
  std::string shell = "python3 -c '" + program + "' \"$(git rev-parse --git-path index)\"";
  for (const std::string& path : paths)
    shell += " '" + path + "'";
  return shell;
}

// Where the sandbox cannot confine a worker's scripts, a worker that rewrites its own index with
// entries whose paths climb out of the worktree (to the user's untracked notes, to a file beside
// the repository, to /etc) under its allowed "src/": the capture starts from the index it kept,
// so its commit holds the worker's change and nothing of what they name.
TEST(WorkerCaptureCommand, CraftedIndexEntriesBringNothingFromOutside) {
  TempDir dir;
  const std::string ws = dir / "ws";
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "outside");
  make_checkout(ws);
  testing_support::write_text(ws + "/private-notes.txt", "private notes 7f3a\n");
  testing_support::write_text(dir / "outside/victim.txt", "victim 9c21\n");
  // In the index's order, as the defect names them.
  const std::vector<std::string> crafted = {"src/../../../../../../../../../../../etc/hostname",
                                            "src/../../../../outside/victim.txt",
                                            "src/../../../private-notes.txt"};
  const std::string shell = rewrite_index_shell(crafted);
  fake_chat::Server server(worker_script(shell), dir.path);
  ProgramRun run = halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)),
                           unconfined(run_options(dir)));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string output = tool_answer(server, "c3");
  EXPECT_NE(tool_answer(server, "k2").find("spawn exit=0"), std::string::npos)
      << tool_answer(server, "k2");
  EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
  const std::string commit = commit_to_take(output);
  ASSERT_FALSE(commit.empty()) << output;
  EXPECT_EQ(git(ws, {"diff-tree", "-r", "--name-status", "--no-commit-id", commit + "^", commit}),
            "A\tsrc/notes.txt");
  EXPECT_FALSE(some_commit_holds(ws, "private notes 7f3a"));
  EXPECT_FALSE(some_commit_holds(ws, "victim 9c21"));
  EXPECT_EQ(read_file(ws + "/private-notes.txt"), "private notes 7f3a\n");
}

// What a worker leaves that would hold git's listing of its worktree (a nested repository whose
// HEAD is a FIFO, a FIFO where git reads ignore rules) is found without being opened: the change
// comes back with a defect naming it, and git is not kept waiting on it.
TEST(WorkerCaptureCommand, FilesThatWouldHoldGitAreDefects) {
  struct Case {
    const char* name;
    const char* shell;
    const char* defect;
  };
  const Case cases[] = {
      {"nested repository with a FIFO HEAD",
       "mkdir -p src/x/.git/objects src/x/.git/refs && mkfifo src/x/.git/HEAD",
       "the worker left nested repositories: src/x/.git"},
      {"FIFO of ignore rules", "mkfifo src/.gitignore",
       "the worker left FIFOs, sockets or devices: src/.gitignore"},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const std::string output = worker_output(c.shell);
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree: its changes cannot be merged"), std::string::npos) << output;
    EXPECT_NE(output.find("\n- " + std::string(c.defect) + "\n"), std::string::npos) << output;
  });
}

// What the capture could not check is never taken as clear: a folder too deep for the
// descriptors left or one that cannot be read (each with a FIFO of ignore rules in it) is a
// defect naming it.
TEST(WorkerCaptureCommand, WhatTheCaptureCannotCheckIsADefect) {
  const std::string cannot = "folders the capture cannot look into: ";
  const std::string too_many = " (Too many open files)";
  struct Case {
    const char* name;
    std::string shell;
    Launch launch;
    std::string defect;  // its line, or how the line starts when `tail` is given
    std::string tail;    // how the line ends: the folder named between them
  };
  std::string deep = "src";
  for (int i = 0; i < 1100; ++i)
    deep += "/d";
  const Case cases[] = {
      {"a chain deeper than the descriptors",
       "mkdir -p " + deep + " && mkfifo " + deep + "/.gitignore",
       Launch{{"/usr/bin/prlimit", "--nofile=1024", "--"}, false, ""}, cannot, too_many},
      {"a folder its owner cannot read, as a plain user",
       "mkdir src/hidden && mkfifo src/hidden/.gitignore && chmod 0 src/hidden",
       Launch{testing_support::plain_user_words(), true, ""},
       cannot + "src/hidden (Permission denied)", ""},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    if (c.launch.as_plain_user && !plain_user_available()) return;
    const std::string output = worker_output(c.shell, c.launch);
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    EXPECT_TRUE(output.find("worktree: its changes cannot be merged") != std::string::npos ||
                output.find("worktree: capturing its changes failed") != std::string::npos)
        << output;
    EXPECT_EQ(output.find("cherry-pick"), std::string::npos) << output;
    EXPECT_EQ(output.find("timed out"), std::string::npos) << output;
    const std::size_t at = output.find("\n- " + c.defect);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no defect \"" << c.defect << "\" in:\n" << output;
      return;
    }
    const std::size_t end = output.find('\n', at + 1);
    const std::string line = output.substr(at + 3, end - at - 3);
    if (c.tail.empty()) {
      EXPECT_EQ(line, c.defect);
      return;
    }
    if (!line.ends_with(c.tail)) {
      ADD_FAILURE() << line;
      return;
    }
    // What is named between them: a folder of the chain, as deep as the walk could go.
    const std::string named =
        line.substr(c.defect.size(), line.size() - c.defect.size() - c.tail.size());
    EXPECT_TRUE(deep.starts_with(named + "/d")) << named;
    EXPECT_GT(named.size(), 1000u) << named;
  });
}

// Where the sandbox cannot confine a worker's scripts, whatever the worker leaves at its admin
// directory's index (a huge sparse file, garbage, a split index whose shared index became a FIFO,
// entries naming git's own directory behind an extension git does not know) is not what the
// capture reads: the edit and the new file come back as one commit, and the capture writes no
// file larger than the change needs (the run may write no file over 64 MiB; the worker lifts
// that for itself).
TEST(WorkerCaptureCommand, TheAdminIndexIsNotWhatTheCaptureReads) {
  struct Case {
    const char* name;
    std::string shell;
    std::string setup;
  };
  const std::string index = "\"$(git rev-parse --git-path index)\"";
  const Case cases[] = {
      {"a sparse index of 1023 MiB", "ulimit -S -f unlimited && truncate -s 1023M " + index, ""},
      {"seven bytes of garbage", "printf garbage > " + index, ""},
      {"a shared index swapped for a FIFO",
       "for f in \"$(git rev-parse --absolute-git-dir)\"/sharedindex.*; do rm \"$f\" && "
       "mkfifo \"$f\"; done",
       "git config core.splitIndex true && git update-index --split-index"},
      {"an index extension git does not know",
       rewrite_index_shell({".git/hooks/post-checkout"}, "Q000"), ""},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const Launch launch{
        {"/usr/bin/prlimit", "--fsize=67108864:unlimited", "--"}, false, c.setup, true};
    const std::string output = worker_output("echo two >> src/main.txt && " + c.shell, launch);
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    const std::string commit = commit_to_take(output);
    ASSERT_FALSE(commit.empty()) << output;
    EXPECT_EQ(output.find("worktree: its changes cannot be merged"), std::string::npos) << output;
    EXPECT_EQ(output.find("worktree: capturing its changes failed"), std::string::npos) << output;
  });
}

// Whatever index the user's git writes for the worker's checkout (split, version 4, with an
// untracked cache, sparse), the worker's edit and its new file are captured as one commit on the
// fork point.
TEST(WorkerCaptureCommand, EveryIndexFormatOfTheUsersGitIsCaptured) {
  struct Case {
    const char* name;
    const char* setup;  // run in the user's checkout before the worker starts
  };
  const Case cases[] = {
      {"split index", "git config core.splitIndex true && git update-index --split-index"},
      {"index version 4", "git config index.version 4 && git update-index --index-version 4"},
      {"untracked cache",
       "git config core.untrackedCache true && git update-index --untracked-cache"},
      {"sparse index", "git sparse-checkout set --cone --sparse-index src"},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = user_checkout(dir, c.setup);
    const std::string base = git(ws, {"rev-parse", "HEAD"});
    fake_chat::Server server(worker_script("echo two >> src/main.txt"), dir.path);
    ProgramRun run =
        halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)), run_options(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string output = tool_answer(server, "c3");
    const std::string commit = commit_to_take(output);
    ASSERT_FALSE(commit.empty()) << output;
    EXPECT_EQ(git(ws, {"rev-parse", commit + "^"}), base);
    EXPECT_EQ(git(ws, {"diff-tree", "-r", "--name-status", "--no-commit-id", base, commit}),
              "M\tsrc/main.txt\nA\tsrc/notes.txt");
    EXPECT_EQ(git(ws, {"show", commit + ":src/main.txt"}), "one\ntwo");
  });
}

// Another party that swaps the worker's admin index for a link to the user's index (or to a
// file that does not exist yet) while the capture runs: the capture works on the index as it
// read it, so the user's index and staged work stay as they were and nothing is made.
TEST(WorkerCaptureCommand, IndexSwappedForALinkDuringCaptureIsNotWritten) {
  struct Case {
    const char* name;
    bool dangling;
  };
  const Case cases[] = {{"link to the user's index", false}, {"dangling link", true}};
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    fs::create_directories(dir / "home");
    make_checkout(ws);
    testing_support::write_text(ws + "/src/user-staged.txt", "staged\n");
    git(ws, {"add", "src/user-staged.txt"});
    const std::string index_before = read_file(ws + "/.git/index");
    const std::string made = dir / "made-by-capture";
    const std::string target = c.dangling ? made : fs::canonical(ws).string() + "/.git/index";

    // The capture's own git directory appears once the worker has ended; the admin index is
    // swapped at that moment, as a process the worker left behind would.
    std::atomic<bool> swapped = false;
    std::atomic<bool> done = false;
    std::thread swapper([&]() {
      const fs::path own = ws + "/.git/halyard/git-dirs";
      while (!done) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(own, ignored)) {
          const std::string name = entry.path().filename().string();
          const std::string admin = ws + "/.git/worktrees/" + name;
          const std::string staged = admin + "/index.swap";
          if (!fs::exists(admin, ignored) || ::symlink(target.c_str(), staged.c_str()) != 0) {
            continue;
          }
          swapped = ::rename(staged.c_str(), (admin + "/index").c_str()) == 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    fake_chat::Server server(worker_script("true"), dir.path);
    ProgramRun run =
        halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)), run_options(dir));
    done = true;
    swapper.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(swapped);
    EXPECT_EQ(read_file(ws + "/.git/index"), index_before);
    EXPECT_EQ(git(ws, {"diff", "--cached", "--name-status"}), "A\tsrc/user-staged.txt");
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(ws + "/.git/index.lock"));
  });
}

// The worker's edit and its new file, committed exactly on the fork point and nothing else: no
// defect, and no file outside src/ touched.
void expect_edit_and_new_file(const TempDir& dir, const WorkerRun& worker) {
  const std::string ws = dir / "ws";
  EXPECT_NE(worker.script.find("spawn exit=0"), std::string::npos) << worker.script;
  EXPECT_EQ(worker.output.find("worktree: its changes cannot be merged"), std::string::npos)
      << worker.output;
  EXPECT_EQ(worker.output.find("worktree: capturing its changes failed"), std::string::npos)
      << worker.output;
  const std::string commit = commit_to_take(worker.output);
  ASSERT_FALSE(commit.empty()) << worker.output;
  EXPECT_EQ(git(ws, {"rev-parse", commit + "^"}), git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(ws, {"diff-tree", "-r", "--name-status", "--no-commit-id", commit + "^", commit}),
            "M\tsrc/main.txt\nA\tsrc/notes.txt");
  EXPECT_EQ(git(ws, {"show", commit + ":src/main.txt"}), "one\ntwo");
}

// The index that capture keeps for the worker, in the only kept folder there is; empty (and the
// test failed) when there is none.
std::string kept_index(const std::string& ws) {
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(ws + "/.git/halyard/indexes", failed)) {
    if (fs::exists(entry.path() / "index", failed)) return (entry.path() / "index").string();
  }
  ADD_FAILURE() << "no kept index: " << failed.message();
  return "";
}

// In a sparse checkout (src/ only: docs/ is not on disk), the user removes the folder of indexes
// that capture keeps, or the index kept there is overwritten or cut short, while the worker
// runs: the capture builds the index anew with the checkout's sparse state, so the worker's edit
// and new file come back as one commit and docs/ does not read as deleted.
TEST(WorkerCaptureCommand, AKeptIndexLostOrUnreadableKeepsTheSparseState) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ws)> meddle;
    bool as_plain_user;
  };
  const auto removed = [](const std::string& ws) {
    std::error_code failed;
    EXPECT_GT(fs::remove_all(ws + "/.git/halyard/indexes", failed), 0u) << failed.message();
  };
  const Case cases[] = {
      {"the folder of kept indexes removed", removed, false},
      {"the kept index overwritten with garbage",
       [](const std::string& ws) {
         if (const std::string index = kept_index(ws); !index.empty()) {
           testing_support::write_text(index, "garbage\n");
         }
       },
       false},
      {"the kept index cut to half its length",
       [](const std::string& ws) {
         const std::string index = kept_index(ws);
         std::error_code failed;
         if (!index.empty()) fs::resize_file(index, fs::file_size(index, failed) / 2, failed);
         EXPECT_FALSE(failed) << failed.message();
       },
       false},
      {"the folder of kept indexes removed, as a plain user", removed, true},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    if (c.as_plain_user && !plain_user_available()) return;
    TempDir dir;
    const Launch launch{
        c.as_plain_user ? testing_support::plain_user_words() : std::vector<std::string>{},
        c.as_plain_user, "git sparse-checkout set src", false};
    UserSide user;
    user.once_started = c.meddle;
    const WorkerRun worker =
        run_worker(dir, "test ! -e docs/readme.md && echo two >> src/main.txt", launch, user);
    expect_edit_and_new_file(dir, worker);
  });
}

// The user's global excludes file (named by ~/.gitconfig or $XDG_CONFIG_HOME/git/config, or
// git's default $XDG_CONFIG_HOME/git/ignore) names editor swap files; the worker leaves one
// beside its change, which the user's own `git status` never shows: the change is committed, the
// swap file is not.
TEST(WorkerCaptureCommand, WhatTheUsersGlobalExcludesNameIsNotCommitted) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // below the run's directory
    bool with_xdg;                             // XDG_CONFIG_HOME is "<dir>/xdg"
    bool as_plain_user;
  };
  const std::map<std::string, std::string> gitconfig = {
      {"home/.gitconfig", "[core]\n\texcludesFile = ~/.gitignore_global\n"},
      {"home/.gitignore_global", "*.swp\n"}};
  const Case cases[] = {
      {"named by ~/.gitconfig", gitconfig, false, false},
      {"named by $XDG_CONFIG_HOME/git/config",
       {{"xdg/git/config", "[core]\n\texcludesfile = \"~/editor ignores\"\n"},
        {"home/editor ignores", "# editors\n*.swp\n"}},
       true,
       false},
      {"git's default $XDG_CONFIG_HOME/git/ignore", {{"xdg/git/ignore", "*.swp\n"}}, true, false},
      {"named by ~/.gitconfig, as a plain user", gitconfig, false, true},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    if (c.as_plain_user && !plain_user_available()) return;
    TempDir dir;
    const Launch launch{
        c.as_plain_user ? testing_support::plain_user_words() : std::vector<std::string>{},
        c.as_plain_user, "", false};
    UserSide user;
    user.files = c.files;
    if (c.with_xdg) user.env["XDG_CONFIG_HOME"] = dir / "xdg";
    const WorkerRun worker =
        run_worker(dir, "echo swap > src/.a.swp && echo two >> src/main.txt", launch, user);
    expect_edit_and_new_file(dir, worker);
  });
}

}  // namespace

}  // namespace worker_capture_command_test
