/*
 * Reads and replaces whole files for the file tools, with the blocking calls run on a worker. read
 * has a Reading filled there; write and write_over set up a ContentReplacement, and raise_failure
 * turns its outcome into an exception or a plain return. The worker borrows these records, so they
 * have to live until the awaited call ends. Paths are encoded for the system, while error texts
 * use the path as the caller gave it. file_named stands apart: it works out which file an answer
 * should name.
 */
#include "agent_tool/internal/tool_file/tool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent_tool/agent_tool.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/regular_file.h"

namespace agent_tool::internal::tool_file {

namespace {

using async::os_error::OSError;
using platform::ReplaceOutcome;

constexpr std::string_view kNamed = "path";

// What the worker leaves for read, since an error number alone cannot tell which call failed or
// that the file was refused for its kind.
struct Reading {
  std::string path;  // as handed to the system
  std::string bytes;
  bool regular = true;
  const char* failed_call = nullptr;
};

int64_t read_regular(Reading& reading) {
  platform::RegularFile found;
  const int fd = platform::open_regular_file(reading.path.c_str(), O_RDONLY, 0, found);
  // A refusal is not a system error, so it answers 0 with regular set to false, and read raises it
  // afterwards.
  if (fd == platform::open_not_regular) {
    reading.regular = false;
    return 0;
  }
  if (fd < 0) {
    reading.failed_call = "@fs.open()";
    return -1;
  }
  // One byte more than the size lets the read that finds the end happen without growing: for 10
  // bytes the buffer is 11, so after 10 are read there is room for the read that answers 0.
  reading.bytes.assign(static_cast<size_t>(found.size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    // A full buffer must grow first, since a read of length 0 would answer 0 and pass for the end
    // of a file that grew meanwhile.
    if (filled == reading.bytes.size()) reading.bytes.resize(reading.bytes.size() * 2);
    const ssize_t got = ::read(fd, reading.bytes.data() + filled, reading.bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, which has to leave here as the failed read set it.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      reading.failed_call = "@fs.read()";
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  reading.bytes.resize(filled);
  return 0;
}

// Runs the replacement on a worker; the job borrows it, and run_blocking waits for the job's end
// even when the caller is cancelled.
async::Async<void> run_replacement(platform::ContentReplacement& job) {
  co_await async::run_blocking(
      [&job]() -> int64_t {
        platform::replace_file_content(job);
        return 0;
      },
      "@fs.write()");
}

std::string os_text(int32_t error_number, const char* call, std::string_view path) {
  return OSError(error_number, async::os_path::path_context(call, path)).to_string();
}

}  // namespace

void refuse_not_regular(std::string_view named, std::string_view path, async::SourceLoc site) {
  agent_tool::fail(std::string(named) + " is not a regular file: " + std::string(path), site);
}

void raise_failure(const platform::ContentReplacement& job, std::string_view path) {
  switch (job.outcome) {
    // Differs is no failure here; write_over reports it by returning the bytes found.
    case ReplaceOutcome::Replaced:
    case ReplaceOutcome::Differs:
      return;
    case ReplaceOutcome::NotRegular:
      // refuse_not_regular does not return, so control cannot fall into the next case.
      refuse_not_regular(kNamed, path);
    case ReplaceOutcome::Unopened:
      throw OSError(job.error_number, async::os_path::path_context(job.failed_call, path));
    case ReplaceOutcome::Untouched:
      throw WriteError(
          os_text(job.error_number, job.failed_call, path) + "; the file was left as it was",
          job.error_number, true);
    case ReplaceOutcome::Restored:
      throw WriteError(
          os_text(job.error_number, job.failed_call, path) + "; the file was put back as it was",
          job.error_number, true);
    case ReplaceOutcome::Damaged:
      throw WriteError(os_text(job.error_number, job.failed_call, path) +
                           "; putting its earlier content back failed too (" +
                           os_text(job.restore_error_number, job.restore_failed_call, path) +
                           "), so the file may be cut short",
                       job.error_number, false);
    case ReplaceOutcome::HardLinked:
      agent_tool::fail(std::string(kNamed) +
                       " is a file with more than one hard link: " + std::string(path));
  }
}

async::Async<std::string> read(std::string path) {
  auto reading = std::make_unique<Reading>();
  reading->path = async::os_path::encode(path);
  Reading* borrowed = reading.get();
  std::string context = "@fs.open()";
  try {
    co_await async::run_blocking([borrowed]() -> int64_t { return read_regular(*borrowed); },
                                 std::move(context));
  } catch (const OSError& error) {
    // The error is raised anew to name the call that failed and the caller's path; "@fs.open()" is
    // used when the worker recorded no call.
    const char* call = reading->failed_call ? reading->failed_call : "@fs.open()";
    throw OSError(error.error_number, async::os_path::path_context(call, path));
  }
  if (!reading->regular) refuse_not_regular(kNamed, path);
  co_return std::move(reading->bytes);
}

async::Async<void> write(std::string path, std::string content, platform::Creation creation) {
  auto job = std::make_unique<platform::ContentReplacement>();
  job->path = async::os_path::encode(path);
  job->content = content;
  job->creation = creation;
  co_await run_replacement(*job);
  raise_failure(*job, path);
}

async::Async<std::optional<std::string>> write_over(std::string path, std::string content,
                                                    std::string expected) {
  auto job = std::make_unique<platform::ContentReplacement>();
  job->path = async::os_path::encode(path);
  job->content = content;
  job->creation = platform::Creation::Existing;
  job->follow_links = false;
  job->expected = expected;
  co_await run_replacement(*job);
  raise_failure(*job, path);
  if (job->outcome == ReplaceOutcome::Differs) co_return std::move(job->found);
  co_return std::nullopt;
}

namespace {

// The canonical path, or none when it cannot be resolved.
async::Async<std::optional<std::string>> real_path_of(std::string path) {
  try {
    co_return co_await async::fs::realpath(std::move(path));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

async::Async<std::string> file_named(std::string workspace, std::string path) {
  const std::optional<std::string> reached = co_await real_path_of(path);
  // A path that cannot be resolved and one that resolves to itself are both answered as given.
  if (!reached || *reached == path) co_return path;
  // Where the path leads when nothing below the workspace is a link.
  std::string expected = path;
  const std::string root = ::internal::workspace_path::strip_trailing_slash(workspace);
  // The slash test keeps "/w2/a" from passing as below "/w".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    const std::optional<std::string> real_root = co_await real_path_of(root);
    if (real_root) expected = *real_root + path.substr(root.size());
  }
  // With "/w" a link to "/real/w", a path "/w/a" that reaches "/real/w/a" is as expected and stays
  // "/w/a"; if it reaches "/real/w/b", a link below the workspace led there and the real path is
  // answered.
  co_return *reached == expected ? path : *reached;
}

}  // namespace agent_tool::internal::tool_file
