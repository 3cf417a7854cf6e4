/*
 * Makes real system calls under five seccomp filters and checks what each call returns. A test
 * lists named calls with the errno expected of each, 0 meaning success, and hands the list with
 * one filter's install function to expect_cases, which has both judged in a child. The calls are
 * lambdas that run only there, after the install, so whatever they capture by reference or pointer
 * must live until expect_cases returns. Scratch files are made earlier, in the test itself, before
 * any filter applies. Many cases go through ::syscall, so that exactly the named system call is
 * reached and not another one the C library might choose.
 */
#include "platform/seccomp.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/cases_in_child.h"

namespace {

// A call that the filter refuses with `error`, or lets through (`error` 0: the call succeeds).
struct Case {
  const char* name;
  // Returns long so that the int of a library wrapper and the long of ::syscall both fit. A
  // failure must come back as -1 with errno set, since that is the form the check compares.
  std::function<long()> call;
  int error;
};

// Each call's outcome after `install`, judged in a child of the test (the filter cannot be
// lifted).
void expect_cases(int (*install)(), const std::vector<Case>& cases) {
  // Success is any result from 0 up, because descriptors and identifiers count as well as a plain
  // 0. A refusal needs both -1 and the exact errno: a call expected to give EACCES that fails with
  // EPERM does not hold.
  const auto held = [&](size_t i) {
    // A successful call need not touch errno, so a value left by an earlier case is cleared before
    // this one is judged.
    errno = 0;
    const long result = cases[i].call();
    return cases[i].error == 0 ? result >= 0 : result == -1 && errno == cases[i].error;
  };
  testing_support::expect_cases_in_child([&] { return install() == 0; }, cases.size(), held,
                                         [&](size_t i) { return cases[i].name; },
                                         "the filter was not installed");
}

// A folder of its own in /tmp holding the file "f" with `content`, removed with all in it.
struct ScratchFile {
  std::string dir;
  std::string path;
  explicit ScratchFile(const std::string& content = "") {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char made[] = "/tmp/seccomp-test-XXXXXX";
    // A throw here skips the destructor, which is harmless as no folder exists yet.
    if (::mkdtemp(made) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    dir = made;
    path = dir + "/f";
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before a test opens it.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~ScratchFile() {
    // With an error code to fill, remove_all reports a failed removal there instead of throwing a
    // filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Among the AF_UNIX cases only the stream pair passes. Its type argument also carries SOCK_CLOEXEC
// and SOCK_NONBLOCK, so a filter comparing the whole argument with SOCK_STREAM would wrongly
// refuse it; the flag bits have to be masked off first. The ENOSYS cases look to the caller like a
// kernel built without those calls.
TEST(Seccomp, UnixSocketsIpcKeysAndIoUringAreRefusedAndTheRestWorks) {
  // Filled by the stream pair; the other pair cases are expected to fail before anything is
  // stored.
  int pair[2];
  const std::vector<Case> cases = {
      {"unix stream socket", [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); },
       EACCES},
      {"unix datagram socket", [] { return ::socket(AF_UNIX, SOCK_DGRAM, 0); }, EACCES},
      {"unix stream pair",
       [&] { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair); },
       0},
      {"unix datagram pair", [&] { return ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair); }, EACCES},
      {"unix seqpacket pair",
       [&] { return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair); }, EACCES},
      {"inet socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, 0},
      {"io_uring", [] { return ::syscall(425 /* io_uring_setup */, 1, nullptr); }, ENOSYS},
      {"shared memory", [] { return ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600); }, ENOSYS},
      {"message queue", [] { return ::msgget(IPC_PRIVATE, IPC_CREAT | 0600); }, ENOSYS},
      {"POSIX queue", [] { return ::syscall(SYS_mq_open, "q", 0, 0, nullptr); }, ENOSYS},
      {"key", [] { return ::syscall(SYS_add_key, "user", "k", "v", 1, -4); }, ENOSYS},
      {"keyring", [] { return ::syscall(SYS_keyctl, 0 /* get keyring id */, -4, 0); }, ENOSYS},
  };
  expect_cases(platform::seccomp_refuse_shared_ipc, cases);
}

// Changing a file's length without opening it for writing is refused; through a descriptor opened
// for writing it works.
TEST(Seccomp, TruncationWithoutAWriteIsRefused) {
  const ScratchFile scratch("data");
  // The lambdas copy this pointer, not the text. It stays good because scratch outlives
  // expect_cases and its string is not changed.
  const char* path = scratch.path.c_str();
  // O_ACCMODE used as an access mode is 3, which is none of O_RDONLY (0), O_WRONLY (1) and O_RDWR
  // (2), so a filter that tests only for O_RDONLY would miss it. openat2 keeps its flags in a
  // struct behind a pointer, which a seccomp filter cannot read, so the call is expected to fail
  // as a whole.
  const std::vector<Case> cases = {
      {"truncate by path", [=] { return ::truncate(path, 1 << 20); }, EACCES},
      {"read-only open that truncates",
       [=] { return ::open(path, O_RDONLY | O_TRUNC | O_CLOEXEC); }, EACCES},
      {"openat without access mode that truncates",
       [=] { return ::openat(AT_FDCWD, path, O_ACCMODE | O_TRUNC | O_CLOEXEC); }, EACCES},
      {"openat2", [=] { return ::syscall(437, AT_FDCWD, path, nullptr, 0); }, ENOSYS},
      {"read-only open", [=] { return ::open(path, O_RDONLY | O_CLOEXEC); }, 0},
      {"write open that truncates",
       [=] {
         const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
         // The file goes from 4 bytes to 0 by O_TRUNC and then to 8 here, so both ways of changing
         // the length are tried through a descriptor that may write.
         return fd < 0 ? -1L : ::ftruncate(fd, 8);
       },
       0},
  };
  expect_cases(platform::seccomp_refuse_truncation, cases);
}

// Owner changes are refused by every call that makes them; every call on extended attributes is
// answered as by a file system without them; mode changes work.
TEST(Seccomp, OwnerChangesAndAttributesAreRefused) {
  const ScratchFile scratch;
  const char* path = scratch.path.c_str();
  // The file already belongs to these ids, so the ownership calls ask for no real change and would
  // normally succeed; EPERM then points to the filter.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Opens a new descriptor at each use, after the filter is in place. If the open failed, the call
  // would get -1 and an allowed case would end in EBADF, so it could not pass by accident.
  const auto opened = [=] { return ::open(path, O_RDONLY | O_CLOEXEC); };
  char value[64];
  // The four calls given as numbers, 463 to 466, need no names from the system headers. A kernel
  // that lacks them would answer ENOSYS, so EOPNOTSUPP shows that the filter answered. Mode 0400
  // keeps the owner's read bit, so opened() still works after that case.
  const std::vector<Case> cases = {
      {"chown", [=] { return ::syscall(SYS_chown, path, uid, gid); }, EPERM},
      {"lchown", [=] { return ::syscall(SYS_lchown, path, uid, gid); }, EPERM},
      {"fchown", [=] { return ::syscall(SYS_fchown, opened(), uid, gid); }, EPERM},
      {"fchownat", [=] { return ::syscall(SYS_fchownat, AT_FDCWD, path, uid, gid, 0); }, EPERM},
      {"setxattr", [=] { return ::syscall(SYS_setxattr, path, "user.k", "v", 1, 0); }, EOPNOTSUPP},
      {"lsetxattr", [=] { return ::syscall(SYS_lsetxattr, path, "user.k", "v", 1, 0); },
       EOPNOTSUPP},
      {"fsetxattr", [=] { return ::syscall(SYS_fsetxattr, opened(), "user.k", "v", 1, 0); },
       EOPNOTSUPP},
      {"setxattrat", [=] { return ::syscall(463, AT_FDCWD, path, 0, "user.k", nullptr, 0); },
       EOPNOTSUPP},
      {"removexattr", [=] { return ::syscall(SYS_removexattr, path, "user.k"); }, EOPNOTSUPP},
      {"lremovexattr", [=] { return ::syscall(SYS_lremovexattr, path, "user.k"); }, EOPNOTSUPP},
      {"fremovexattr", [=] { return ::syscall(SYS_fremovexattr, opened(), "user.k"); }, EOPNOTSUPP},
      {"removexattrat", [=] { return ::syscall(466, AT_FDCWD, path, 0, "user.k"); }, EOPNOTSUPP},
      {"getxattr", [=, &value] { return ::syscall(SYS_getxattr, path, "user.k", value, 64); },
       EOPNOTSUPP},
      {"fgetxattr", [=, &value] { return ::syscall(SYS_fgetxattr, opened(), "user.k", value, 64); },
       EOPNOTSUPP},
      {"listxattr", [=, &value] { return ::syscall(SYS_listxattr, path, value, 64); }, EOPNOTSUPP},
      {"llistxattr", [=, &value] { return ::syscall(SYS_llistxattr, path, value, 64); },
       EOPNOTSUPP},
      {"getxattrat", [=] { return ::syscall(464, AT_FDCWD, path, 0, "user.k", nullptr, 0); },
       EOPNOTSUPP},
      {"listxattrat", [=, &value] { return ::syscall(465, AT_FDCWD, path, 0, value, 64); },
       EOPNOTSUPP},
      {"chmod executable", [=] { return ::syscall(SYS_chmod, path, 0755); }, 0},
      {"fchmod read-only", [=] { return ::syscall(SYS_fchmod, opened(), 0400); }, 0},
      {"fchmodat back", [=] { return ::syscall(SYS_fchmodat, AT_FDCWD, path, 0600); }, 0},
  };
  expect_cases(platform::seccomp_refuse_owner_changes, cases);
}

// File handles, leases, inode flags and set-ID bits, by every call that reaches them, are refused;
// the calls beside them work.
TEST(Seccomp, RoutesAroundLandlockAreRefused) {
  const ScratchFile scratch;
  const std::string base = scratch.dir;
  const char* path = scratch.path.c_str();
  const auto opened = [=] { return ::open(path, O_RDONLY | O_CLOEXEC); };
  // A new name in the folder for each creation.
  const auto fresh = [base](const char* name) { return base + "/" + name; };
  // Only its address reaches a filter, which sees the ioctl's command and pointer but not the
  // value behind it.
  unsigned flags = 0;
  // Set-ID bits are 04000 and 02000, so 04755 and 02700 carry one and 0755 carries none. The mode
  // sits at a different argument in each call, and for mknod it shares its number with the file
  // type, so the bit must be tested and not the whole value. An open that creates nothing ignores
  // its mode, which is why 04755 passes there.
  const std::vector<Case> cases = {
      {"name_to_handle_at",
       [=] {
         // file_handle ends in an array of no fixed size, so the struct and 128 bytes for the
         // handle share one raw buffer, aligned for the cast below.
         alignas(file_handle) unsigned char buffer[sizeof(file_handle) + 128] = {};
         file_handle* handle = reinterpret_cast<file_handle*>(buffer);
         // Tells the kernel how much room follows the struct; left at 0, the call would fail with
         // EOVERFLOW.
         handle->handle_bytes = 128;
         int mount = 0;
         return ::syscall(SYS_name_to_handle_at, AT_FDCWD, path, handle, &mount, 0);
       },
       0},
      {"open_by_handle_at",
       [=] { return ::syscall(SYS_open_by_handle_at, AT_FDCWD, nullptr, O_RDONLY); }, EPERM},
      {"read lease", [=] { return ::syscall(SYS_fcntl, opened(), F_SETLEASE, F_RDLCK); }, EACCES},
      {"lease released", [=] { return ::syscall(SYS_fcntl, opened(), F_SETLEASE, F_UNLCK); },
       EACCES},
      {"a command newer than the filter", [=] { return ::syscall(SYS_fcntl, opened(), 1039, 0); },
       EINVAL},
      {"lease looked at", [=] { return ::syscall(SYS_fcntl, opened(), F_GETLEASE); }, 0},
      {"descriptor flags", [=] { return ::syscall(SYS_fcntl, opened(), F_SETFD, FD_CLOEXEC); }, 0},
      {"duplicate, close-on-exec",
       [=] { return ::syscall(SYS_fcntl, opened(), F_DUPFD_CLOEXEC, 0); }, 0},
      {"FS_IOC_SETFLAGS", [&] { return ::syscall(SYS_ioctl, opened(), FS_IOC_SETFLAGS, &flags); },
       EPERM},
      {"FS_IOC32_SETFLAGS",
       [&] { return ::syscall(SYS_ioctl, opened(), FS_IOC32_SETFLAGS, &flags); }, EPERM},
      {"FS_IOC_FSSETXATTR",
       [&] {
         fsxattr attributes{};
         return ::syscall(SYS_ioctl, opened(), FS_IOC_FSSETXATTR, &attributes);
       },
       EPERM},
      {"FS_IOC_SETVERSION",
       [&] { return ::syscall(SYS_ioctl, opened(), FS_IOC_SETVERSION, &flags); }, EPERM},
      {"removing a key of encrypted folders",
       [&] { return ::syscall(SYS_ioctl, opened(), FS_IOC_REMOVE_ENCRYPTION_KEY, &flags); }, EPERM},
      {"file_setattr", [=] { return ::syscall(469, AT_FDCWD, path, nullptr, 24, 0); }, EPERM},
      {"close-on-exec ioctl", [=] { return ::syscall(SYS_ioctl, opened(), FIOCLEX); }, 0},
      {"chmod setuid", [=] { return ::syscall(SYS_chmod, path, 04755); }, EPERM},
      {"fchmod setgid", [=] { return ::syscall(SYS_fchmod, opened(), 02755); }, EPERM},
      {"fchmodat setuid", [=] { return ::syscall(SYS_fchmodat, AT_FDCWD, path, 04700); }, EPERM},
      {"fchmodat2 setgid", [=] { return ::syscall(452, AT_FDCWD, path, 02700, 0); }, EPERM},
      {"chmod executable", [=] { return ::syscall(SYS_chmod, path, 0755); }, 0},
      {"open making setuid",
       [=] { return ::syscall(SYS_open, fresh("a").c_str(), O_WRONLY | O_CREAT, 04755); }, EPERM},
      {"openat making setgid",
       [=] {
         // The string made by fresh lives until the end of the full expression, so its pointer is
         // good for the whole call.
         return ::syscall(SYS_openat, AT_FDCWD, fresh("b").c_str(), O_WRONLY | O_CREAT, 02755);
       },
       EPERM},
      {"creat making setuid", [=] { return ::syscall(SYS_creat, fresh("c").c_str(), 04700); },
       EPERM},
      {"O_TMPFILE making setuid",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, base.c_str(), O_TMPFILE | O_WRONLY, 04755); },
       EPERM},
      {"mknod making setuid",
       [=] { return ::syscall(SYS_mknod, fresh("d").c_str(), S_IFREG | 04755, 0); }, EPERM},
      {"mknodat making setgid",
       [=] { return ::syscall(SYS_mknodat, AT_FDCWD, fresh("e").c_str(), S_IFREG | 02755, 0); },
       EPERM},
      {"openat2", [=] { return ::syscall(437, AT_FDCWD, path, nullptr, 0); }, ENOSYS},
      {"open making an executable",
       [=] {
         return ::syscall(SYS_openat, AT_FDCWD, fresh("f").c_str(), O_WRONLY | O_CREAT, 0755);
       },
       0},
      {"open not making, whatever its mode",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY, 04755); }, 0},
      {"mknod making a plain file",
       [=] { return ::syscall(SYS_mknod, fresh("g").c_str(), S_IFREG | 0644, 0); }, 0},
  };
  expect_cases(platform::seccomp_refuse_routes_around_landlock, cases);
}

// Where no mount namespace makes the user's files read-only, only listed ioctls pass: the reads and
// a descriptor's own flags work, a file system's own calls (deduplication onto a file opened for
// reading, btrfs's) and anything unlisted fail as an ioctl the file does not offer, and the
// attribute ioctls as refused.
TEST(Seccomp, OnlyListedIoctlsPass) {
  const ScratchFile scratch("content");
  const char* path = scratch.path.c_str();
  const char* dir = scratch.dir.c_str();
  const auto opened = [=] { return ::open(path, O_RDONLY | O_CLOEXEC); };
  // Gives the read end and leaves the write end open. A failed pipe gives -1, which makes the
  // ioctl fail with EBADF unless the filter answers first.
  const auto pipe_end = [] {
    int ends[2];
    return ::pipe(ends) == 0 ? ends[0] : -1;
  };
  unsigned flags = 0;
  // Output for FIONREAD and FIGETBSZ, input for FIONBIO and FIOASYNC. FIONBIO succeeds with zero
  // or non-zero, so a value left by another case does no harm.
  int count = 0;
  // ENOTTY is also the kernel's own answer for an ioctl that a file does not offer, which is what
  // TCGETS gets on a regular file even when it is let through.
  const std::vector<Case> cases = {
      {"FIONREAD", [&] { return ::syscall(SYS_ioctl, pipe_end(), FIONREAD, &count); }, 0},
      {"FIOCLEX", [=] { return ::syscall(SYS_ioctl, opened(), FIOCLEX); }, 0},
      {"FIONBIO", [&] { return ::syscall(SYS_ioctl, pipe_end(), FIONBIO, &count); }, 0},
      {"FIGETBSZ", [&] { return ::syscall(SYS_ioctl, opened(), FIGETBSZ, &count); }, 0},
      {"TCGETS, not a terminal",
       [=] {
         char settings[64];
         return ::syscall(SYS_ioctl, opened(), TCGETS, settings);
       },
       ENOTTY},
      {"FIOASYNC, unlisted", [&] { return ::syscall(SYS_ioctl, pipe_end(), FIOASYNC, &count); },
       ENOTTY},
      {"FIDEDUPERANGE onto a file opened for reading",
       [=] {
         // Zeroed, it names no destination, so no data would be shared even if the call went
         // through.
         file_dedupe_range range{};
         return ::syscall(SYS_ioctl, opened(), FIDEDUPERANGE, &range);
       },
       ENOTTY},
      {"a btrfs snapshot, unlisted",
       [=] {
         char arguments[4096] = {};
         return ::syscall(SYS_ioctl, ::open(dir, O_RDONLY), 0x50009401, arguments);
       },
       ENOTTY},
      {"FS_IOC_SETFLAGS", [&] { return ::syscall(SYS_ioctl, opened(), FS_IOC_SETFLAGS, &flags); },
       EPERM},
  };
  expect_cases(platform::seccomp_refuse_unlisted_ioctls, cases);
}

}  // namespace
