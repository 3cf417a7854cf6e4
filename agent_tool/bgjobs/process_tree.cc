#include <signal.h>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "platform/process_tree.h"

namespace agent_tool::bgjobs {

void kill_with_descendants(const async::process::Child& process) {
  process.send_signal(SIGSTOP);
  // A process that cannot be listed or killed is left to the kill below; the list is read from
  // /proc in a few milliseconds, so the loop waits no longer than the killed take to end.
  platform::kill_descendants(process.pid);
  process.send_signal(SIGKILL);
}

}  // namespace agent_tool::bgjobs
