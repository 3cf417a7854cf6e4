// A child program for the process tests. Each argument is one command, run in order:
//   exit:N          exit with status N
//   kill:SIG        send itself signal SIG (a number)
//   ignore:SIG      ignore signal SIG from now on
//   sleep:MS        sleep MS milliseconds
//   out:TEXT        write TEXT to standard output
//   err:TEXT        write TEXT to standard error
//   bulk:N          write N bytes to standard output
//   lines:N:W       write N lines of W bytes each (W counts the newline)
//   echo            copy standard input to standard output until its end
//   argv            write the arguments, one per line
//   env             write the environment, one entry per line
//   cwd             write the working directory and a newline
//   fds             write the open descriptors (from /proc/self/fd), one per line
//   ready           write "ready\n" to standard output
//   spawn-bg:MS     start a grandchild that keeps standard output open for MS milliseconds
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0) _exit(100);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void put(int fd, const std::string& text) {
  write_all(fd, text.data(), text.size());
}

void list_fds() {
  DIR* dir = opendir("/proc/self/fd");
  int own = dirfd(dir);
  std::string out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    out += e->d_name;
    out += '\n';
  }
  closedir(dir);
  put(1, out);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    std::string arg = command.substr(command.find(':') + 1);
    if (command.rfind("exit:", 0) == 0) return atoi(arg.c_str());
    if (command.rfind("kill:", 0) == 0) kill(getpid(), atoi(arg.c_str()));
    if (command.rfind("ignore:", 0) == 0) signal(atoi(arg.c_str()), SIG_IGN);
    if (command.rfind("sleep:", 0) == 0) usleep(atoi(arg.c_str()) * 1000);
    if (command.rfind("out:", 0) == 0) put(1, arg);
    if (command.rfind("err:", 0) == 0) put(2, arg);
    if (command.rfind("bulk:", 0) == 0) {
      std::vector<char> block(1 << 16, 'b');
      long long left = atoll(arg.c_str());
      while (left > 0) {
        size_t n = left < static_cast<long long>(block.size()) ? left : block.size();
        write_all(1, block.data(), n);
        left -= static_cast<long long>(n);
      }
    }
    if (command.rfind("lines:", 0) == 0) {
      long count = atol(arg.c_str());
      long width = atol(arg.substr(arg.find(':') + 1).c_str());
      std::string line(width - 1, 'l');
      line += '\n';
      std::string block;
      for (long n = 0; n < count; ++n) {
        block += line;
        if (block.size() >= (1 << 16)) {
          put(1, block);
          block.clear();
        }
      }
      put(1, block);
    }
    if (command == "echo") {
      char buf[65536];
      for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;)
        write_all(1, buf, n);
    }
    if (command == "argv") {
      for (int k = 0; k < argc; ++k)
        put(1, std::string(argv[k]) + "\n");
    }
    if (command == "env") {
      for (char** e = environ; *e; ++e)
        put(1, std::string(*e) + "\n");
    }
    if (command == "cwd") {
      char buf[4096];
      put(1, std::string(getcwd(buf, sizeof buf)) + "\n");
    }
    if (command == "fds") list_fds();
    if (command == "ready") put(1, "ready\n");
    if (command.rfind("pidfile:", 0) == 0) {
      // Written whole under a temporary name, so a reader never sees a partial pid.
      std::string tmp = arg + ".tmp";
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      put(fd, std::to_string(getpid()));
      close(fd);
      rename(tmp.c_str(), arg.c_str());
    }
    if (command.rfind("spawn-bg:", 0) == 0) {
      if (fork() == 0) {
        usleep(atoi(arg.c_str()) * 1000);
        _exit(0);
      }
    }
  }
  return 0;
}
