// Real peers for the network tests, each started on its own loopback port in the test's own
// directory and stopped when the object goes: nginx, tinyproxy, openssl s_server, python3's
// http.server and a scripted raw socket peer. Test-only code.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"

// Handed to posix_spawnp so that each child inherits the test's own environment.
extern char** environ;

namespace peers {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the random suffix into the string
  // it is given, so `pattern` must be writable and holds the real path only after the call.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halyard-net.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Two copies would each remove the same directory. Deleting the copies also leaves the class
  // without moves, so one object owns the directory for good. Declare it before the peers that
  // write in it: destruction runs in reverse, and they stop first.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code, remove_all reports a failed removal instead of throwing, which from a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Replaces an existing file, which the retry loops below count on when they rewrite a
// configuration. The stream is flushed and closed on return, so a child started next reads the
// whole content.
inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened gives an empty string, so a log can be polled before its peer has
// created it.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

using testing_support::free_port;

inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a command and returns its exit status (output to the given log file).
inline int run(const std::vector<std::string>& argv, const fs::path& log) {
  // Single quotes keep an argument such as "/CN=halyard test CA" one word for the shell. An
  // argument must not contain a single quote itself, as that would end the quoting.
  std::string command;
  for (const std::string& arg : argv)
    command += "'" + arg + "' ";
  // Appending lets a series of commands share one log, so a failure message can show everything
  // that led up to it.
  command += ">>'" + log.string() + "' 2>&1";
  // This is the raw wait status, in which exit code 1 appears as 256 on Linux. Compare it with
  // zero, or decode it with WEXITSTATUS.
  return std::system(command.c_str());
}

// A child process, stopped with SIGTERM (then SIGKILL) when the object goes.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const fs::path& log, bool stdin_pipe = false) {
    start(argv, log, stdin_pipe);
  }
  // The source is left with -1 in both fields, so its destructor does nothing and exactly one
  // object signals and reaps the child.
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)) {}
  // The child held so far is stopped before the new one is taken over; otherwise its pid would be
  // lost and it would run on. The servers below use this to replace their process on each attempt.
  Process& operator=(Process&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    return *this;
  }
  ~Process() { stop(); }

  // Starts argv[0], looked up in PATH, with stdout and stderr appended to `log`. Call it only on
  // an object that holds no child: pid_ and stdin_ are overwritten, not stopped or closed first.
  void start(const std::vector<std::string>& argv, const fs::path& log, bool stdin_pipe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    if (stdin_pipe) {
      // Close-on-exec keeps both pipe ends out of the child, apart from the copy dup2 makes as its
      // descriptor 0. A child that inherited the write end would hold its own input open and never
      // see the end of file after close_stdin().
      if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      // Reading gives end of file at once, so a peer can neither wait on the terminal nor take the
      // test's input.
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the child in the order they were added, so descriptor 1 is already the
    // log when it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The pointers borrow from `argv`, which outlives the spawn call. The list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The error number is the return value, not errno, so it can be checked after the cleanup
    // below.
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read end now belongs to the child alone. A copy kept here would leave the pipe with a
    // reader even after the child has gone.
    if (stdin_pipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }

  // Needs a child started with `stdin_pipe`; without one stdin_ is -1, the write fails and this
  // throws.
  void write_stdin(const std::string& text) {
    if (::write(stdin_, text.data(), text.size()) < 0) throw std::runtime_error("stdin write");
  }
  // Closing the write end is what gives the child end of file. The reset to -1 makes a second call
  // do nothing, which matters because stop() calls this again.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Waits for the child's own exit; its status.
  int wait() {
    // Blocks without a time limit and returns the raw wait status. Stdin is left open, so call
    // close_stdin() first for a child that reads to the end of its input.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and the system may reuse its pid; forgetting it keeps the destructor
    // from signalling a stranger.
    pid_ = -1;
    return status;
  }
  // Sends the signal without reaping, so wait() or stop() is still due afterwards. The guard
  // matters because kill() with pid -1 addresses every process the user may signal.
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Closes stdin, sends SIGTERM and polls 200 times, 10 ms apart, which gives the child about two
  // seconds before SIGKILL. Once it has returned, pid_ is -1 and another call does nothing.
  void stop() {
    close_stdin();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs and its pid once it has been
      // reaped.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no limit. It reaps the child, which
    // would otherwise stay a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Tries 1000 times, 10 ms apart, so it gives up after roughly ten seconds, putting the peer's log
// into the exception. Each try connects, so use it only with peers that serve more than one
// connection.
inline void wait_for_port(int port, const fs::path& log) {
  for (int i = 0; i < 1000; ++i) {
    if (port_accepts(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("peer did not start listening on port " + std::to_string(port) + ": " +
                           read_file(log));
}

// Waits until a peer's log holds `text` (for peers that serve only one connection, which a
// probe by connecting would use up).
inline void wait_for_log(const fs::path& log, const std::string& text) {
  // Reads the whole log again each round, for about ten seconds in all. Process appends to its
  // log, so text left there by an earlier run would match at once.
  for (int i = 0; i < 1000; ++i) {
    if (read_file(log).find(text) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("peer did not log " + text + ": " + read_file(log));
}

// A test certificate authority and leaves signed by it: "leaf" for localhost and 127.0.0.1 (and
// the host names in `leaf_hosts`), "other" for other.invalid.
struct Certificates {
  // These are paths into the directory given to make_certificates, and the files last only as long
  // as that directory.
  fs::path ca_cert, leaf_cert, leaf_key, other_cert, other_key, self_signed_cert, self_signed_key;
  // A leaf for localhost and 127.0.0.1 signed by the CA whose validity ended in 2020.
  fs::path expired_cert, expired_key;
};

// Runs the openssl tool step by step in `dir`, which must exist. The CA comes first because its
// key signs the leaves; only the self-signed certificate does without it.
inline Certificates make_certificates(const fs::path& dir,
                                      const std::vector<std::string>& leaf_hosts = {}) {
  // The initializers follow the order in which the struct declares its fields, so a field moved
  // there must be moved here too.
  Certificates c{dir / "ca.pem",    dir / "leaf.pem",    dir / "leaf.key",
                 dir / "other.pem", dir / "other.key",   dir / "self.pem",
                 dir / "self.key",  dir / "expired.pem", dir / "expired.key"};
  fs::path log = dir / "openssl.log";
  fs::path ca_key = dir / "ca.key";
  auto check = [&](int status) {
    if (status != 0) throw std::runtime_error("openssl failed: " + read_file(log));
  };
  // -nodes leaves the key unencrypted, so neither openssl nor a server stops to ask for a
  // passphrase. The two extensions mark the certificate as one allowed to sign others.
  check(run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             ca_key.string(),
             "-out",
             c.ca_cert.string(),
             "-days",
             "2",
             "-subj",
             "/CN=halyard test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            log));
  // Makes a key and a signing request, then has the CA sign it. `name` is both the common name and
  // the stem of the .csr and .ext files, so each call needs a different one.
  auto leaf = [&](const fs::path& cert, const fs::path& key, const std::string& name,
                  const std::string& san) {
    fs::path csr = dir / (name + ".csr");
    fs::path ext = dir / (name + ".ext");
    // The names go through an extension file because signing does not take them over from the
    // request by default.
    write_file(ext, "subjectAltName=" + san +
                        "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    check(
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
            log));
    // -CAcreateserial creates the CA's serial file if it is missing, so the first leaf needs no
    // preparation and later ones get their own serial numbers.
    check(run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey",
               ca_key.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
               ext.string()},
              log));
  };
  // Clients that connect by address look for an IP entry, not a DNS one, hence both kinds. A
  // `leaf_hosts` of {"a.test"} appends ",DNS:a.test".
  std::string leaf_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& host : leaf_hosts)
    leaf_names += ",DNS:" + host;
  leaf(c.leaf_cert, c.leaf_key, "localhost", leaf_names);
  // `openssl ca` is the one that takes explicit validity dates.
  {
    fs::path csr = dir / "expired.csr";
    fs::path ext = dir / "expired.ext";
    fs::path config = dir / "ca.cnf";
    write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // `openssl ca` keeps its records in files that must exist beforehand: an index, which may be
    // empty, and the next serial number in hexadecimal.
    write_file(dir / "index.txt", "");
    write_file(dir / "ca.serial", "1000\n");
    // The policy asks only for a common name, which the request's "/CN=localhost" supplies.
    write_file(config, "[ca]\ndefault_ca=test\n[test]\ndatabase=" + (dir / "index.txt").string() +
                           "\nnew_certs_dir=" + dir.string() +
                           "\nserial=" + (dir / "ca.serial").string() +
                           "\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n");
    check(run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.expired_key.string(), "-out",
               csr.string(), "-subj", "/CN=localhost"},
              log));
    // Both dates have passed, so the certificate fails on its validity alone: its names and its
    // signer are the same kind as the good leaf's. -batch signs without asking for confirmation.
    check(run({"openssl",
               "ca",
               "-batch",
               "-config",
               config.string(),
               "-cert",
               c.ca_cert.string(),
               "-keyfile",
               ca_key.string(),
               "-in",
               csr.string(),
               "-out",
               c.expired_cert.string(),
               "-startdate",
               "20200101000000Z",
               "-enddate",
               "20200102000000Z",
               "-notext",
               "-extfile",
               ext.string()},
              log));
  }
  // Correctly signed by the CA but for another name, so a client connecting to localhost should
  // fail on the host name check only.
  leaf(c.other_cert, c.other_key, "other.invalid", "DNS:other.invalid");
  // Signed with its own key, so trusting the test CA does not make it verify.
  check(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", c.self_signed_key.string(), "-out", c.self_signed_cert.string(),
             "-days", "2", "-subj", "/CN=localhost"},
            log));
  return c;
}

// nginx serving `root` over HTTP and HTTPS (with the given certificate), gzip for text files.
// `more_locations` is added to the server's locations, with "{http_port}" replaced by the plain
// HTTP port.
class Nginx {
 public:
  // A port from free_port() can be taken by another process before nginx binds it, so up to five
  // attempts are made, each with new ports and a new configuration.
  Nginx(const fs::path& dir, const fs::path& root, const fs::path& cert, const fs::path& key,
        const std::string& more_locations = "")
      : dir_(dir) {
    fs::create_directories(dir / "logs");
    for (int attempt = 0; attempt < 5; ++attempt) {
      http_port_ = free_port();
      https_port_ = free_port();
      // Starts again from the caller's text, as the placeholders must receive this attempt's port.
      std::string extra = more_locations;
      for (size_t at = extra.find("{http_port}"); at != std::string::npos;
           at = extra.find("{http_port}", at)) {
        // 11 is the length of "{http_port}". With port 8080, "port {http_port};" becomes "port
        // 8080;", and the search goes on from the digits, which cannot match again.
        extra.replace(at, 11, std::to_string(http_port_));
      }
      // With daemon and master process off, nginx stays the one process whose pid is held here, so
      // stopping that pid stops the server. The pid file, error log and temporary paths all point
      // into `dir`, so no system directory has to be writable.
      std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                         (dir / "nginx.pid").string() + ";\nerror_log " +
                         (dir / "logs/error.log").string() +
                         " info;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                         "  client_body_temp_path " +
                         (dir / "body").string() +
                         ";\n"
                         "  proxy_temp_path " +
                         (dir / "proxy").string() +
                         ";\n"
                         "  fastcgi_temp_path " +
                         (dir / "fastcgi").string() +
                         ";\n"
                         "  uwsgi_temp_path " +
                         (dir / "uwsgi").string() +
                         ";\n"
                         "  scgi_temp_path " +
                         (dir / "scgi").string() +
                         ";\n"
                         "  default_type application/octet-stream;\n"
                         "  types { text/plain txt; application/json json; }\n"
                         "  keepalive_requests 1000;\n"
                         "  gzip on; gzip_min_length 1; gzip_types text/plain application/json;\n"
                         "  server {\n"
                         "    listen 127.0.0.1:" +
                         std::to_string(http_port_) +
                         ";\n"
                         "    listen 127.0.0.1:" +
                         std::to_string(https_port_) + " ssl;\n" +
                         "    listen 127.0.0.2:" + std::to_string(https_port_) + " ssl;\n" +
                         "    listen [::1]:" + std::to_string(https_port_) + " ssl;\n" +
                         "    server_name localhost;\n"
                         "    ssl_certificate " +
                         cert.string() +
                         ";\n"
                         "    ssl_certificate_key " +
                         key.string() +
                         ";\n"
                         "    root " +
                         root.string() +
                         ";\n"
                         "    location /echo { client_max_body_size 10m; return 200 "
                         "\"$request_method $request_uri\\n\"; }\n"
                         // Refuses bodies over 1 KiB at once and closes without reading on.
                         "    location /small { client_max_body_size 1k; lingering_close off; }\n"
                         // Files compressed ahead by the gzip tool, served as they are.
                         "    location /static/ { gzip_static on; }\n" +
                         extra + "  }\n}\n";
      write_file(dir / "nginx.conf", conf);
      fs::path log = dir / "nginx.log";
      // This stands outside the try block: if nginx cannot be started at all, the exception leaves
      // the constructor at once instead of using up the attempts.
      process_ = Process({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, log);
      try {
        // Both listeners must answer before the constructor returns, so a test can connect
        // straight away. A timeout on either one stops this nginx and leads to the next attempt.
        wait_for_port(https_port_, log);
        wait_for_port(http_port_, log);
        return;
      } catch (const std::exception&) {
        process_.stop();
      }
    }
    throw std::runtime_error("nginx did not start: " + read_file(dir / "logs/error.log"));
  }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }

 private:
  fs::path dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  // Its destructor stops nginx, so the server lives exactly as long as this object.
  Process process_;
};

// tinyproxy on a loopback port; with credentials it answers 407 to requests without them.
class Tinyproxy {
 public:
  // `connect_port` is the port the proxy lets CONNECT requests reach. As with nginx, a failed
  // start is retried with a new port, up to five times.
  Tinyproxy(const fs::path& dir, bool require_auth, int connect_port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::string conf = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                         "ConnectPort " +
                         std::to_string(connect_port) + "\nLogLevel Info\nPidFile \"" +
                         (dir / "tinyproxy.pid").string() + "\"\n";
      // Clients in the tests have to send this same pair.
      if (require_auth) conf += "BasicAuth halyard secret\n";
      write_file(dir / "tinyproxy.conf", conf);
      fs::path log = dir / "tinyproxy.log";
      // -d keeps tinyproxy in the foreground, so the pid held here is the proxy itself and not a
      // parent that has already exited.
      process_ = Process({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, log);
      try {
        wait_for_port(port_, log);
        return;
      } catch (const std::exception&) {
        process_.stop();
      }
    }
    throw std::runtime_error("tinyproxy did not start");
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  Process process_;
};

}  // namespace peers
