// What a repository (or anyone who can write the project) leaves in `.halyard/sessions` cannot
// make `halyard sessions` or a resume read without end, block, leave the store or forge a line:
// a session folder's title or log that is a link to /dev/zero, a FIFO, a device or a huge file; an
// entry that is no session folder (a file, a FIFO, a socket, a link of any kind); names holding
// terminal controls. `sessions list`, as text and as JSON, lists every session it can read, names
// each other entry in one escaped line, and exits 0 within bounded memory; `sessions show` and
// `run --session` of an entry that cannot be read fail in one line naming it. SIGTERM ends a
// listing or a show wherever one could be held. As root and as a plain user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/session_listing.h"
#include "testing/session_store.h"
#include "x/json.h"

namespace sessions_entries_command_test {

namespace {

namespace fs = std::filesystem;
using run_test_support::concat;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::StartedProgram;
using testing_support::session_items::user;

// The most resident memory a halyard that lists or shows a session may take: far above what it
// needs (a few MiB; more under the sanitizers), far below what an endless read reaches.
constexpr int64_t memory_bound_kib = 512 * 1024;

// How long a program may take before the test takes it for held: a guard, not a measure.
constexpr auto limit = testing_support::run_limit;

// What a watched program did: its run (killed where it outgrew the bound or the limit), and why
// it was killed.
struct WatchedRun {
  ProgramRun run;
  bool ended = false;  // by itself, within the limit
  bool outgrew_memory = false;
};

int64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Bytes the process has read so far (its rchar).
int64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Waits for `program` to end, killing it where its memory outgrows the bound or the limit passes.
WatchedRun watch(StartedProgram& program) {
  WatchedRun watched;
  watched.ended = testing_support::within(limit, [&] {
    if (program.ended()) return true;
    watched.outgrew_memory = resident_kib(program.pid()) > memory_bound_kib;
    return watched.outgrew_memory;
  });
  watched.ended = watched.ended && !watched.outgrew_memory;
  if (!watched.ended) ::kill(program.pid(), SIGKILL);
  watched.run = program.wait();
  return watched;
}

// The entries a case makes: in the repository that is cloned (committed), or in the clone itself,
// for what git does not carry (a FIFO, a socket, a device, a sparse file).
enum class Made { committed, in_clone };

// Where a case makes its entry: the sessions folder, the entry's name, and the folder of the
// world, which holds a store elsewhere whose session the outside link names.
using Make = std::function<void(const std::string& sessions, const std::string& name,
                                const std::string& dir)>;

struct EntryCase {
  const char* what;
  std::string name;
  // The name as a terminal line shows it.
  std::string shown;
  Made made;
  Make make;
  // Whether the entry has a row of the listing, whether its time is known, and its title column.
  bool listed;
  bool timed;
  std::string title;
  // The one warning line naming the entry, after "warning: " ("" for none); and the one error line
  // of `sessions show` and of `run --session`, after "error: " ("" where they work). "{dir}"
  // stands for the entry's path as shown, "{root}" for the session root.
  std::string warning;
  std::string show_error;
  std::string run_error;
};

// A session of the store, its first prompt "the prompt of <name>".
void session(const std::string& sessions, const std::string& name) {
  testing_support::make_session(fs::path(sessions).parent_path(), name,
                                {user("the prompt of " + name)});
}

// A session folder whose file `file` is made by `make_file` instead of its own, with a title.
Make session_with(const std::string& file, std::function<void(const std::string&)> make_file) {
  return
      [file, make_file](const std::string& sessions, const std::string& name, const std::string&) {
        const std::string folder = sessions + "/" + name;
        if (file == "session-title") {
          session(sessions, name);
        } else {
          fs::create_directories(folder);
          testing_support::write_text(folder + "/session-title", "the title of " + name + "\n");
        }
        const std::string path =
            folder + "/" + (file == "log" ? "halyard_session-" + name + ".jsonl" : file);
        fs::remove(path);
        make_file(path);
      };
}

void link_to(const std::string& target, const std::string& path) {
  fs::create_symlink(target, path);
}
void fifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}
void device(const std::string& path) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << path;
}
void socket_node(const std::string& path) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0644, 0), 0) << path;
}
// A file of 2 GiB of zeros, one endless line, that takes no room on the disk.
void two_gib_of_zeros(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
  ::close(fd);
}

// A session of the store, as a case makes it.
void a_session(const std::string& sessions, const std::string& name, const std::string&) {
  session(sessions, name);
}

Make entry_by(std::function<void(const std::string&)> make_path) {
  return [make_path](const std::string& sessions, const std::string& name, const std::string&) {
    make_path(sessions + "/" + name);
  };
}

// The session folder of another store, beside the workspace, holding a log of its own.
std::string elsewhere(const std::string& dir) {
  return dir + "/elsewhere/sessions/outside";
}

std::vector<EntryCase> entry_cases() {
  const std::string folder_link = "skipped {dir}: not a session folder (a link)";
  const std::string folder_link_error = "cannot read {dir}: not a session folder (a link)";
  std::vector<EntryCase> cases = {
      {"a title linked to /dev/zero", "t0", "t0", Made::committed,
       session_with("session-title", [](const std::string& p) { link_to("/dev/zero", p); }), true,
       true, "the prompt of t0", "cannot read {dir}/session-title: not a regular file (a link)", "",
       ""},
      {"a log linked to /dev/zero", "l0", "l0", Made::committed,
       session_with("log", [](const std::string& p) { link_to("/dev/zero", p); }), true, false,
       "the title of l0", "cannot read {dir}/halyard_session-l0.jsonl: not a regular file (a link)",
       "cannot read {dir}/halyard_session-l0.jsonl: not a regular file (a link)",
       "cannot read {dir}/halyard_session-l0.jsonl: not a regular file (a link)"},
      {"a title that is a FIFO", "tf", "tf", Made::in_clone, session_with("session-title", fifo),
       true, true, "the prompt of tf",
       "cannot read {dir}/session-title: not a regular file (a FIFO)", "", ""},
      {"a log that is a FIFO", "lf", "lf", Made::in_clone, session_with("log", fifo), true, false,
       "the title of lf", "cannot read {dir}/halyard_session-lf.jsonl: not a regular file (a FIFO)",
       "cannot read {dir}/halyard_session-lf.jsonl: not a regular file (a FIFO)",
       "cannot read {dir}/halyard_session-lf.jsonl: not a regular file (a FIFO)"},
      {"a title that is a device", "td", "td", Made::in_clone,
       session_with("session-title", device), true, true, "the prompt of td",
       "cannot read {dir}/session-title: not a regular file (a device)", "", ""},
      {"a log of 2 GiB of zeros on one line", "lz", "lz", Made::in_clone,
       session_with("log", two_gib_of_zeros), true, true, "the title of lz", "",
       "cannot read {dir}/halyard_session-lz.jsonl: larger than 1 GiB",
       "cannot read {dir}/halyard_session-lz.jsonl: larger than 1 GiB"},
      {"an empty folder", "empty", "empty", Made::in_clone,
       entry_by([](const std::string& p) { fs::create_directory(p); }), true, false, "-", "",
       "no session empty in {root}", ""},
      {"a plain file", "notes.txt", "notes.txt", Made::committed,
       entry_by([](const std::string& p) { testing_support::write_text(p, "notes\n"); }), false,
       false, "", "skipped {dir}: not a session folder (a file)",
       "cannot read {dir}: not a session folder (a file)",
       "cannot read {dir}: not a session folder (a file)"},
      {"a FIFO", "fifo", "fifo", Made::in_clone, entry_by(fifo), false, false, "",
       "skipped {dir}: not a session folder (a FIFO)",
       "cannot read {dir}: not a session folder (a FIFO)",
       "cannot read {dir}: not a session folder (a FIFO)"},
      {"a socket", "sock", "sock", Made::in_clone, entry_by(socket_node), false, false, "",
       "skipped {dir}: not a session folder (a socket)",
       "cannot read {dir}: not a session folder (a socket)",
       "cannot read {dir}: not a session folder (a socket)"},
      {"a dangling link", "dangling", "dangling", Made::committed,
       entry_by([](const std::string& p) { link_to("nowhere", p); }), false, false, "", folder_link,
       folder_link_error, folder_link_error},
      {"a link to a session folder of the store", "inside", "inside", Made::committed,
       entry_by([](const std::string& p) { link_to("a1", p); }), false, false, "", folder_link,
       folder_link_error, folder_link_error},
      {"a link to a session folder outside the store", "outside", "outside", Made::committed,
       [](const std::string& sessions, const std::string& name, const std::string& dir) {
         link_to(elsewhere(dir), sessions + "/" + name);
       },
       false, false, "", folder_link, folder_link_error, folder_link_error},
      {"a link to /dev/zero", "zero", "zero", Made::committed,
       entry_by([](const std::string& p) { link_to("/dev/zero", p); }), false, false, "",
       folder_link, folder_link_error, folder_link_error},
      {"a session named with ESC and BEL", "esc\x1b[2Jbel\x07", "esc\\u001b[2Jbel\\u0007",
       Made::committed, a_session, true, true, "the prompt of escbel", "", "", ""},
      {"a session named with a carriage return", "cr\rforged", "cr\\rforged", Made::committed,
       a_session, true, true, "the prompt of cr forged", "", "", ""},
      {"a session named with a line feed, its title a FIFO", "nl\nwarning: forged",
       "nl\\nwarning: forged", Made::in_clone, session_with("session-title", fifo), true, true,
       "the prompt of nl warning: forged",
       "cannot read {dir}/session-title: not a regular file (a FIFO)", "", ""},
      {"a file named with a line feed and ESC", "notes\n\x1b[31m.txt", "notes\\n\\u001b[31m.txt",
       Made::committed,
       entry_by([](const std::string& p) { testing_support::write_text(p, "notes\n"); }), false,
       false, "", "skipped {dir}: not a session folder (a file)",
       "cannot read {dir}: not a session folder (a file)",
       "cannot read {dir}: not a session folder (a file)"},
  };
  return cases;
}

std::string replaced(std::string text, const std::string& dir, const std::string& root) {
  for (const auto& [mark, value] : {std::pair{std::string("{dir}"), dir}, {"{root}", root}}) {
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// A workspace cloned from a repository that commits two sessions (a1, a2) and the case's entry,
// or into whose clone the entry was made; handed to the plain user for a row of the plain user's.
struct EntryWorld {
  const EntryCase& c;
  bool plain;
  testing_support::TempDir dir;
  std::string stage = dir / "stage";
  std::string ws = dir / "ws";
  std::string tmp = dir / "tmp";
  std::string root = ws + "/.halyard";
  std::string sessions = root + "/sessions";
  std::string entry = sessions + "/" + c.name;
  std::set<std::string> elsewhere_names;

  EntryWorld(const EntryCase& c, bool plain) : c(c), plain(plain) {
    testing_support::commit_starter_repository(stage);
    const std::string staged = stage + "/.halyard/sessions";
    session(staged, "a1");
    session(staged, "a2");
    testing_support::make_session(dir / "elsewhere", "outside", {user("the secret outside")});
    if (c.made == Made::committed) c.make(staged, c.name, dir.path);
    testing_support::git(stage, {"add", "-f", ".halyard"});
    testing_support::git(stage, {"commit", "-q", "-m", "sessions"});
    testing_support::git(dir.path, {"clone", "-q", "stage", "ws"});
    if (c.made == Made::in_clone) c.make(sessions, c.name, dir.path);
    fs::create_directories(tmp);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    if (plain) {
      EXPECT_TRUE(testing_support::hand_to_plain_user(ws));
      EXPECT_TRUE(testing_support::hand_to_plain_user(dir / "elsewhere"));
    }
    elsewhere_names = names_elsewhere();
  }

  std::set<std::string> names_elsewhere() const {
    std::set<std::string> names;
    for (const fs::directory_entry& found : fs::directory_iterator(elsewhere(dir.path)))
      names.insert(found.path().filename());
    return names;
  }

  std::string shown_entry() const { return sessions + "/" + c.shown; }

  std::vector<std::string> words(const std::vector<std::string>& args) const {
    std::vector<std::string> all =
        plain ? testing_support::plain_user_words() : std::vector<std::string>{};
    all.push_back(HALYARD_EXE);
    return concat(all, args);
  }

  ProgramOptions options() const {
    ProgramOptions options =
        run_test_support::with_fake_toolchain(run_test_support::base_options());
    options.set_env["TMPDIR"] = tmp;
    return options;
  }

  StartedProgram start(const std::vector<std::string>& args) const {
    std::vector<std::string> all = words(args);
    const std::string program = all.front();
    all.erase(all.begin());
    return StartedProgram(program, all, options());
  }

  WatchedRun halyard(const std::vector<std::string>& args) const {
    StartedProgram program = start(args);
    return watch(program);
  }
};

using testing_support::lines_of;
using testing_support::session_text_row;

bool json_lists(const x::json::Json& rows, const std::string& id) {
  return testing_support::session_json_row(rows, id).is_object();
}

// A listing that ended by itself, exit 0, within the memory bound, said no raw error form, and
// named the entry in its one warning line, if any.
void check_listing(const EntryWorld& world, const WatchedRun& listing) {
  EXPECT_TRUE(listing.ended) << "still running or killed: " << listing.run.err;
  EXPECT_FALSE(listing.outgrew_memory);
  EXPECT_EQ(listing.run.status, 0) << listing.run.err;
  std::vector<std::string> expected;
  if (!world.c.warning.empty())
    expected.push_back("warning: " + replaced(world.c.warning, world.shown_entry(), world.root));
  EXPECT_EQ(lines_of(listing.run.err), expected) << listing.run.err;
  for (const ProgramRun* run : {&listing.run}) {
    for (const char* raw : {"OSError", "@fs.", "error: ", "the secret outside"})
      EXPECT_EQ(run->err.find(raw), std::string::npos) << run->err;
    EXPECT_EQ(run->out.find("the secret outside"), std::string::npos) << run->out;
  }
}

// `sessions show` or `run --session` of the entry: works, or fails in its one error line.
void check_use(const EntryWorld& world, const WatchedRun& used, const std::string& error,
               const std::string& worked) {
  EXPECT_TRUE(used.ended) << "still running or killed: " << used.run.err;
  EXPECT_FALSE(used.outgrew_memory);
  EXPECT_EQ(used.run.out.find("the secret outside"), std::string::npos) << used.run.out;
  EXPECT_EQ(used.run.err.find("OSError"), std::string::npos) << used.run.err;
  if (error.empty()) {
    EXPECT_EQ(used.run.status, 0) << used.run.err;
    EXPECT_NE(used.run.out.find(worked), std::string::npos) << used.run.out << used.run.err;
    return;
  }
  EXPECT_EQ(used.run.status, 1) << used.run.out;
  std::vector<std::string> errors;
  for (const std::string& line : lines_of(used.run.err)) {
    if (line.find("error: ") != std::string::npos) errors.push_back(line);
  }
  EXPECT_EQ(errors,
            std::vector<std::string>{"error: " + replaced(error, world.shown_entry(), world.root)})
      << used.run.err;
}

void check_entry(const EntryCase& c, bool plain) {
  EntryWorld world(c, plain);
  const WatchedRun text = world.halyard({"sessions", "list", "--dir", world.ws});
  const WatchedRun json =
      world.halyard({"sessions", "list", "--dir", world.ws, "--format", "json"});
  {
    SCOPED_TRACE("sessions list");
    check_listing(world, text);
  }
  {
    SCOPED_TRACE("sessions list --format json");
    check_listing(world, json);
  }

  // The text rows: both sessions of the repository, and the entry where it is a session.
  for (const char* id : {"a1", "a2"}) {
    const std::vector<std::string> row = session_text_row(text.run.out, id);
    ASSERT_EQ(row.size(), 3u) << text.run.out;
    EXPECT_EQ(row[2], std::string("the prompt of ") + id);
  }
  const std::vector<std::string> row = session_text_row(text.run.out, c.shown);
  EXPECT_EQ(lines_of(text.run.out).size(), c.listed ? 3u : 2u) << text.run.out;
  if (c.listed) {
    ASSERT_EQ(row.size(), 3u) << text.run.out;
    EXPECT_EQ(row[1] != "-", c.timed) << text.run.out;
    EXPECT_EQ(row[2], c.title) << text.run.out;
  } else {
    EXPECT_TRUE(row.empty()) << text.run.out;
  }
  // The JSON listing is JSON, with the entry's id as it is.
  x::json::Json rows;
  try {
    rows = x::json::parse(json.run.out);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not JSON: " << error.what() << ": " << json.run.out;
    return;
  }
  ASSERT_TRUE(rows.is_array()) << json.run.out;
  EXPECT_EQ(rows.size(), c.listed ? 3u : 2u) << json.run.out;
  EXPECT_TRUE(json_lists(rows, "a1") && json_lists(rows, "a2")) << json.run.out;
  EXPECT_EQ(json_lists(rows, c.name), c.listed) << json.run.out;

  {
    SCOPED_TRACE("sessions show");
    const WatchedRun show = world.halyard({"sessions", "show", c.name, "--dir", world.ws});
    check_use(world, show, c.show_error, "\"the prompt of ");
  }
  {
    SCOPED_TRACE("run --session");
    fake_chat::Server model(run_test_support::script({run_test_support::text_reply("resumed")}),
                            world.dir / "chat");
    const WatchedRun run =
        world.halyard(concat({"run", "--dir", world.ws, "--session", c.name, "the next turn"},
                             run_test_support::model_args(model)));
    check_use(world, run, c.run_error, "resumed");
  }
  // Nothing went through the entry: it is what it was, and the store elsewhere unchanged.
  struct stat now {};
  EXPECT_EQ(::lstat(world.entry.c_str(), &now), 0);
  EXPECT_EQ(world.names_elsewhere(), world.elsewhere_names);
}

std::vector<bool> users() {
  std::vector<bool> plain = {false};
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "left out the rows as a plain user: %s\n", why->c_str());
  } else {
    plain.push_back(true);
  }
  return plain;
}

std::string who(bool plain) {
  return plain ? ", as a plain user" : ", as root";
}

}  // namespace

TEST(SessionsEntriesCommand, WhatARepositoryLeavesInTheStoreIsListedOrNamedNeverFollowed) {
  // A FIFO, a socket and a device are made by root, then handed over.
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root";
  for (const bool plain : users()) {
    for (const EntryCase& c : entry_cases()) {
      SCOPED_TRACE(std::string(c.what) + who(plain));
      check_entry(c, plain);
    }
  }
}

// Where a read could be held (a FIFO, an endless or huge file), SIGTERM ends `sessions list` and
// `sessions show` promptly, whether or not they got that far.
TEST(SessionsEntriesCommand, SigtermEndsAListingOrAShowWhereOneCouldBeHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root";
  std::vector<EntryCase> held;
  for (const EntryCase& c : entry_cases()) {
    if (c.name == "t0" || c.name == "l0" || c.name == "tf" || c.name == "lf" || c.name == "lz")
      held.push_back(c);
  }
  for (const bool plain : users()) {
    for (const EntryCase& c : held) {
      EntryWorld world(c, plain);
      for (const std::string command : {"list", "show"}) {
        SCOPED_TRACE(std::string(c.what) + who(plain) + ", sessions " + command);
        std::vector<std::string> args = {"sessions", command, "--dir", world.ws};
        if (command == "show") args.insert(args.begin() + 2, c.name);
        StartedProgram program = world.start(args);
        // Held: a reader of the FIFO (the open of its writer then lets it on to a read that waits
        // for data), or a read that goes on and on.
        const std::string fifo = world.entry + (c.name == "tf"   ? "/session-title"
                                                : c.name == "lf" ? "/halyard_session-lf.jsonl"
                                                                 : "");
        int writer = -1;
        const bool busy = testing_support::within(limit, [&] {
          if (program.ended()) return true;
          if (c.name == "tf" || c.name == "lf")
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0 || bytes_read(program.pid()) > (int64_t{64} << 20) ||
                 resident_kib(program.pid()) > memory_bound_kib;
        });
        EXPECT_TRUE(busy);
        if (!program.ended()) {
          ::kill(program.pid(), SIGTERM);
          EXPECT_TRUE(testing_support::within(limit, [&] { return program.ended(); }))
              << "SIGTERM did not end it";
        }
        if (writer >= 0) ::close(writer);
        const WatchedRun ended = watch(program);
        EXPECT_TRUE(ended.ended);
        EXPECT_EQ(ended.run.err.find("OSError"), std::string::npos) << ended.run.err;
      }
    }
  }
}

}  // namespace sessions_entries_command_test
