/*
 * Answers file status requests by turning a request mask into one statx call and packing the
 * results into the caller's area. The attribute table drives the size computation, the statx mask
 * and the packing loop, so these agree on slot positions. The header is written before the call
 * with nothing returned, and again after it with the attributes that were really filled in.
 * Descriptors that statx cannot answer go through fstat, which yields the kind alone.
 */
#include "platform/stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Never yields kind_console, since a mode cannot tell a terminal from another character device.
int64_t kind_of_mode(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return kind_regular;
    case S_IFDIR:
      return kind_directory;
    case S_IFLNK:
      return kind_symlink;
    case S_IFSOCK:
      return kind_socket;
    case S_IFIFO:
      return kind_pipe;
    case S_IFBLK:
      return kind_block_device;
    case S_IFCHR:
      return kind_char_device;
    default:
      return kind_unknown;
  }
}

namespace {

// Ties a request bit to its slot count and to the statx bit that asks for it; a statx_bit of 0
// marks a value statx fills in without being asked.
struct Attribute {
  uint32_t request_bit;
  int slots;
  unsigned statx_bit;
};

// In ascending request-bit order, which is also the slot order.
constexpr Attribute attributes[] = {
    {stat_kind, 1, STATX_TYPE},
    {stat_size, 1, STATX_SIZE},
    {stat_device, 1, 0},
    {stat_file_id, 1, STATX_INO},
    {stat_access_time, 2, STATX_ATIME},
    {stat_modification_time, 2, STATX_MTIME},
    {stat_change_time, 2, STATX_CTIME},
    {stat_creation_time, 2, STATX_BTIME},
};

void put_slot(void* result, int slot, int64_t value) {
  std::memcpy(static_cast<char*>(result) + 8 + 8 * slot, &value, 8);
}

void put_header(void* result, int32_t needed, int32_t returned) {
  std::memcpy(result, &needed, 4);
  std::memcpy(static_cast<char*>(result) + 4, &returned, 4);
}

// `part` matters for times only: 0 gives seconds, 1 nanoseconds. The default case serves
// stat_creation_time, the one table bit without a case of its own.
int64_t attribute_value(const struct statx& st, uint32_t bit, int part) {
  auto time_part = [part](const statx_timestamp& t) -> int64_t {
    return part == 0 ? t.tv_sec : t.tv_nsec;
  };
  switch (bit) {
    case stat_kind:
      return kind_of_mode(st.stx_mode);
    case stat_size:
      return static_cast<int64_t>(st.stx_size);
    case stat_device:
      return static_cast<int64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
    case stat_file_id:
      return static_cast<int64_t>(st.stx_ino);
    case stat_access_time:
      return time_part(st.stx_atime);
    case stat_modification_time:
      return time_part(st.stx_mtime);
    case stat_change_time:
      return time_part(st.stx_ctime);
    default:
      return time_part(st.stx_btime);
  }
}

// Kind has the lowest request bit, so its slot is always 0. When kind was not requested, the
// header already written by generic_stat stands, with no attribute returned.
int fallback_kind(int fd, uint32_t mask, void* result, int needed) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if ((mask & stat_kind) == 0) return 0;
  int64_t kind = kind_of_mode(st.st_mode);
  if (kind == kind_char_device && ::isatty(fd)) kind = kind_console;
  put_slot(result, 0, kind);
  put_header(result, needed, stat_kind);
  return 0;
}

}  // namespace

// Mask 13 (kind, device, file id) takes 3 slots, so 32 bytes; mask 255 takes 4 single and 4 double
// slots, so 8 + 8 * 12 = 104.
int stat_answer_size(uint32_t mask) {
  int slots = 0;
  for (const Attribute& a : attributes) {
    if (mask & a.request_bit) slots += a.slots;
  }
  return 8 + 8 * slots;
}

int generic_stat(const StatTarget& target, uint32_t mask, void* result, int size) {
  if (mask > 255 || size < 8) {
    errno = EINVAL;
    return -1;
  }
  const int needed = stat_answer_size(mask);
  // Stored before the size check, so a caller with too small an area can read the size to retry
  // with.
  put_header(result, needed, 0);
  if (needed > size) {
    errno = EINVAL;
    return -1;
  }
  unsigned want = 0;
  for (const Attribute& a : attributes) {
    if (mask & a.request_bit) want |= a.statx_bit;
  }
  struct statx st;
  int rc;
  if (target.is_path) {
    const int dir = target.fd < 0 ? AT_FDCWD : target.fd;
    rc = ::statx(dir, target.path, target.follow_links ? 0 : AT_SYMLINK_NOFOLLOW, want, &st);
  } else {
    rc = ::statx(target.fd, "", AT_EMPTY_PATH, want, &st);
  }
  if (rc != 0) {
    if (!target.is_path && (errno == EINVAL || errno == ENOSYS)) {
      return fallback_kind(target.fd, mask, result, needed);
    }
    return -1;
  }
  int32_t returned = 0;
  int slot = 0;
  for (const Attribute& a : attributes) {
    if ((mask & a.request_bit) == 0) continue;
    // A file system may leave out an attribute, such as the creation time; stx_mask tells which
    // ones were really filled in.
    if (a.statx_bit == 0 || (st.stx_mask & a.statx_bit) != 0) {
      for (int part = 0; part < a.slots; ++part) {
        put_slot(result, slot + part, attribute_value(st, a.request_bit, part));
      }
      returned |= static_cast<int32_t>(a.request_bit);
    }
    // Advances even when the attribute was not written, so later slots keep the positions the
    // request mask implies.
    slot += a.slots;
  }
  put_header(result, needed, returned);
  return 0;
}

int fstatx_sync(int fd, uint32_t mask, void* result, int size) {
  StatTarget target;
  target.fd = fd;
  return generic_stat(target, mask, result, size);
}

}  // namespace platform
