// System call numbers that this machine's headers may not have: calls newer than the headers,
// the same on every architecture the filters know, and the i386 numbers, under which a 64-bit x86
// process can still make calls (through int 0x80). The filters and the supervisor that judges what
// a filter hands it take them from here, so both know the same calls.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t fchmodat2_nr = 452;  // Linux 6.6

namespace i386_nr {

// The calls on files. chown, lchown and fchown first took 16-bit ids, then got forms with 32-bit
// ones; fchownat has 32-bit ids only.
inline constexpr uint32_t open = 5, creat = 8, mknod = 14, chmod = 15, lchown16 = 16, ioctl = 54,
                          fcntl = 55, truncate = 92, fchmod = 94, fchown16 = 95, chown16 = 182,
                          truncate64 = 193, lchown32 = 198, fchown32 = 207, chown32 = 212,
                          fcntl64 = 221, openat = 295, mknodat = 297, fchownat = 298,
                          fchmodat = 306, open_by_handle_at = 342;

// The calls that set a file's times, by the form of the times they read: utime's two 32-bit
// seconds, utimes' and futimesat's 32-bit timevals, utimensat's 32-bit timespecs and the 64-bit
// ones of utimensat_time64.
inline constexpr uint32_t utime = 30, utimes = 271, futimesat = 299, utimensat = 320,
                          utimensat_time64 = 412;

// System V IPC, with its older multiplexer and the 64-bit-time forms of the queues and
// semaphores, POSIX message queues and kernel keys.
inline constexpr uint32_t ipc = 117, mq_open = 277, mq_unlink = 278, mq_timedsend = 279,
                          mq_timedreceive = 280, mq_notify = 281, mq_getsetattr = 282,
                          add_key = 286, request_key = 287, keyctl = 288, semget = 393,
                          semctl = 394, shmget = 395, shmctl = 396, shmat = 397, shmdt = 398,
                          msgget = 399, msgsnd = 400, msgrcv = 401, msgctl = 402,
                          mq_timedsend_time64 = 418, mq_timedreceive_time64 = 419,
                          semtimedop_time64 = 420;

}  // namespace i386_nr

}  // namespace platform
