/*
 * Watches the event bus from a second thread and tells the host when events are ready, while the
 * loop thread does the actual taking of events. The thread holds the mutex the whole time except
 * while parked on the condition variable, so the loop thread can lock it only when the waiter is
 * parked or has ended. A positive get_events() keeps the mutex until wake(), which must come
 * before any other call that locks it, terminate_and_free() included.
 */
#include "async/internal/event_bus_waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace async::internal::event_loop {

namespace {

void* waiter_loop(void* arg) {
  auto* waiter = static_cast<EventBusWaiter*>(arg);
  pthread_mutex_lock(&waiter->mutex);
  while (!waiter->terminate.load()) {
    pollfd fds[2] = {{waiter->event_bus, POLLIN, 0}, {waiter->wake_read, POLLIN, 0}};
    // Blocks without limit and with the mutex held, so only an event, a signal or a byte in the
    // wake pipe ends the wait.
    int count = poll(fds, 2, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      waiter->saved_error = errno;
      break;
    }
    bool readable = fds[0].revents & POLLIN;
    waiter->has_events.store(readable ? 1 : 0);
    if (!readable) continue;
    waiter->notifier(count);
    // Parks until the loop thread clears has_events; polling again earlier would report the same
    // untaken events over and over. The loop also absorbs spurious wake-ups.
    while (waiter->has_events.load() && !waiter->terminate.load()) {
      int rc = pthread_cond_wait(&waiter->cond, &waiter->mutex);
      if (rc != 0 && rc != EINVAL) {
        waiter->saved_error = rc;
        pthread_mutex_unlock(&waiter->mutex);
        return nullptr;
      }
    }
  }
  pthread_mutex_unlock(&waiter->mutex);
  return nullptr;
}

}  // namespace

EventBusWaiter* EventBusWaiter::spawn(int event_bus, HostNotifier notifier,
                                      platform::event_bus::Event* events, int capacity) {
  auto* waiter = new EventBusWaiter();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    delete waiter;
    return nullptr;
  }
  waiter->event_bus = event_bus;
  waiter->notifier = notifier;
  waiter->wake_read = fds[0];
  waiter->wake_write = fds[1];
  waiter->events = events;
  waiter->capacity = capacity;
  pthread_mutex_init(&waiter->mutex, nullptr);
  pthread_cond_init(&waiter->cond, nullptr);
  sigset_t all, saved;
  sigfillset(&all);
  // A new thread inherits the mask of its creator. Blocking all signals around pthread_create()
  // keeps their handlers off the waiter thread, and the caller's mask is put back afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int rc = pthread_create(&waiter->thread, nullptr, waiter_loop, waiter);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    pthread_mutex_destroy(&waiter->mutex);
    pthread_cond_destroy(&waiter->cond);
    delete waiter;
    // pthread_create() returns its error instead of setting errno, and it is stored last so that
    // the cleanup calls cannot overwrite it.
    errno = rc;
    return nullptr;
  }
  return waiter;
}

int EventBusWaiter::get_events() {
  // Must come before the lock: with has_events at 0 the thread may be inside poll() holding the
  // mutex, and the loop would block behind it.
  if (!has_events.load()) return 0;
  pthread_mutex_lock(&mutex);
  if (saved_error != 0) {
    pthread_mutex_unlock(&mutex);
    errno = saved_error;
    return -1;
  }
  int n = platform::event_bus::wait(event_bus, 0, events, capacity);
  if (n > 0) return n;  // the mutex stays held until wake()
  int err = errno;
  has_events.store(0);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  if (n < 0 && err != EINTR) {
    errno = err;
    return -1;
  }
  return 0;
}

void EventBusWaiter::wake() {
  has_events.store(0);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
}

void EventBusWaiter::terminate_and_free() {
  // Set before the thread is roused, so that it sees the request as soon as it leaves poll() or
  // the condition wait.
  terminate.store(1);
  // With has_events at 0 the thread may be in poll(), which the condition variable cannot
  // interrupt. The pipe write ends that poll, and only then can the lock below be obtained.
  if (!has_events.load()) {
    const char zeros[4] = {};
    for (;;) {
      ssize_t n = write(wake_write, zeros, sizeof zeros);
      if (n >= 0) break;
      if (errno != EINTR) std::abort();
    }
  }
  pthread_mutex_lock(&mutex);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, nullptr);
  pthread_mutex_destroy(&mutex);
  pthread_cond_destroy(&cond);
  close(wake_read);
  close(wake_write);
  delete this;
}

}  // namespace async::internal::event_loop
