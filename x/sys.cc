/*
 * Ends the process through std::exit, which runs atexit handlers and static destructors.
 */
#include "x/sys.h"

#include <cstdlib>

namespace x::sys {

void exit(int status) {
  std::exit(status);
}

}  // namespace x::sys
