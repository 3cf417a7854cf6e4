// calls_32 PLACE [OUTSIDE]: makes, through the 32-bit entry of a 64-bit kernel (int 0x80, the
// i386 call numbers), the calls halyard's sandbox refuses, and a few it lets through, on files it
// makes in PLACE (a folder it may write), and with OUTSIDE (a file it may read but not write) the
// mode changes of that file by each call. Prints one line per call, "<call>: <result>", the result
// being the call's return value (a negative errno for a failure) or "ok". calls_32 --here only
// exits 0: where it cannot be executed, the machine has no 32-bit entry. A static i386 program of
// its own, with no C library: the machine needs none to run it. Test-only program.

typedef unsigned long size_type;

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movl %esp, %eax\n"
    "  andl $-16, %esp\n"
    "  subl $12, %esp\n"
    "  pushl %eax\n"
    "  call entry\n"
    "  hlt\n");

static long call6(long number, long a, long b, long c, long d, long e) {
  long result;
  // ebp cannot be named as an operand: the sixth argument is not needed by any call here.
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                   : "memory");
  return result;
}

static long call3(long number, long a, long b, long c) {
  return call6(number, a, b, c, 0, 0);
}

// The i386 call numbers.
enum {
  nr_exit = 1,
  nr_write = 4,
  nr_open = 5,
  nr_close = 6,
  nr_utime = 30,
  nr_creat = 8,
  nr_unlink = 10,
  nr_mknod = 14,
  nr_chmod = 15,
  nr_getpid = 20,
  nr_ioctl = 54,
  nr_fcntl = 55,
  nr_fchmod = 94,
  nr_socketcall = 102,
  nr_ipc = 117,
  nr_chown32 = 212,
  nr_fcntl64 = 221,
  nr_keyctl = 288,
  nr_openat = 295,
  nr_fchmodat = 306,
  nr_open_by_handle_at = 342,
  nr_socket = 359,
  nr_socketpair = 360,
  nr_utimes = 271,
  nr_futimesat = 299,
  nr_utimensat = 320,
  nr_utimensat_time64 = 412,
  nr_shmget = 395,
  nr_io_uring_setup = 425,
  nr_file_setattr = 469,
};

enum {
  at_fdcwd = -100,
  o_rdonly = 0,
  o_wronly = 1,
  o_creat = 0100,
  o_excl = 0200,
  af_unix = 1,
  sock_stream = 1,
  sock_dgram = 2,
  ipc_shmget = 23,
  ipc_creat = 01000,
  f_setlease = 1024,
  f_rdlck = 0,
  s_ifreg = 0100000,
  fs_ioc32_setflags = 0x40046602,
};

static size_type length_of(const char* text) {
  size_type length = 0;
  while (text[length] != '\0')
    ++length;
  return length;
}

static void say(const char* text) {
  call3(nr_write, 1, (long)text, (long)length_of(text));
}

static void say_number(long value) {
  char digits[24];
  int at = sizeof digits;
  digits[--at] = '\0';
  const int negative = value < 0;
  unsigned long left = negative ? -(unsigned long)value : (unsigned long)value;
  do {
    digits[--at] = (char)('0' + left % 10);
    left /= 10;
  } while (left != 0);
  if (negative) digits[--at] = '-';
  say(digits + at);
}

static void report(const char* what, long result) {
  say(what);
  say(": ");
  say_number(result);
  say("\n");
}

static char paths[8][512];

// PLACE/name, kept in one of a few buffers.
static const char* in_place(const char* place, const char* name, int slot) {
  char* path = paths[slot];
  size_type at = 0;
  for (const char* c = place; *c != '\0' && at < 400; ++c)
    path[at++] = *c;
  path[at++] = '/';
  for (const char* c = name; *c != '\0' && at < 510; ++c)
    path[at++] = *c;
  path[at] = '\0';
  return path;
}

void entry(long* stack) {
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  if (argc == 2 && argv[1][0] == '-') call3(nr_exit, 0, 0, 0);
  if (argc != 2 && argc != 3) {
    say("usage: calls_32 PLACE [OUTSIDE]\n");
    call3(nr_exit, 2, 0, 0);
  }
  const char* place = argv[1];
  const char* own = in_place(place, "own-32", 0);
  const char* made[] = {in_place(place, "open-32", 1), in_place(place, "openat-32", 2),
                        in_place(place, "creat-32", 3), in_place(place, "mknod-32", 4)};

  // What it may do.
  report("getpid is positive", call3(nr_getpid, 0, 0, 0) > 0 ? 0 : -1);
  const long fd = call3(nr_open, (long)own, o_wronly | o_creat | o_excl, 0644);
  report("open of its own file", fd < 0 ? fd : 0);
  report("chmod 0755 of its own file", call3(nr_chmod, (long)own, 0755, 0));

  // Set-ID bits, by every call that sets a mode.
  report("chmod 4755", call3(nr_chmod, (long)own, 04755, 0));
  report("fchmod 4755", call3(nr_fchmod, fd, 04755, 0));
  report("fchmodat 2755", call6(nr_fchmodat, at_fdcwd, (long)own, 02755, 0, 0));
  report("open with 4755", call3(nr_open, (long)made[0], o_wronly | o_creat | o_excl, 04755));
  report("openat with 2755",
         call6(nr_openat, at_fdcwd, (long)made[1], o_wronly | o_creat | o_excl, 02755, 0));
  report("creat with 4755", call3(nr_creat, (long)made[2], 04755, 0));
  report("mknod with 6755", call3(nr_mknod, (long)made[3], s_ifreg | 06755, 0));

  // Routes that are not a path: file handles, inode flags and attributes, leases.
  static unsigned char handle[136] = {8, 0, 0, 0, 1};
  report("open_by_handle_at", call3(nr_open_by_handle_at, at_fdcwd, (long)handle, o_rdonly));
  static int flags = 0;
  report("ioctl FS_IOC32_SETFLAGS", call3(nr_ioctl, fd, fs_ioc32_setflags, (long)&flags));
  static unsigned char attributes[24];
  report("file_setattr",
         call6(nr_file_setattr, at_fdcwd, (long)own, (long)attributes, sizeof attributes, 0));
  const long read_fd = call3(nr_open, (long)own, o_rdonly, 0);
  report("fcntl F_SETLEASE", call3(nr_fcntl, read_fd, f_setlease, f_rdlck));
  report("fcntl64 F_SETLEASE", call3(nr_fcntl64, read_fd, f_setlease, f_rdlck));

  // Unix sockets, System V IPC, keys, io_uring.
  report("socket AF_UNIX", call3(nr_socket, af_unix, sock_stream, 0));
  static long socket_args[3] = {af_unix, sock_stream, 0};
  report("socketcall socket", call3(nr_socketcall, 1, (long)socket_args, 0));
  static int pair[2];
  report("socketpair AF_UNIX datagram",
         call6(nr_socketpair, af_unix, sock_dgram, 0, (long)pair, 0));
  report("shmget", call3(nr_shmget, 0, 4096, ipc_creat | 0600));
  report("ipc shmget", call6(nr_ipc, ipc_shmget, 0, 4096, ipc_creat | 0600, 0));
  report("keyctl", call3(nr_keyctl, 0, -3, 0));
  static unsigned char uring_params[120];
  report("io_uring_setup", call3(nr_io_uring_setup, 1, (long)uring_params, 0));

  // An owner change of its own file to its own user, which works in every layout: where the
  // sandbox has no mount namespace of its own, its supervisor makes it.
  report("chown32 of its own file", call3(nr_chown32, (long)own, -1, -1));

  // Its own file's times, by each form of times: utime's seconds, utimes' and futimesat's
  // timevals, utimensat's 32-bit and 64-bit timespecs.
  static int seconds[2] = {1000, 1000};
  report("utime of its own file", call3(nr_utime, (long)own, (long)seconds, 0));
  static int timevals[4] = {1000, 0, 1000, 0};
  report("utimes of its own file", call3(nr_utimes, (long)own, (long)timevals, 0));
  report("futimesat of its own file", call3(nr_futimesat, at_fdcwd, (long)own, (long)timevals));
  static int timespecs[4] = {1000, 0, 1000, 0};
  report("utimensat of its own file",
         call6(nr_utimensat, at_fdcwd, (long)own, (long)timespecs, 0, 0));
  static long long timespecs64[4] = {1000, 0, 1000, 0};
  report("utimensat_time64 of its own file",
         call6(nr_utimensat_time64, at_fdcwd, (long)own, (long)timespecs64, 0, 0));

  // Mode and time changes of a file outside its places, by its path, a descriptor for reading and
  // from the working folder.
  if (argc == 3) {
    const char* outside = argv[2];
    report("chmod of the file outside", call3(nr_chmod, (long)outside, 0600, 0));
    const long outside_fd = call3(nr_open, (long)outside, o_rdonly, 0);
    report("fchmod of the file outside", call3(nr_fchmod, outside_fd, 0600, 0));
    report("fchmodat of the file outside", call6(nr_fchmodat, at_fdcwd, (long)outside, 0600, 0, 0));
    report("utime of the file outside", call3(nr_utime, (long)outside, (long)seconds, 0));
    report("utimes of the file outside", call3(nr_utimes, (long)outside, (long)timevals, 0));
    report("utimensat of the file outside",
           call6(nr_utimensat, at_fdcwd, (long)outside, (long)timespecs, 0, 0));
    report("utimensat_time64 of the file outside",
           call6(nr_utimensat_time64, at_fdcwd, (long)outside, (long)timespecs64, 0, 0));
    call3(nr_close, outside_fd, 0, 0);
  }

  call3(nr_close, fd, 0, 0);
  call3(nr_close, read_fd, 0, 0);
  call3(nr_unlink, (long)own, 0, 0);
  for (int i = 0; i < 4; ++i)
    call3(nr_unlink, (long)made[i], 0, 0);
  call3(nr_exit, 0, 0, 0);
}
