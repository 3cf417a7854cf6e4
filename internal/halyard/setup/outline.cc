/*
 * Walks a directory tree depth first and turns it into indented text. dir_outline() starts
 * collect_dirs(), which for each directory gets a sorted child list from child_dirs(), appends one
 * line per child and descends into it at once. The listing itself blocks, so list_child_dirs()
 * runs as a worker job. All levels append to the same vector of lines, whose size is what enforces
 * the line limit.
 */
#include "internal/halyard/setup/outline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "async/blocking.h"
#include "platform/dir.h"
#include "platform/stat.h"
#include "x/utf.h"

namespace internal::halyard::setup {
namespace {

struct Child {
  std::u16string order;  // the sort key: the name's UTF-16 code units
  std::string name;      // as the system gave it, for the path
};

// The subdirectories of `path` that the outline may list, found by one worker job: the kind
// comes from the directory entry, and only an entry whose kind the file system did not record
// costs an lstat. Returns -1 with errno when the directory cannot be listed.
int64_t list_child_dirs(const std::string& path, std::vector<Child>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto buffer = std::make_unique<char[]>(platform::dir_batch_size);
  int64_t result = 0;
  bool rewind = true;
  for (;;) {
    // Only the first batch asks to start from the beginning; rewinding again would return the same
    // entries without end.
    const int filled = platform::read_dir_batch(fd, buffer.get(), platform::dir_batch_size, rewind);
    rewind = false;
    // Entries from earlier batches stay in `out`; child_dirs() clears them when the job raises.
    if (filled < 0) {
      result = -1;
      break;
    }
    if (filled == 0) break;
    int offset = 0;
    platform::DirEntry entry;
    while (platform::next_dir_entry(buffer.get(), filled, offset, entry)) {
      if (entry.name == "." || entry.name == ".." || skip_outline_dir(entry.name)) continue;
      bool directory = entry.kind == platform::kind_directory;
      if (entry.kind < 0 || entry.kind == platform::kind_unknown) {
        struct stat status;
        const std::string name(entry.name);
        // A symbolic link is judged as a link, not by its target, so the walk cannot leave the
        // tree or run in a circle through one. A failed call counts as no directory.
        directory = ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
      }
      if (!directory) continue;
      out.push_back(
          Child{x::utf::to_utf16(x::utf::utf8_lossy(entry.name)), std::string(entry.name)});
    }
  }
  // close may change errno, which the caller needs from the failed read.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

async::Async<std::vector<Child>> child_dirs(std::string path) {
  std::vector<Child> children;
  try {
    co_await async::run_blocking(
        [&children, &path]() -> int64_t { return list_child_dirs(path, children); },
        "@fs.readdir()");
  } catch (const std::exception&) {
    children.clear();
  }
  // Shorter names first, names of equal length by their UTF-16 code units.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    if (a.order.size() != b.order.size()) return a.order.size() < b.order.size();
    return a.order < b.order;
  });
  co_return children;
}

}  // namespace

bool skip_outline_dir(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "_build" || name == "target";
}

std::string sanitize_name(std::string_view name) {
  // Invalid bytes are replaced first, so the loop below steps over well-formed sequences only.
  const std::string valid = x::utf::utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  int32_t written = 0;
  while (p < end) {
    // Tested before the 65th code point is copied, so a name of exactly 64 gets no mark.
    if (written == 64) {
      out += "\u2026";
      break;
    }
    const int length = x::utf::sequence_length(p, end);
    if (*p < 0x20 || *p == 0x7F) {
      out += '?';
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    }
    p += length;
    ++written;
  }
  return out;
}

async::Async<void> collect_dirs(std::string dir, int32_t depth, int32_t depth_limit,
                                int32_t line_limit, std::vector<std::string>& lines) {
  if (depth >= depth_limit || static_cast<int64_t>(lines.size()) >= line_limit) co_return;
  std::vector<Child> children = co_await child_dirs(dir);
  for (Child& child : children) {
    // Checked again for each child, because the walk below the previous one may have used up the
    // remaining lines.
    if (static_cast<int64_t>(lines.size()) >= line_limit) co_return;
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += sanitize_name(child.name);
    line += '/';
    lines.push_back(std::move(line));
    // The path uses the raw name; the sanitized one may name no existing directory.
    co_await collect_dirs(dir + "/" + child.name, depth + 1, depth_limit, line_limit, lines);
  }
}

async::Async<std::optional<std::string>> dir_outline(std::string root, int32_t depth_limit,
                                                     int32_t line_limit) {
  std::vector<std::string> lines;
  co_await collect_dirs(std::move(root), 0, depth_limit, line_limit, lines);
  if (lines.empty()) co_return std::nullopt;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // The walk stops at the limit without learning whether more remained, so exactly 100 directories
  // under a limit of 100 also get the mark.
  if (static_cast<int64_t>(lines.size()) >= line_limit) text += "\n  \u2026";
  co_return text;
}

}  // namespace internal::halyard::setup
