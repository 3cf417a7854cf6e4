#include "agent_session/own_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_session/store.h"
#include "async/os_path.h"
#include "platform/descriptors.h"

namespace agent_session::store {

bool give_back_owner_rights(const std::string& path) {
  const int named = ::open(async::os_path::encode(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (named < 0) return false;
  struct stat st;
  bool given = false;
  if (::fstat(named, &st) == 0 && st.st_uid == ::geteuid() &&
      (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    const mode_t owner = S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    // The file the descriptor names, not whatever its path leads to now.
    const std::string self = platform::descriptor_path(named);
    // A store the user made read-only (chmod a-w) keeps the owner's read and stays so: the run
    // then names what it cannot write. Only a file or folder its owner cannot even read had its
    // rights taken (chmod 000).
    given = (st.st_mode & S_IRUSR) == 0 && ::chmod(self.c_str(), (st.st_mode & 07777) | owner) == 0;
  }
  ::close(named);
  return given;
}

bool give_back_store_rights(const std::string& path) {
  // Built by appending: g++ 12 reports a false overlap (-Wrestrict) for the literal-plus-string
  // form.
  std::string marker = "/";
  marker += session_dir_name;
  marker += '/';
  const size_t sessions = path.rfind(marker);
  if (sessions == std::string::npos) return false;
  bool given = false;
  for (size_t end = sessions + marker.size() - 1; end != std::string::npos;
       end = path.find('/', end + 1)) {
    given = give_back_owner_rights(path.substr(0, end)) || given;
  }
  return give_back_owner_rights(path) || given;
}

}  // namespace agent_session::store
