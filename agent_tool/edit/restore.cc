#include "agent_tool/edit/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/internal/blocking.h"
#include "async/internal/coroutine.h"
#include "platform/write.h"
#include "x/utf.h"

namespace agent_tool::edit {

namespace el = async::internal::event_loop;

std::string checked_utf8(std::string bytes) {
  const x::utf::Result valid = x::utf::validate_utf8(bytes);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  return bytes;
}

namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file at the descriptor's current position (0) into `out`.
int64_t read_all(int fd, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) return static_cast<int64_t>(out.size());
    out.append(buffer, static_cast<size_t>(got));
  }
}

int64_t rewrite(int fd, const std::string& content) {
  if (::ftruncate(fd, 0) != 0) return -1;
  return platform::pwrite_all(fd, content, 0);
}

}  // namespace

async::Async<std::optional<std::string>> restore_content(std::string target,
                                                         std::string old_content,
                                                         std::string new_content,
                                                         std::optional<WriteScope> scope) {
  if (scope) {
    std::string checked = target;
    std::optional<std::string> refused = co_await scope->deny_reason(std::move(checked));
    if (refused) co_return "write blocked: " + *refused;
  }
  std::string named = target;
  const std::string resolved = co_await resolved_target(std::move(named));
  if (resolved != target)
    co_return "the file was replaced by a link after the edit was written, so it was left as it is";
  const std::string unreadable = "cannot read the file to verify it before restoring: ";
  Descriptor file;
  std::string bytes;
  std::string open_context = "@fs.open()";
  std::string read_context = "@fs.read()";
  try {
    file.fd = co_await el::run_blocking(
        [&]() -> int64_t {
          return ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_DSYNC);
        },
        std::move(open_context));
    co_await el::run_blocking([&]() -> int64_t { return read_all(file.fd, bytes); },
                              std::move(read_context));
  } catch (const std::exception& error) {
    co_return unreadable + one_line(error);
  }
  try {
    bytes = checked_utf8(std::move(bytes));
  } catch (const std::exception& error) {
    co_return unreadable + one_line(error);
  }
  if (bytes != new_content)
    co_return "the file changed after the edit was written (another writer?), so it was left as "
              "it is";
  std::optional<std::string> problem;
  co_await async::internal::coroutine::protect_from_cancel([&]() -> async::Async<void> {
    std::string write_context = "@fs.write()";
    try {
      co_await el::run_blocking([&]() -> int64_t { return rewrite(file.fd, old_content); },
                                std::move(write_context));
    } catch (const std::exception& error) {
      problem = one_line(error);
    }
  });
  co_return problem;
}

async::Async<ToolAction> revert_edit(std::string path, std::string target, std::string old_content,
                                     std::string new_content, Lines lines, std::string brief,
                                     x::json::Object extra, std::string reason, std::string detail,
                                     std::optional<WriteScope> scope) {
  const std::optional<std::string> refused = co_await restore_content(
      std::move(target), std::move(old_content), std::move(new_content), std::move(scope));
  std::string text = "reverted: " + reason;
  if (refused)
    text += ", but " + path + " could NOT be restored (" + *refused + "); inspect it manually.";
  else
    text += ", so " + path + " was restored to its pre-edit content.";
  text += detail;
  extra.set("restore_failed", refused.has_value());
  Json data = edit_data("reverted", path, lines, extra);
  co_return respond(std::move(text), {}, true, brief + " (reverted)", std::move(data));
}

}  // namespace agent_tool::edit
