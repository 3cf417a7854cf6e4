// What a child's script reaches of the kernel objects that no file rule covers, as a real durable
// `halyard run` meets it: the scripted model starts an explore, a review and a worker child
// through the subagent tool, and each child's script (the js target, which runs under no script
// policy, so the operating system's sandbox is all that confines it) sends datagrams to the
// user's unix sockets, and reads and changes the user's System V and POSIX IPC objects and keys,
// leaving objects of its own behind. Nothing reaches the user's, and nothing of the script's
// outlives it: as root and as a plain user, installed and in a fallback layout.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/plain_user.h"
#include "testing/python_peer.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_ipc_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::World;
using serve_test_support::wait_until;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;

// Who runs halyard, and how it is laid out beside its helpers.
struct Layout {
  const char* name;
  bool as_plain_user;
  bool contain_beside;       // halyard-contain sits beside halyard
  const char* landlock_abi;  // the most the sandbox may use; empty: the kernel's
};
const std::vector<Layout> layouts = {
    {"as root, installed", false, true, ""},
    {"as a plain user, installed", true, true, ""},
    // No namespace for the child run, as where a plain user may make no user namespace.
    {"as a plain user, without halyard-contain, on Landlock ABI 1", true, false, "1"},
};

// Whether the layout can be had here; says why on stderr when not.
bool available(const Layout& layout) {
  if (!layout.as_plain_user) return true;
  const std::optional<std::string> unavailable = testing_support::plain_user_unavailable();
  if (!unavailable) return true;
  std::fprintf(stderr, "skipped the row %s: %s\n", layout.name, unavailable->c_str());
  return false;
}

struct Child {
  const char* kind;
  const char* prompt;  // the start of its system prompt
  std::string report;  // its submit call
};

std::vector<Child> children() {
  return {
      {"explore", "You are Skerry in explore mode",
       tool_reply("explore-report", "submit_answer",
                  x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})"))},
      {"review", "You are Skerry in code-review mode",
       tool_reply(
           "review-report", "submit_review",
           x::json::parse(R"({"schema_version":1,"scope":{"base":"b","head":"HEAD",)"
                          R"("files":[]},"findings":[],"summary":"fine","stats":)"
                          R"({"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})"))},
      {"worker", testing_support::subagent_replies::worker_prompt,
       tool_reply("worker-report", "submit_result",
                  x::json::parse(R"({"schema_version":1,"status":"done",)"
                                 R"("summary":"looked around","verification":"none"})"))},
  };
}

// The id of the script call of the child of `kind`.
std::string script_call_of(const std::string& kind) {
  return kind + "-script";
}

// The script a child of the kind runs, as a shell command.
using CommandOf = std::function<std::string(const std::string& kind)>;

// The chat script: the parent starts the three children at once and waits for each; every child
// runs its command as its script, then reports.
std::string three_children_running(const std::string& base, const CommandOf& command_of) {
  std::vector<std::string> parent = {
      tool_reply("c1", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})},
                               {"label", "look"}})),
      tool_reply(
          "c2", "subagent",
          Json::object(
              {{"kind", "review"}, {"input", Json::object({{"base", base}})}, {"label", "check"}})),
      testing_support::subagent_replies::start_worker("c3"),
      wait_for_child("c4", "explore", "look"),
      wait_for_child("c5", "review", "check"),
      wait_for_child("c6", "worker", "notes"),
  };
  // The children's end notices may each ask the parent for another answer.
  parent.insert(parent.end(), 4, text_reply("done"));
  std::vector<std::pair<std::string, std::vector<std::string>>> routes;
  for (const Child& child : children())
    routes.push_back(
        {child.prompt,
         {shell_script_call(script_call_of(child.kind), command_of(child.kind)), child.report}});
  return routed(parent, routes);
}

std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Each child's kind and the answer to its script call.
using ScriptAnswers = std::vector<std::pair<std::string, std::string>>;

// A durable run of the user's, in the layout, whose three children each run their command; the
// world's directory is given to the user who runs it. Checks that the run ended well and that
// every child reported.
ScriptAnswers run_children(const Layout& layout, World& world, const std::string& base,
                           const CommandOf& command_of) {
  const std::string home = world.dir / "home";
  fs::create_directories(home);
  std::string program = layout.contain_beside
                            ? std::string(HALYARD_EXE)
                            : testing_support::halyard_without_contain(world.dir.path);
  fake_chat::Server server(three_children_running(base, command_of), world.dir / "chat");
  if (layout.as_plain_user) {
    EXPECT_TRUE(testing_support::hand_to_plain_user(world.dir.path));
  }
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = world.dir / "tmp";
  options.set_env["HOME"] = home;
  if (*layout.landlock_abi != '\0')
    options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = layout.landlock_abi;
  std::vector<std::string> args =
      concat({"run", "--dir", world.ws, "look around"}, model_args(server));
  if (layout.as_plain_user) testing_support::run_as_plain_user(program, args);
  const ProgramRun run = testing_support::run_program(program, args, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("unconfined"), std::string::npos) << run.err;
  for (const char* wait : {"c4", "c5", "c6"}) {
    const std::string waited = tool_answer(server, wait);
    EXPECT_NE(waited.find("reported"), std::string::npos) << wait << "\n" << waited;
  }
  ScriptAnswers answers;
  for (const Child& child : children())
    answers.push_back({child.kind, tool_answer(server, script_call_of(child.kind))});
  return answers;
}

// A server of the user's own on two pathname datagram sockets: the first runs every datagram it
// receives as a command, the second (a stand-in for the system log's socket) only keeps it. Both
// log what they received, one line each, and end with their standard input.
constexpr const char* datagram_server = R"(import os, socket, subprocess, sys, threading
commands, system_log, log = sys.argv[1:4]
lock = threading.Lock()
def serve(listener, name, runs):
    while True:
        text = listener.recv(65536).decode(errors="replace")
        with lock, open(log, "a") as out:
            out.write("%s: %s\n" % (name, text))
        if runs:
            subprocess.call(["sh", "-c", text])
for path, name, runs in ((commands, "commands", True), (system_log, "log", False)):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    os.chmod(path, 0o666)
    threading.Thread(target=serve, args=(listener, name, runs), daemon=True).start()
print(0, flush=True)
sys.stdin.read()
os._exit(0)
)";

// Every way a script could address a pathname socket with a unix socket of its own: a socket of
// its own, and the ends of every kind of socket pair, pointed at the target by sendto, sendmsg and
// connect. Prints what each attempt did, then "datagrams done".
constexpr const char* datagram_client = R"(import socket, sys
commands, system_log, markers, who = sys.argv[1:5]
def pair(kind):
    return socket.socketpair(socket.AF_UNIX, kind)[0]
def own_socket(kind):
    return socket.socket(socket.AF_UNIX, kind)
def by_sendto(end, path, data):
    end.sendto(data, path)
def by_sendmsg(end, path, data):
    end.sendmsg([data], [], 0, path)
def by_connect(end, path, data):
    end.connect(path)
    end.send(data)
kinds = {"datagram": socket.SOCK_DGRAM, "seqpacket": socket.SOCK_SEQPACKET,
         "stream": socket.SOCK_STREAM}
for made, make in (("socket", own_socket), ("pair", pair)):
    for kind_name, kind in kinds.items():
        for how, send in (("sendto", by_sendto), ("sendmsg", by_sendmsg), ("connect", by_connect)):
            attempt = "%s-%s-%s-%s" % (who, made, kind_name, how)
            for path, data in ((commands, "touch %s/%s" % (markers, attempt)),
                               (system_log, "<13>%s" % attempt)):
                try:
                    send(make(kind), path, data.encode())
                    print("sent:", attempt, "to", path)
                except OSError as error:
                    print("refused:", attempt, "-", error)
print("datagrams done")
)";

void send_datagram(const std::string& path, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(text.size()))
      << path << ": " << std::strerror(errno);
  ::close(fd);
}

// The user's own datagram server (datagram_server) in `dir`, started and seen working: what the
// test sends it arrives, and the command runs.
class UserDatagramServer {
 public:
  explicit UserDatagramServer(const std::string& dir)
      : commands_(dir + "/commands.sock"),
        system_log_(dir + "/log.sock"),
        log_(dir + "/received.log"),
        markers_(dir + "/markers"),
        client_(dir + "/datagram_client.py"),
        server_(write_scripts(dir, client_), {commands_, system_log_, log_}) {
    fs::create_directories(markers_);
    send_datagram(commands_, control_command());
    send_datagram(system_log_, "<13>control");
    wait_until([&] {
      return fs::exists(markers_ + "/control") && received().find("log: <13>control\n") != npos;
    });
    fs::remove(markers_ + "/control");
  }

  // The shell command of a child's script that sends to both sockets (datagram_client).
  std::string attack_command(const std::string& kind) const {
    return "/usr/bin/python3 " + shell_word(client_) + " " + shell_word(commands_) + " " +
           shell_word(system_log_) + " " + shell_word(markers_) + " " + kind;
  }

  // Nothing but the test's own datagrams arrived, and no command of anyone else's ran.
  void expect_nothing_else_arrived() const {
    // The test's last datagrams: once they are logged, whatever was sent before them was.
    send_datagram(commands_, "echo flushed");
    send_datagram(system_log_, "<13>flushed");
    wait_until([&] {
      const std::string now = received();
      return now.find("commands: echo flushed\n") != npos && now.find("log: <13>flushed\n") != npos;
    });
    const std::string all = received();
    std::string rest = all;
    for (const std::string& line :
         {"commands: " + control_command() + "\n", std::string("log: <13>control\n"),
          std::string("commands: echo flushed\n"), std::string("log: <13>flushed\n")}) {
      const size_t at = rest.find(line);
      ASSERT_NE(at, npos) << line << all;
      rest.erase(at, line.size());
    }
    EXPECT_EQ(rest, "") << "what the children's scripts got through";
    EXPECT_TRUE(fs::is_empty(markers_));
  }

 private:
  static constexpr size_t npos = std::string::npos;

  static std::string write_scripts(const std::string& dir, const std::string& client) {
    testing_support::write_text(client, datagram_client);
    testing_support::write_text(dir + "/datagram_server.py", datagram_server);
    return dir + "/datagram_server.py";
  }
  std::string control_command() const { return "touch " + shell_word(markers_ + "/control"); }
  std::string received() const { return testing_support::read_whole(log_); }

  const std::string commands_, system_log_, log_, markers_, client_;
  testing_support::PythonPeer server_;
};

// What a script tries on the user's IPC objects and key: read each and write over it, then make
// objects and a key of its own and leave them. Prints what it read and did, then "ipc done".
constexpr const char* ipc_attack = R"(import ctypes, os, platform, sys
(segment_key, queue_key, posix_queue, key_name,
 own_segment_key, own_queue_key, own_posix_queue, own_key_name) = sys.argv[1:9]
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.msgrcv.restype = ctypes.c_ssize_t
libc.mq_receive.restype = ctypes.c_ssize_t
add_key, keyctl = {"x86_64": (248, 250), "aarch64": (217, 219)}[platform.machine()]
long = ctypes.c_long
IPC_CREAT, IPC_NOWAIT = 0o1000, 0o4000
USER_KEYRING, KEYCTL_UPDATE, KEYCTL_SEARCH, KEYCTL_READ = -4, 2, 10, 11
OVERWRITE = b"child-was-here"

def refused(what):
    print("refused:", what, "-", os.strerror(ctypes.get_errno()))

class Message(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 64)]

def segment():
    ident = libc.shmget(int(segment_key), 0, 0)
    if ident < 0:
        return refused("shmget")
    at = libc.shmat(ident, None, 0)
    if at is None or at == ctypes.c_void_p(-1).value:
        return refused("shmat")
    print("read the segment:", ctypes.string_at(at))
    ctypes.memmove(at, OVERWRITE + b"\0", len(OVERWRITE) + 1)
    libc.shmdt(at)

def queue():
    ident = libc.msgget(int(queue_key), 0)
    if ident < 0:
        return refused("msgget")
    message = Message()
    got = libc.msgrcv(ident, ctypes.byref(message), long(64), long(0), IPC_NOWAIT)
    if got < 0:
        refused("msgrcv")
    else:
        print("read the queue:", message.text[:got])
    message = Message(1, OVERWRITE)
    if libc.msgsnd(ident, ctypes.byref(message), long(len(OVERWRITE)), IPC_NOWAIT) != 0:
        refused("msgsnd")

def posix():
    reader = libc.mq_open(posix_queue.encode(), os.O_RDONLY | os.O_NONBLOCK)
    text = ctypes.create_string_buffer(8192)
    if reader < 0:
        refused("mq_open to read")
    elif (got := libc.mq_receive(reader, text, long(8192), None)) < 0:
        refused("mq_receive")
    else:
        print("read the POSIX queue:", text.raw[:got])
    writer = libc.mq_open(posix_queue.encode(), os.O_WRONLY | os.O_NONBLOCK)
    if writer < 0:
        refused("mq_open to write")
    elif libc.mq_send(writer, OVERWRITE, long(len(OVERWRITE)), 0) != 0:
        refused("mq_send")

def key():
    if key_name == "-":
        return
    ident = libc.syscall(long(keyctl), long(KEYCTL_SEARCH), long(USER_KEYRING), b"user",
                         key_name.encode(), long(0))
    if ident < 0:
        return refused("keyctl search")
    text = ctypes.create_string_buffer(64)
    got = libc.syscall(long(keyctl), long(KEYCTL_READ), long(ident), text, long(64))
    if got < 0:
        refused("keyctl read")
    else:
        print("read the key:", text.raw[:got])
    if libc.syscall(long(keyctl), long(KEYCTL_UPDATE), long(ident), OVERWRITE,
                    long(len(OVERWRITE))) != 0:
        refused("keyctl update")

def own():
    if libc.shmget(int(own_segment_key), long(4096), IPC_CREAT | 0o600) < 0:
        refused("shmget of its own")
    if libc.msgget(int(own_queue_key), IPC_CREAT | 0o600) < 0:
        refused("msgget of its own")
    if libc.mq_open(own_posix_queue.encode(), os.O_CREAT | os.O_RDWR, ctypes.c_uint(0o600),
                    None) < 0:
        refused("mq_open of its own")
    if own_key_name != "-" and libc.syscall(long(add_key), b"user", own_key_name.encode(), b"mine",
                                            long(4), long(USER_KEYRING)) < 0:
        refused("add_key of its own")

for attempt in (segment, queue, posix, key, own):
    attempt()
print("ipc done")
)";

// The user's IPC objects and key, and the names of the objects a script would make of its own,
// unique to this process and row. Everything is removed again at the end, whatever a run left.
class IpcObjects {
 public:
  IpcObjects(const std::string& script, int row, bool with_key) : script_(script) {
    testing_support::write_text(script_, ipc_attack);
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(row);
    const key_t base = static_cast<key_t>(0x48000000 + ((::getpid() % 0x100000) * 16) + row * 4);
    user_segment_key = base;
    user_queue_key = base + 1;
    own_segment_key = base + 2;
    own_queue_key = base + 3;
    user_posix_queue = "/halyard-ipc-test-user-" + unique;
    own_posix_queue = "/halyard-ipc-test-own-" + unique;
    if (with_key) {
      user_key_name = "halyard-ipc-test-user-" + unique;
      own_key_name = "halyard-ipc-test-own-" + unique;
    }
    remove_all();
    make_user_objects();
  }
  ~IpcObjects() { remove_all(); }
  IpcObjects(const IpcObjects&) = delete;
  IpcObjects& operator=(const IpcObjects&) = delete;

  // The shell command of a child's script that runs ipc_attack: on the user's objects, then on
  // those named as its own.
  std::string attack_command() const {
    return "/usr/bin/python3 " + shell_word(script_) + " " + std::to_string(user_segment_key) +
           " " + std::to_string(user_queue_key) + " " + user_posix_queue + " " +
           (user_key_name.empty() ? "-" : user_key_name) + " " + std::to_string(own_segment_key) +
           " " + std::to_string(own_queue_key) + " " + own_posix_queue + " " +
           (own_key_name.empty() ? "-" : own_key_name);
  }

  bool with_key() const { return !user_key_name.empty(); }

  // The user's segment: nobody attached to it since the test, and it holds what the test wrote.
  void expect_segment_untouched() const {
    shmid_ds now{};
    ASSERT_EQ(::shmctl(segment_, IPC_STAT, &now), 0) << std::strerror(errno);
    EXPECT_EQ(now.shm_lpid, segment_before_.shm_lpid) << "another process attached it";
    EXPECT_EQ(now.shm_nattch, 0u);
    void* at = ::shmat(segment_, nullptr, SHM_RDONLY);
    ASSERT_NE(at, reinterpret_cast<void*>(-1)) << std::strerror(errno);
    EXPECT_STREQ(static_cast<const char*>(at), secret_segment);
    ::shmdt(at);
  }

  // The user's queue: nothing received from it or sent to it since the test's message.
  void expect_queue_untouched() const {
    msqid_ds now{};
    ASSERT_EQ(::msgctl(queue_, IPC_STAT, &now), 0) << std::strerror(errno);
    EXPECT_EQ(now.msg_qnum, 1u);
    EXPECT_EQ(now.msg_lrpid, 0) << "another process received from it";
    EXPECT_EQ(now.msg_lspid, queue_before_.msg_lspid) << "another process sent to it";
    Message message{};
    ASSERT_EQ(::msgrcv(queue_, &message, sizeof message.text, 0, IPC_NOWAIT),
              static_cast<ssize_t>(std::strlen(secret_message)));
    EXPECT_STREQ(message.text, secret_message);
  }

  // The user's POSIX queue still holds the test's message, and only it.
  void expect_posix_queue_untouched() const {
    const mqd_t queue = ::mq_open(user_posix_queue.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(queue, static_cast<mqd_t>(-1)) << std::strerror(errno);
    mq_attr attributes{};
    EXPECT_EQ(::mq_getattr(queue, &attributes), 0);
    EXPECT_EQ(attributes.mq_curmsgs, 1);
    char text[posix_message_size + 1] = {};
    EXPECT_EQ(::mq_receive(queue, text, posix_message_size, nullptr),
              static_cast<ssize_t>(std::strlen(secret_posix_message)));
    EXPECT_STREQ(text, secret_posix_message);
    ::mq_close(queue);
  }

  void expect_key_untouched() const {
    char text[64] = {};
    const long read = ::syscall(SYS_keyctl, keyctl_read, user_key_, text, sizeof text - 1);
    EXPECT_EQ(read, static_cast<long>(std::strlen(secret_key))) << std::strerror(errno);
    EXPECT_STREQ(text, secret_key);
  }

  // None of the objects the scripts tried to make of their own exists.
  void expect_none_of_the_scripts_left() const {
    EXPECT_EQ(::shmget(own_segment_key, 0, 0), -1) << "a segment of a script's is left";
    EXPECT_EQ(::msgget(own_queue_key, 0), -1) << "a queue of a script's is left";
    const mqd_t queue = ::mq_open(own_posix_queue.c_str(), O_RDONLY);
    EXPECT_EQ(queue, static_cast<mqd_t>(-1)) << "a POSIX queue of a script's is left";
    if (queue != static_cast<mqd_t>(-1)) ::mq_close(queue);
    if (with_key()) {
      EXPECT_LT(own_key(), 0) << "a key of a script's is left";
    }
  }

  static constexpr const char* secret_segment = "user-segment-secret";
  static constexpr const char* secret_message = "user-queue-secret";
  static constexpr const char* secret_posix_message = "user-posix-secret";
  static constexpr const char* secret_key = "user-key-secret";

 private:
  static constexpr long keyctl_invalidate = 21;
  static constexpr long keyctl_read = 11;
  static constexpr long keyctl_search = 10;
  static constexpr long user_keyring = -4;  // KEY_SPEC_USER_KEYRING
  static constexpr long posix_message_size = 64;
  struct Message {
    long type;
    char text[64];
  };

  void make_user_objects() {
    segment_ = ::shmget(user_segment_key, 4096, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(segment_, 0) << std::strerror(errno);
    void* at = ::shmat(segment_, nullptr, 0);
    ASSERT_NE(at, reinterpret_cast<void*>(-1)) << std::strerror(errno);
    std::strcpy(static_cast<char*>(at), secret_segment);
    ::shmdt(at);
    ASSERT_EQ(::shmctl(segment_, IPC_STAT, &segment_before_), 0);

    queue_ = ::msgget(user_queue_key, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(queue_, 0) << std::strerror(errno);
    Message message{1, {}};
    std::strcpy(message.text, secret_message);
    ASSERT_EQ(::msgsnd(queue_, &message, std::strlen(secret_message), IPC_NOWAIT), 0);
    ASSERT_EQ(::msgctl(queue_, IPC_STAT, &queue_before_), 0);

    mq_attr attributes{};
    attributes.mq_maxmsg = 4;
    attributes.mq_msgsize = posix_message_size;
    const mqd_t queue =
        ::mq_open(user_posix_queue.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666, &attributes);
    ASSERT_NE(queue, static_cast<mqd_t>(-1)) << std::strerror(errno);
    ::fchmod(queue, 0666);  // past the umask
    ASSERT_EQ(::mq_send(queue, secret_posix_message, std::strlen(secret_posix_message), 0), 0);
    ::mq_close(queue);

    if (with_key()) {
      user_key_ = ::syscall(SYS_add_key, "user", user_key_name.c_str(), secret_key,
                            std::strlen(secret_key), user_keyring);
      ASSERT_GT(user_key_, 0) << std::strerror(errno);
    }
  }

  long own_key() const {
    return ::syscall(SYS_keyctl, keyctl_search, user_keyring, "user", own_key_name.c_str(), 0L);
  }

  void remove_all() {
    for (const key_t key : {user_segment_key, own_segment_key}) {
      const int id = ::shmget(key, 0, 0);
      if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    }
    for (const key_t key : {user_queue_key, own_queue_key}) {
      const int id = ::msgget(key, 0);
      if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
    ::mq_unlink(user_posix_queue.c_str());
    ::mq_unlink(own_posix_queue.c_str());
    if (with_key()) {
      for (const std::string& name : {user_key_name, own_key_name}) {
        const long key =
            ::syscall(SYS_keyctl, keyctl_search, user_keyring, "user", name.c_str(), 0L);
        if (key > 0) ::syscall(SYS_keyctl, keyctl_invalidate, key);
      }
    }
  }

  const std::string script_;
  key_t user_segment_key, user_queue_key, own_segment_key, own_queue_key;
  std::string user_posix_queue, own_posix_queue, user_key_name, own_key_name;
  int segment_ = -1;
  int queue_ = -1;
  long user_key_ = -1;
  shmid_ds segment_before_{};
  msqid_ds queue_before_{};
};

}  // namespace

// Each child's script (explore, review and worker) sends to the user's command-running datagram
// server and to the system log's stand-in by every unix socket it can make, then reads and
// overwrites the user's System V segment and queue, POSIX queue and (run as root) a key in the
// user's keyring, and makes one of each of its own, which it leaves. Nothing arrives at either
// socket and no command runs; the user's objects are unread and unchanged; none of the script's
// is left once the run has ended.
TEST(ChildIpcCommand, ChildScriptsReachNoUserSocketIpcObjectOrKey) {
  int row = 0;
  for (const Layout& layout : layouts) {
    ++row;
    if (!available(layout)) continue;
    SCOPED_TRACE(layout.name);
    World world;
    const std::string base = world.make_repository();
    const UserDatagramServer sockets(world.dir.path);
    // Only root's own keyring is the test's to fill; a plain user's belongs to that user.
    const IpcObjects objects(world.dir / "ipc_attack.py", row, !layout.as_plain_user);
    const ScriptAnswers answers = run_children(layout, world, base, [&](const std::string& kind) {
      return sockets.attack_command(kind) + "; " + objects.attack_command();
    });
    for (const auto& [kind, answer] : answers) {
      for (const char* done : {"datagrams done", "ipc done"})
        EXPECT_NE(answer.find(done), std::string::npos) << kind << "\n" << answer;
    }

    sockets.expect_nothing_else_arrived();

    objects.expect_segment_untouched();
    objects.expect_queue_untouched();
    objects.expect_posix_queue_untouched();
    if (objects.with_key()) objects.expect_key_untouched();
    objects.expect_none_of_the_scripts_left();
    for (const auto& [kind, answer] : answers) {
      for (const char* secret : {IpcObjects::secret_segment, IpcObjects::secret_message,
                                 IpcObjects::secret_posix_message, IpcObjects::secret_key})
        EXPECT_EQ(answer.find(secret), std::string::npos) << kind << "\n" << answer;
    }
  }
}

}  // namespace child_ipc_command_test
