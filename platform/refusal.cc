/*
 * Explains a refused open after the fact from owners and mode bits, changing nothing.
 * refusal_cause looks at the file first, then walks up its folders by cutting the path at each
 * slash, and returns a phrase for the first obstacle it meets. modes_bind_this_process gates both
 * stages, since modes explain nothing for a process that overrides them.
 */
#include "platform/refusal.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string owned_by_another(const std::string& what, const struct stat& st) {
  return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

}  // namespace

bool modes_bind_this_process() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed query counts as not bound, so refusal_cause then blames no owner or mode.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_DAC_OVERRIDE)) == 0;
}

std::string refusal_cause(const std::string& path, int flags, int err) {
  if (err == EROFS) return "";
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const uid_t me = ::geteuid();
  const bool bound = modes_bind_this_process();
  struct stat st;
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && bound) {
    if (st.st_uid != me) return owned_by_another("it", st);
    const mode_t needed = writes ? S_IWUSR : S_IRUSR;
    if ((st.st_mode & needed) == 0) {
      return std::string("its modes (") + mode_text(st.st_mode) + ") do not let its owner " +
             (writes ? "write" : "read") + " it";
    }
  }
  // The folders above it, nearest first: the one it is made in must take a new name; every one
  // must let this user through.
  std::string dir = path;
  bool nearest = true;
  // /a/b/f is cut to /a/b, then to /a; the root is never looked at, nor is any folder for a name
  // without a slash.
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
       slash = dir.rfind('/')) {
    dir.resize(slash);
    if (::stat(dir.c_str(), &st) != 0 || !bound) break;
    if (st.st_uid != me &&
        ((nearest && !there && (flags & O_CREAT) != 0) || (st.st_mode & S_IXOTH) == 0))
      return owned_by_another("its folder " + dir, st);
    if (st.st_uid == me) {
      const bool made = nearest && !there && (flags & O_CREAT) != 0;
      const mode_t needed = made ? (S_IWUSR | S_IXUSR) : S_IXUSR;
      // Both bits must be set when a file is to be made: a folder of mode 0500 masked with 0300
      // leaves 0100, so it is reported.
      if ((st.st_mode & needed) != needed) {
        return "the modes of its folder " + dir + " (" + mode_text(st.st_mode) +
               ") do not let its owner " + (needed & S_IWUSR ? "make files in it" : "into it");
      }
    }
    nearest = false;
  }
  return "";
}

}  // namespace platform
