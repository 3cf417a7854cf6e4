// Mutual exclusion between coroutines: a semaphore of one permit. Not reentrant, no owner;
// callers release on every way out of the guarded region.
#pragma once

#include "async/semaphore.h"

namespace async {

class Mutex : public semaphore::Semaphore {
 public:
  Mutex() : Semaphore(1) {}
};

}  // namespace async
