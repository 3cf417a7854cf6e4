#pragma once
// Landlock: the kernel's unprivileged access control by file hierarchy. A ruleset names the
// access rights it handles; each rule grants some of them beneath one file or directory; once a
// process restricts itself, a handled right is refused everywhere no rule grants it, for the
// process and every child it starts afterwards.
//
// A ruleset can also be scoped (ABI 6): a scoped process cannot signal, or connect to an abstract
// unix socket of, a process outside its own Landlock domain (the domain it made and the ones
// nested in it).
//
// The installed headers stop at an older ABI, so the system call numbers and the rights past
// them are defined here.
#include <cstdint>
#include <optional>

namespace platform {

// Filesystem access rights (the bit of each is its ABI's).
inline constexpr uint64_t landlock_write_file = 1ULL << 1;
inline constexpr uint64_t landlock_read_file = 1ULL << 2;
inline constexpr uint64_t landlock_read_dir = 1ULL << 3;
inline constexpr uint64_t landlock_remove_dir = 1ULL << 4;
inline constexpr uint64_t landlock_remove_file = 1ULL << 5;
inline constexpr uint64_t landlock_make_char = 1ULL << 6;
inline constexpr uint64_t landlock_make_dir = 1ULL << 7;
inline constexpr uint64_t landlock_make_reg = 1ULL << 8;
inline constexpr uint64_t landlock_make_sock = 1ULL << 9;
inline constexpr uint64_t landlock_make_fifo = 1ULL << 10;
inline constexpr uint64_t landlock_make_block = 1ULL << 11;
inline constexpr uint64_t landlock_make_sym = 1ULL << 12;
inline constexpr uint64_t landlock_refer = 1ULL << 13;      // ABI 2
inline constexpr uint64_t landlock_truncate = 1ULL << 14;   // ABI 3
inline constexpr uint64_t landlock_ioctl_dev = 1ULL << 15;  // ABI 5

// The first ABI that handles truncation.
inline constexpr int landlock_abi_with_truncate = 3;

// Every right that changes the file system: writing and truncating files, creating, removing,
// linking and renaming entries.
inline constexpr uint64_t landlock_write_rights =
    landlock_write_file | landlock_remove_dir | landlock_remove_file | landlock_make_char |
    landlock_make_dir | landlock_make_reg | landlock_make_sock | landlock_make_fifo |
    landlock_make_block | landlock_make_sym | landlock_refer | landlock_truncate;
// Opening a file for reading, a directory for listing. Executing stays unhandled: a program is
// read when it is executed, so reading rules cover it.
inline constexpr uint64_t landlock_read_rights = landlock_read_file | landlock_read_dir;
// What a confined program is refused wherever no rule grants it: the write rights, the read
// rights, and ioctls on devices it opens (a terminal or a disk), which no rule grants.
// Descriptors it was started with, its standard streams, keep every right and every ioctl.
inline constexpr uint64_t landlock_handled_rights =
    landlock_write_rights | landlock_read_rights | landlock_ioctl_dev;
// The rights a rule on a file that is not a directory may grant.
inline constexpr uint64_t landlock_file_write_rights = landlock_write_file | landlock_truncate;
// The rights a grant beneath a directory gives: every write right except making device nodes,
// which no confined program needs and which would reach disks and the kernel from any directory
// it may write.
inline constexpr uint64_t landlock_directory_write_rights =
    landlock_write_rights & ~(landlock_make_char | landlock_make_block);

// Scopes (ABI 6).
inline constexpr uint64_t landlock_scope_abstract_unix_socket = 1ULL << 0;
inline constexpr uint64_t landlock_scope_signal = 1ULL << 1;
inline constexpr int landlock_abi_with_scopes = 6;

// The part of `rights` that a kernel of Landlock ABI `abi` knows: ABI 1 lacks refer, ABI 1 and 2
// lack truncate, ABI 1 to 4 lack device ioctls. A ruleset must handle only rights its kernel
// knows.
uint64_t landlock_rights_known_to(int abi, uint64_t rights);

// The highest ABI the kernel supports, or 0 when Landlock is absent or disabled.
int landlock_abi_version();

// The ABI the sandbox uses: the kernel's, or less where `cap` (HALYARD_SANDBOX_LANDLOCK_ABI's
// value, for tests; null or empty for none) says so. Absent when `cap` is not a number of 0 or
// more.
std::optional<int> landlock_usable_abi(const char* cap);

// A new ruleset handling `handled_rights` and scoped by `scopes` (0 on kernels before ABI 6).
// Returns its descriptor (close-on-exec), or -1 with errno set.
int landlock_create_ruleset(uint64_t handled_rights, uint64_t scopes = 0);

// Grants beneath `path` (a final symbolic link is not followed): `directory_rights` when it is a
// directory, `file_rights` when it is any other file. Returns 1 when a rule was added, 0 when the
// path is a symbolic link (no rule: a link grants nothing to its target) or a file with more than
// one hard link (a rule on it would grant the same to its other names), or -1 with errno set.
// `name` is looked up from the open directory `dir_fd` (AT_FDCWD: from the working directory).
// A kind whose rights are 0 gets no rule either.
int landlock_allow_path(int ruleset_fd, int dir_fd, const char* name, uint64_t directory_rights,
                        uint64_t file_rights);

// Grants `rights` on the character device `path` (a final symbolic link is not followed) when it
// is the device `device_number` (st_rdev): a device node that is not what its name says gets
// nothing. Returns 1 when a rule was added, 0 when the path names anything else, or -1 with
// errno set.
int landlock_allow_device(int ruleset_fd, const char* path, uint64_t device_number,
                          uint64_t rights);

// Sets no-new-privileges and restricts the calling thread (and what it executes) to the
// ruleset. Returns 0, or -1 with errno set.
int landlock_restrict_self(int ruleset_fd);

// Whether a program this process starts could still restrict itself with Landlock: tried on a
// thread of its own, which takes its domain and its no-new-privileges along when it ends, so the
// rest of the process is untouched. 0 when it could, else the error it met (E2BIG: the process
// already lives in as many nested domains as the kernel allows); absent when no thread could be
// made to try.
std::optional<int> landlock_refusal_of_another_domain();

}  // namespace platform
