#include "halyard_sandbox/try_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "halyard_sandbox/setup.h"
#include "platform/capabilities.h"
#include "platform/descriptors.h"
#include "platform/folder_modes.h"
#include "platform/seccomp.h"

namespace halyard_sandbox {

namespace {

[[noreturn]] void no_supervisor(const std::string& why) {
  fprintf(stderr, "halyard-sandbox: %s\n", why.c_str());
  _exit(exit_no_supervisor);
}

// The refusals of a filter with a supervisor that hold for good: the kernel lacks it (EINVAL) or
// the call (ENOSYS), a policy or a filter of the environment refuses it (EPERM, EACCES), or a
// filter with a supervisor is over this process already (EBUSY).
bool lasting_refusal(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == EACCES || error == EBUSY;
}

}  // namespace

void try_supervisor(const char* dir) {
  const std::string place = dir;
  const platform::WritablePath in_place = [&place](std::string_view path) {
    return path == place ||
           (path.starts_with(place) && path.size() > place.size() && path[place.size()] == '/');
  };
  const int supervisor = platform::start_folder_mode_supervisor(in_place);
  if (supervisor < 0) give_up(std::string("cannot start the supervisor: ") + strerror(errno));
  const int listener = platform::seccomp_refuse_routes_around_landlock_but_folders(true);
  if (listener < 0) {
    const int error = errno;
    ::close(supervisor);
    const std::string why =
        std::string("a filter with a supervisor is refused here: ") + strerror(error);
    if (lasting_refusal(error)) no_supervisor(why);
    give_up(why);
  }
  if (platform::hand_to_folder_mode_supervisor(supervisor, listener) != 0)
    give_up(std::string("cannot start the supervisor: ") + strerror(errno));
  if (platform::keep_only_file_capabilities() != 0 || platform::close_descriptors_from(3) != 0)
    give_up(std::string("cannot ready the try of the supervisor: ") + strerror(errno));
  ::execl("/proc/self/exe", "halyard-sandbox", "--try-supervised-calls", dir, nullptr);
  give_up(std::string("cannot execute the try of the supervisor: ") + strerror(errno));
}

void try_supervised_calls(const char* dir) {
  const std::string file = std::string(dir) + "/mode";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) give_up("cannot make " + file + ": " + strerror(errno));
  ::close(fd);
  if (::chmod(file.c_str(), 0640) != 0) {
    // The supervisor answers so where it cannot see this process in /proc or read its memory; a
    // call it never answers fails so where it ended first (a filter of the environment that
    // kills one of its calls).
    if (errno == EPERM)
      no_supervisor("the supervisor cannot read the calls of the processes it watches here");
    if (errno == ENOSYS) no_supervisor("the supervisor ended before it answered a call");
    give_up("the supervisor could not change the mode of " + file + ": " + strerror(errno));
  }
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || (status.st_mode & 07777) != 0640)
    give_up("the supervisor did not change the mode of " + file);
  // A change above its place, to the mode that folder has, which must be refused.
  const std::string above = std::string(dir) + "/..";
  if (::stat(above.c_str(), &status) != 0)
    give_up("cannot look at " + above + ": " + strerror(errno));
  if (::chmod(above.c_str(), status.st_mode & 07777) == 0 || errno != EPERM)
    give_up("the supervisor let a mode change outside its place through");
  _exit(0);
}

}  // namespace halyard_sandbox
