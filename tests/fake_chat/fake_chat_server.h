// Starts the scripted chat-completions fake (fake_chat.py) for a C++ test and stops it again.
// Test-only code: include it from a *_test.cc that has HALYARD_SOURCE_DIR defined.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "x/json.h"

extern char** environ;

namespace fake_chat {

class Server {
 public:
  // `script` is the JSON text of the script (see tests/fake_chat/README.md). The fake's files
  // live in a fresh directory under `dir`. Unless the script says otherwise, the fake waits for a
  // script call that moved to the background and reads its output before the next reply
  // ("await_jobs"), so that no test's conversation depends on how fast the machine runs a script.
  Server(const std::string& script, const std::filesystem::path& dir) {
    dir_ = dir / ("fake_chat." + std::to_string(::getpid()) + "." + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    x::json::Json document = x::json::parse(script);
    if (document.is_array()) document = x::json::Json::object({{"replies", std::move(document)}});
    if (document.is_object() && document.find("await_jobs") == nullptr)
      document["await_jobs"] = true;
    std::ofstream(dir_ / "script.json") << x::json::to_string(document);
    record_ = dir_ / "requests.jsonl";
    start();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (lifeline_ >= 0) ::close(lifeline_);  // the fake exits when its standard input ends
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Whether the request that took the reply held under `tag` has arrived.
  bool arrived(const std::string& tag) const {
    return std::filesystem::exists(dir_ / ("arrived." + tag));
  }
  // Lets the reply held under `tag` go out (also before its request arrives).
  void release(const std::string& tag) const { std::ofstream(dir_ / ("release." + tag)); }
  // For each body held open after "[DONE]" under `tag` that the client closed while it was
  // held, in the order of the closes: the milliseconds from "[DONE]" to the close.
  std::vector<int64_t> client_closes(const std::string& tag) const {
    std::ifstream in(dir_ / ("client_closed." + tag));
    std::vector<int64_t> closes;
    for (int64_t ms; in >> ms;)
      closes.push_back(ms);
    return closes;
  }

  // For each reply marked `tag` that was sent, in order: when its request arrived and when the
  // reply ended, in nanoseconds of the steady clock.
  std::vector<std::pair<int64_t, int64_t>> marks(const std::string& tag) const {
    std::ifstream in(dir_ / ("mark." + tag));
    std::vector<std::pair<int64_t, int64_t>> times;
    for (int64_t arrived, sent; in >> arrived >> sent;)
      times.emplace_back(arrived, sent);
    return times;
  }
  // One JSON text per request received so far: {"head": [lines...], "body": "..."}.
  // The requests recorded so far, one JSON line each. A last line without its newline is a
  // request the fake is still recording (a program may send one as it exits): it is left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;
      lines.push_back(line);
    }
    return lines;
  }

 private:
  // Servers may start on several threads of one test at once.
  static std::atomic<int>& counter() {
    static std::atomic<int> value = 0;
    return value;
  }

  void start() {
    int out[2], in[2];
    // Close-on-exec, so that a program another thread of the test starts meanwhile holds no end
    // of them; the fake's own ends reach it through dup2, which clears the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("fake_chat: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    std::string program = std::string(HALYARD_SOURCE_DIR) + "/tests/fake_chat/fake_chat.py";
    std::string script = (dir_ / "script.json").string(), record = record_.string();
    std::string control = dir_.string();
    std::vector<char*> argv{const_cast<char*>("python3"),    program.data(),
                            const_cast<char*>("--script"),   script.data(),
                            const_cast<char*>("--record"),   record.data(),
                            const_cast<char*>("--control"),  control.data(),
                            const_cast<char*>("--lifeline"), nullptr};
    // The system interpreter starts fastest; version-manager shims on PATH cost a second each.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    int rc = ::posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    lifeline_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("fake_chat: cannot start python3");
    }
    FILE* port_line = ::fdopen(out[0], "r");
    if (std::fscanf(port_line, "%d", &port_) != 1) {
      std::fclose(port_line);
      throw std::runtime_error("fake_chat: no port line");
    }
    std::fclose(port_line);
  }

  std::filesystem::path dir_, record_;
  pid_t pid_ = -1;
  int lifeline_ = -1;
  int port_ = 0;
};

}  // namespace fake_chat
