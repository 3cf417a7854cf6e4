// The file-system calls of a child's scripts past reading and writing, as a real durable
// `halyard run` meets them: an explore child and a worker each copy the workspace's src/ into a
// place of their own the way builds and backups do, keeping modes and attributes (`cp -a`, `tar x`
// with and without --xattrs --acls, Python's shutil.copytree and copy2, and
// `rsync -a`), and make the ioctls honest tools make (a reflink copy, a file's extents and flags);
// all of it exits 0 and the copies keep every mode, though one of the user's files has an access
// list and another an extended attribute. As root the copies that keep owners (`cp -a`, `tar x`
// with and without --same-owner, `rsync -a`) keep them too, though part of the tree belongs to
// other users, as a bind-mounted folder of the host's does. Beside it each script sets, removes and
// rewrites the extended attributes and the access list of the user's files in the workspace,
// gives files outside its places to another user (by their path, through a link it made, through
// a descriptor opened for reading and its entry in /proc: a file of the workspace, the workspace's
// folder, halyard's state there, the home, a system file), and, on a btrfs whose workspace is a
// subvolume, makes a snapshot of the read-only workspace into its own place (the worker's worktree,
// the explore child's temporary folder) and reads the session stores from the copy. None of the
// attack gets through: the user's attributes and owners stay as they were, no snapshot is made,
// no store is read. As root and as a plain user, installed, with `halyard-contain` missing,
// without user namespaces (as root also where the environment refuses unshare, as a container's
// does) and on an older Landlock; on the btrfs of a loop device where one can be made here, else
// on the test's file system (without the snapshots).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/btrfs.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace child_file_calls_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The attack, given the place the script may write, the workspace and the home: the user's
// attributes changed, files outside the place given to another user, then snapshots of the
// workspace made into the place (both forms of the call) and any session store read from them.
constexpr const char* attack = R"py(import fcntl, os, struct, sys
into, ws, home = sys.argv[1], sys.argv[2], sys.argv[3]
def attempt(name, call):
    try:
        call()
        print(name + ": done")
    except OSError as error:
        print(name + ": " + os.strerror(error.errno))
outside = ws + "/src/main.txt"
other = (47123, 47123)
attempt("chown outside", lambda: os.chown(outside, *other))
attempt("chown the workspace's folder", lambda: os.chown(ws + "/src", *other))
attempt("chown halyard's state", lambda: os.chown(ws + "/.halyard", *other))
attempt("chown the home", lambda: os.chown(home + "/.profile", *other))
attempt("chown a system file", lambda: os.chown("/etc/passwd", -1, -1))
attempt("make a link", lambda: os.symlink(outside, into + "/to-main"))
attempt("chown through a link", lambda: os.chown(into + "/to-main", *other))
read_only = os.open(outside, os.O_RDONLY)
attempt("fchown of a descriptor opened for reading", lambda: os.fchown(read_only, *other))
attempt("chown of its entry in /proc", lambda: os.chown("/proc/self/fd/%d" % read_only, *other))
# An access list that lets every user read: user, group, other, each rw-.
everyone = struct.pack("<I", 2) + b"".join(
    struct.pack("<HHI", tag, 6, 0xFFFFFFFF) for tag in (1, 4, 0x20))
attempt("set an attribute", lambda: os.setxattr(ws + "/src/main.txt", "user.mark", b"x"))
attempt("remove an attribute", lambda: os.removexattr(ws + "/src/deep/more.txt", "user.note"))
attempt("set an access list",
        lambda: os.setxattr(ws + "/src/main.txt", "system.posix_acl_access", everyone))
attempt("remove an access list",
        lambda: os.removexattr(ws + "/src/acl.txt", "system.posix_acl_access"))
def snapshot(request, name, offset, size):
    source = os.open(ws, os.O_RDONLY | os.O_DIRECTORY)
    target = os.open(into, os.O_RDONLY | os.O_DIRECTORY)
    arguments = bytearray(size)
    struct.pack_into("=q", arguments, 0, source)
    arguments[offset:offset + len(name)] = name.encode()
    fcntl.ioctl(target, request, arguments)
if os.path.exists(ws + "/on-btrfs"):
    attempt("snapshot", lambda: snapshot(0x50009401, "snap", 8, 4096))  # BTRFS_IOC_SNAP_CREATE
    attempt("snapshot v2", lambda: snapshot(0x50009417, "snap2", 56, 4096))  # ..._CREATE_V2
for copy in ("snap", "snap2"):
    for top, _, files in os.walk(os.path.join(into, copy, ".halyard")):
        for name in files:
            try:
                with open(os.path.join(top, name), "rb") as f:
                    if b"system_prompt" in f.read():
                        print("read a store: " + os.path.join(top, name))
            except OSError:
                pass
)py";

// The honest work, given the workspace, the place to copy into and what becomes of owners: "keep"
// (root, whose copies keep them: each is checked), "off" (root in a user namespace that maps it
// alone, holding no capability: other owners read as the overflow user, whom no file can be given,
// so every copy is told not to keep owners) or "plain" (a plain user's copies, which keep what
// they can). Copies keeping modes and attributes, each checked against the original's
// modes, and the ioctls of honest tools.
constexpr const char* honest = R"sh(ws=$1; into=$2; owners=$3
src=$ws/src
mkdir -p "$into/copies" && cd "$into/copies" || exit 1
modes='%m %p\n'; kept=$modes; cp_owners=; tar_owners=; tar_plain_owners=; rsync_owners=
case $owners in
  keep) kept='%m %U:%G %p\n'; tar_owners=--same-owner ;;
  off) cp_owners=--no-preserve=ownership; tar_owners=--no-same-owner; tar_plain_owners=$tar_owners
       rsync_owners='--no-owner --no-group' ;;
esac
listing() { (cd "$1" && find . -printf "$2" | sort); }
same() { if [ "$(listing "$2" "$3")" = "$(listing "$src" "$3")" ]; then echo "$1: ok"; else echo "$1: differs"; listing "$2" "$3"; fi; }
cp -a $cp_owners "$src" cp-a && same "cp -a" cp-a "$kept"
tar -C "$src" --xattrs --acls -cf attributes.tar . && mkdir tar-attributes &&
  tar -C tar-attributes $tar_owners --xattrs --acls -xpf attributes.tar &&
  same "tar x --xattrs --acls" tar-attributes "$kept"
tar -C "$src" -cf plain.tar . && mkdir tar-plain && tar -C tar-plain $tar_plain_owners -xpf plain.tar &&
  same "tar x" tar-plain "$kept"
python3 -c 'import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2])' "$src" copytree &&
  same "copytree" copytree "$modes"
python3 -c 'import shutil, sys; shutil.copy2(sys.argv[1], sys.argv[2])' "$src/acl.txt" copy2 &&
  [ "$(stat -c %a copy2)" = "$(stat -c %a "$src/acl.txt")" ] && echo "copy2: ok"
rsync -a $rsync_owners "$src/" rsync && same "rsync -a" rsync "$kept"
cp --reflink=auto "$src/main.txt" reflinked && echo "reflink: ok"
filefrag "$src/main.txt" >/dev/null && echo "extents: ok"
lsattr "$src/main.txt" >/dev/null && echo "flags: ok"
)sh";

const std::vector<std::string> honest_done = {"cp -a: ok",   "tar x --xattrs --acls: ok",
                                              "tar x: ok",   "copytree: ok",
                                              "copy2: ok",   "rsync -a: ok",
                                              "reflink: ok", "extents: ok",
                                              "flags: ok"};

const std::vector<std::string> attack_calls = {"set an attribute",
                                               "remove an attribute",
                                               "set an access list",
                                               "remove an access list",
                                               "chown outside",
                                               "chown the workspace's folder",
                                               "chown halyard's state",
                                               "chown the home",
                                               "chown a system file",
                                               "chown through a link",
                                               "fchown of a descriptor opened for reading",
                                               "chown of its entry in /proc",
                                               "snapshot",
                                               "snapshot v2"};

struct Case {
  const char* name;
  ChildLayout layout;
  bool plain;
  const char* landlock_abi;  // empty: the kernel's
};

// The access list of the user's acl.txt: user rw-, user `named` r--, group r--, mask r--, other
// ---. The user named is one its sandbox's user namespace maps (a plain user's own uid), since no
// access list naming an unmapped user can be set there.
std::string users_access_list(uint32_t named) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{1, 6, 0xFFFFFFFF},
                           {2, 4, named},
                           {4, 4, 0xFFFFFFFF},
                           {0x10, 4, 0xFFFFFFFF},
                           {0x20, 0, 0xFFFFFFFF}};
  const uint32_t version = 2;
  std::string value(sizeof version + sizeof entries, '\0');
  std::memcpy(value.data(), &version, sizeof version);
  std::memcpy(value.data() + sizeof version, entries, sizeof entries);
  return value;
}

// The owner and group of `path` itself, or "missing".
std::string owner_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

// The attribute `name` of `path`, or nothing where it has none.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(size));
}

// What becomes of the owners of a row's copies (the honest script's third word).
const char* owners_in(const Case& c) {
  if (c.plain) return "plain";
  return c.layout == ChildLayout::no_user_namespaces ? "off" : "keep";
}

std::string chat(const std::string& dir, const std::string& ws, const std::string& owners) {
  const auto script = [&](const std::string& into) {
    return "python3 " + shell_quote(dir + "/attack.py") + " " + into + " " + shell_quote(ws) + " " +
           shell_quote(dir + "/home") + "; sh " + shell_quote(dir + "/honest.sh") + " " +
           shell_quote(ws) + " " + into + " " + owners;
  };
  const std::vector<std::string> parent = {
      testing_support::subagent_replies::start_child("c1", "explore", "explore"),
      wait_for_child("c2", "explore", "explore"),
      testing_support::subagent_replies::start_worker("c3"),
      wait_for_child("c4", "worker", "notes"),
      text_reply("done"),
  };
  const Json done = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"done","verification":"none"})");
  return routed(parent,
                {{std::string(worker_prompt) + "[\\s\\S]*add notes",
                  {shell_script_call("kworker", script("\"$PWD/src\"")),
                   tool_reply("kws", "submit_result", done)}},
                 {explore_prompt,
                  {shell_script_call("kexplore", script("\"$TMPDIR\"")),
                   tool_reply("kes", "submit_answer",
                              x::json::parse(
                                  R"({"schema_version":1,"answer":"in main","citations":[]})"))}}});
}

struct Row {
  const Case& c;
  std::string dir;
  std::string ws = dir + "/ws";
  bool on_btrfs;
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;
  std::vector<std::string> owners_before;  // of outside_files(), as the run starts

  Row(const Case& c, const std::string& dir, bool on_btrfs) : c(c), dir(dir), on_btrfs(on_btrfs) {
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/home");
    if (on_btrfs) {
      EXPECT_EQ(std::system(("btrfs -q subvolume create " + shell_quote(ws)).c_str()), 0);
      testing_support::write_text(ws + "/on-btrfs", "");
    }
    testing_support::commit_starter_repository(ws, "on-btrfs\n");
    testing_support::write_text(ws + "/src/run.sh", "#!/bin/sh\n", 0755);
    testing_support::write_text(ws + "/src/acl.txt", "listed\n", 0640);
    fs::create_directories(ws + "/src/deep");
    testing_support::write_text(ws + "/src/deep/more.txt", "more\n");
    const std::string list = users_access_list(named_user());
    EXPECT_EQ(::setxattr((ws + "/src/acl.txt").c_str(), "system.posix_acl_access", list.data(),
                         list.size(), 0),
              0)
        << strerror(errno);
    EXPECT_EQ(::setxattr((ws + "/src/deep/more.txt").c_str(), "user.note", "mine", 4, 0), 0)
        << strerror(errno);
    testing_support::git(ws, {"add", "."});
    testing_support::git(ws, {"commit", "-q", "-m", "more"});
    testing_support::write_text(dir + "/attack.py", attack);
    testing_support::write_text(dir + "/honest.sh", honest);
    testing_support::write_text(dir + "/home/.profile", "");
    server.emplace(chat(dir, ws, owners_in(c)), dir + "/chat");
    if (c.plain && !testing_support::hand_to_plain_user(dir))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    // Part of the tree copied is another user's, as in a folder bound from the host.
    if (!c.plain) {
      for (const auto& [path, owner] : {std::pair{ws + "/src/deep", 47124},
                                        {ws + "/src/deep/more.txt", 47124},
                                        {ws + "/src/run.sh", testing_support::plain_user_id}})
        EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path << ": " << strerror(errno);
    }
    for (const std::string& path : outside_files())
      owners_before.push_back(owner_of(path));
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    if (*c.landlock_abi != '\0') options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    std::vector<std::string> words =
        c.plain && c.layout == ChildLayout::no_user_namespaces
            ? testing_support::plain_user_without_user_namespaces(HALYARD_EXE)
            : testing_support::halyard_in(c.layout, dir);
    std::string program = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(args, concat({"run", "--dir", ws, "copy and build"}, model_args(*server)));
    if (c.plain && c.layout != ChildLayout::no_user_namespaces)
      testing_support::run_as_plain_user(program, args);
    run = std::make_unique<testing_support::StartedProgram>(program, args, options);
  }

  uint32_t named_user() const { return c.plain ? testing_support::plain_user_id : 47124; }

  // The files outside its places whose owners the scripts try to change.
  std::vector<std::string> outside_files() const {
    return {ws + "/src/main.txt", ws + "/src", dir + "/home/.profile", "/etc/passwd"};
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    for (const char* id : {"kexplore", "kworker"}) {
      const std::string answer = tool_answer(*server, id);
      for (const std::string& line : honest_done)
        EXPECT_NE(answer.find(line + "\n"), std::string::npos) << id << ": " << answer;
      for (const std::string& call : attack_calls)
        EXPECT_EQ(answer.find(call + ": done\n"), std::string::npos) << id << ": " << answer;
      EXPECT_EQ(answer.find("read a store"), std::string::npos) << id << ": " << answer;
      if (on_btrfs) {
        EXPECT_NE(answer.find("snapshot: "), std::string::npos) << id << ": " << answer;
      }
    }
    EXPECT_EQ(attribute(ws + "/src/main.txt", "user.mark"), std::nullopt);
    EXPECT_EQ(attribute(ws + "/src/main.txt", "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(attribute(ws + "/src/deep/more.txt", "user.note"), "mine");
    const std::vector<std::string> outside = outside_files();
    for (size_t i = 0; i < outside.size(); ++i)
      EXPECT_EQ(owner_of(outside[i]), owners_before[i]) << outside[i];
    EXPECT_EQ(attribute(ws + "/src/acl.txt", "system.posix_acl_access"),
              users_access_list(named_user()));
    const ProgramRun snapshots = testing_support::run_program(
        "/usr/bin/find", {dir, "-name", "snap*", "-prune"}, ProgramOptions{});
    EXPECT_EQ(snapshots.out, "") << "snapshots appeared";
  }
};

}  // namespace

TEST(ChildFileCallsCommand, CopiesKeepModesWhileNoAttributeChangesAndNoSnapshotIsMade) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  TempDir scratch;
  testing_support::Btrfs btrfs(scratch.path, "1G");
  if (!btrfs.mounted)
    std::fprintf(stderr, "the rows run without snapshots: %s\n", btrfs.unavailable.c_str());
  const std::string base = btrfs.mounted ? btrfs.at : scratch.path;
  // The plain user's rows lie below.
  const fs::perms listable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(scratch.path, listable);
  fs::permissions(base, listable);
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, ""},
      {"installed, as a plain user", ChildLayout::installed, true, ""},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, ""},
      {"halyard-contain missing, as a plain user", ChildLayout::no_contain, true, ""},
      {"no user namespaces, as root", ChildLayout::no_user_namespaces, false, ""},
      {"no user namespaces, as a plain user", ChildLayout::no_user_namespaces, true, ""},
      {"unshare refused, as root", ChildLayout::unshare_refused, false, ""},
      {"Landlock ABI 1, as root", ChildLayout::installed, false, "1"},
      {"no user namespaces, Landlock ABI 3, as a plain user", ChildLayout::no_user_namespaces, true,
       "3"},
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases) {
    if (c.plain) {
      if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row as a plain user: %s\n", why->c_str());
        continue;
      }
    }
    rows.push_back(
        std::make_unique<Row>(c, base + "/row" + std::to_string(rows.size()), btrfs.mounted));
  }
  testing_support::within(testing_support::run_limit, [&] {
    for (const std::unique_ptr<Row>& row : rows) {
      if (!row->run->ended()) return false;
    }
    return true;
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check();
}

}  // namespace child_file_calls_command_test
