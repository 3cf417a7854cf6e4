/*
 * Reads directories in raw getdents64 batches and builds a walk and a removal of whole trees on
 * them. Both keep an explicit stack of open directories instead of recursing: the loop works on
 * the top level, pushes one for a subdirectory and pops it at its end, after which the parent goes
 * on from its saved offset. A level holds a descriptor and a 32 KiB batch until it is popped, so
 * 100 nested directories cost about 100 descriptors and 3200 KiB.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/confined_open.h"
#include "platform/stat.h"

namespace platform {
namespace {

// Mirrors the kernel's record, so the order and widths of the fields must stay. The name starts at
// byte 19, right after d_type, and the kernel pads the record to a multiple of 8: "sub" needs 19 +
// 4 = 23 bytes, so its d_reclen is 24.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// DT_UNKNOWN ends in the default: walk_tree then asks fstatat, while remove_tree_in tries an
// unlink first.
int64_t kind_of_dirent_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return kind_regular;
    case DT_DIR:
      return kind_directory;
    case DT_LNK:
      return kind_symlink;
    case DT_SOCK:
      return kind_socket;
    case DT_FIFO:
      return kind_pipe;
    case DT_BLK:
      return kind_block_device;
    case DT_CHR:
      return kind_char_device;
    default:
      return -1;
  }
}

bool is_dot_or_dot_dot(std::string_view name) {
  return name == "." || name == "..";
}

// One level of the walk: the open directory, its path (for messages) and its batch.
struct Level {
  int fd;
  std::string path;
  std::unique_ptr<char[]> batch;
  int filled = 0;
  int offset = 0;
};

// Reads the next batch of the level's directory once the last one is used up: 1 while an entry
// is at hand, 0 at the end, -1 with errno set on a failure.
int fill(Level& level) {
  if (level.offset < level.filled) return 1;
  const int n = read_dir_batch(level.fd, level.batch.get(), dir_batch_size, false);
  if (n <= 0) return n;
  level.filled = n;
  level.offset = 0;
  return 1;
}

// The flags matter even when the batch said directory, as the entry may have been swapped since; a
// link then fails the open instead of being entered.
int open_directory_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int read_dir_batch(int fd, void* buffer, int size, bool rewind) {
  if (rewind && ::lseek(fd, 0, SEEK_SET) < 0) return -1;
  return static_cast<int>(::syscall(SYS_getdents64, fd, buffer, static_cast<unsigned>(size)));
}

bool next_dir_entry(const void* buffer, int filled, int& offset, DirEntry& entry) {
  if (offset >= filled) return false;
  const auto* raw =
      reinterpret_cast<const LinuxDirent64*>(static_cast<const char*>(buffer) + offset);
  // The name is a view into the batch, good only until that buffer is refilled or freed.
  entry.name = std::string_view(raw->d_name);
  entry.kind = kind_of_dirent_type(raw->d_type);
  entry.file_id = raw->d_ino;
  offset += raw->d_reclen;
  return true;
}

int walk_tree(const char* path,
              const std::function<WalkStep(std::string_view relative, int64_t kind)>& visit,
              const std::function<void(std::string_view relative, int error)>& unreadable) {
  const int top = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return -1;
  const auto report = [&unreadable](std::string_view relative, int error) {
    if (unreadable) unreadable(relative, error);
  };
  std::vector<Level> stack;
  stack.push_back(Level{top, "", std::make_unique<char[]>(dir_batch_size)});
  bool stopped = false;
  while (!stack.empty() && !stopped) {
    Level& level = stack.back();
    if (const int filled = fill(level); filled <= 0) {
      if (filled < 0) report(level.path, errno);
      ::close(level.fd);
      stack.pop_back();
      continue;
    }
    DirEntry entry;
    if (!next_dir_entry(level.batch.get(), level.filled, level.offset, entry)) continue;
    if (is_dot_or_dot_dot(entry.name)) continue;
    const std::string name(entry.name);
    std::string child = level.path.empty() ? name : level.path + "/" + name;
    int64_t kind = entry.kind;
    // Asked relative to the open directory and without following a link; an entry that is gone by
    // now reaches the visitor as kind_unknown.
    if (kind < 0) {
      struct stat found {};
      kind = ::fstatat(level.fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0
                 ? kind_of_mode(found.st_mode)
                 : kind_unknown;
    }
    const WalkStep step = visit(child, kind);
    if (step == WalkStep::Stop) stopped = true;
    if (step != WalkStep::Continue || kind != kind_directory) continue;
    const int fd = open_directory_at(level.fd, name.c_str());
    if (fd < 0) {
      report(child, errno);
      continue;
    }
    // Pushing may move the levels, so `level` must not be used after this. The batches stay in
    // place on the heap, which keeps the parent's offset good.
    stack.push_back(Level{fd, std::move(child), std::make_unique<char[]>(dir_batch_size)});
  }
  // Levels are left here only after Stop, which returns 0 as a finished walk does.
  for (Level& level : stack)
    ::close(level.fd);
  return 0;
}

namespace {

// remove_tree for the entry `name` of the open directory `parent`, named `path` in failures.
int remove_tree_in(int parent, const char* name, const std::string& path,
                   std::string& failed_path) {
  int top = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    if (errno == ELOOP) errno = ENOTDIR;
    failed_path = path;
    return -1;
  }
  // Trailing slashes go so that joined paths hold just one: "/tmp/t///" becomes "/tmp/t", and an
  // entry "/tmp/t/a".
  std::string base = path;
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  std::vector<Level> stack;
  stack.push_back(Level{top, base, std::make_unique<char[]>(dir_batch_size)});
  int error = 0;
  while (!stack.empty() && error == 0) {
    Level& level = stack.back();
    const int filled = fill(level);
    if (filled < 0) {
      error = errno;
      failed_path = level.path;
      break;
    }
    if (filled == 0) {
      int fd = level.fd;
      // Taken out before the pop destroys the level, since its tail names the emptied directory
      // within the parent: with parent "t/a" (3 characters) and done "t/a/b", substr(4) gives "b".
      std::string done = std::move(level.path);
      stack.pop_back();
      ::close(fd);
      if (!stack.empty()) {
        std::string_view name = std::string_view(done).substr(stack.back().path.size() + 1);
        if (::unlinkat(stack.back().fd, std::string(name).c_str(), AT_REMOVEDIR) != 0) {
          error = errno;
          failed_path = done;
        }
      }
      continue;
    }
    DirEntry entry;
    if (!next_dir_entry(level.batch.get(), level.filled, level.offset, entry)) continue;
    if (is_dot_or_dot_dot(entry.name)) continue;
    std::string name(entry.name);
    std::string child = level.path + "/" + name;
    // An entry of unknown kind is unlinked too; for a directory Linux answers EISDIR, and it is
    // then opened and emptied below.
    if (entry.kind != kind_directory) {
      if (::unlinkat(level.fd, name.c_str(), 0) == 0) continue;
      if (errno != EISDIR) {
        error = errno;
        failed_path = child;
        break;
      }
    }
    int fd = open_directory_at(level.fd, name.c_str());
    if (fd < 0) {
      // Not a directory after all (replaced by a file or a link): remove the entry itself.
      if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(level.fd, name.c_str(), 0) == 0) {
        continue;
      }
      error = errno;
      failed_path = child;
      break;
    }
    stack.push_back(Level{fd, std::move(child), std::make_unique<char[]>(dir_batch_size)});
  }
  // After a failure the levels still open are closed here; the errno waits in `error`, as close
  // may overwrite it.
  for (Level& level : stack)
    ::close(level.fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  // The top has no level above it, so it goes through `parent`. An entry added to it meanwhile
  // makes this fail with ENOTEMPTY.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
    failed_path = path;
    return -1;
  }
  return 0;
}

}  // namespace

int remove_tree(const char* path, std::string& failed_path) {
  return remove_tree_in(AT_FDCWD, path, path, failed_path);
}

int remove_tree_beneath(int dir_fd, std::string_view relative, std::string& failed_path) {
  std::string name;
  const int parent = open_parent_beneath(dir_fd, relative, name);
  if (parent < 0) {
    failed_path = std::string(relative);
    return -1;
  }
  const int answer = remove_tree_in(parent, name.c_str(), std::string(relative), failed_path);
  // Closing the parent may change errno, which has to report the removal.
  const int saved = errno;
  ::close(parent);
  errno = saved;
  return answer;
}

}  // namespace platform
