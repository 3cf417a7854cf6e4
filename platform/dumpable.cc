/*
 * Clears and reads the calling process's dumpable flag through prctl.
 */
#include "platform/dumpable.h"

#include <sys/prctl.h>

namespace platform {

int make_undumpable() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int is_dumpable() {
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
