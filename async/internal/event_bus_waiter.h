// The event-bus waiter: a small thread that tells a host loop when the kernel event queue has
// events, so that a host keeping the main thread can call back into the runtime.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/event_bus.h"

namespace async::internal::event_loop {

using HostNotifier = void (*)(int32_t ready_count);

struct EventBusWaiter {
  pthread_t thread{};
  int event_bus = -1;
  HostNotifier notifier = nullptr;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<int32_t> terminate{0};
  int32_t saved_error = 0;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::atomic<int32_t> has_events{0};
  // Where taken events go: the loop's event buffer, filled only on the loop thread.
  platform::event_bus::Event* events = nullptr;
  int capacity = 0;

  // A running waiter, or null with errno set.
  static EventBusWaiter* spawn(int event_bus, HostNotifier notifier,
                               platform::event_bus::Event* events, int capacity);
  // On the loop thread: the number of events taken into the buffer (the waiter stays parked
  // until wake()), 0, or -1 with errno.
  int get_events();
  // Releases the waiter after a positive get_events().
  void wake();
  // Stops the thread and releases everything, this record included.
  void terminate_and_free();
};

}  // namespace async::internal::event_loop
