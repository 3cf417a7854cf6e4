/*
 * Schedules coroutines through one process-wide Scheduler that takes no lock, so its users must
 * stay on one thread at a time. start enters a record in the live set and the run queue, and
 * reschedule resumes it. While running, it may park itself with the frame to resume, after which
 * wake or cancel queues it again. finish stores the outcome, queues the waiters and gives up the
 * live set's reference.
 */
#include "async/internal/coroutine.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

namespace async {

#ifndef HALYARD_ASYNC_SOURCE_ROOT
#define HALYARD_ASYNC_SOURCE_ROOT ""
#endif

// Gives path:line:column-end_line:end_column@directory. For instance "../../async/io.cc" from 3:5
// to 3:9 becomes "async/io.cc:3:5-3:9@async"; a path without a slash leaves nothing after the @.
std::string SourceLoc::text() const {
  std::string_view path = file;
  std::string_view root = HALYARD_ASYNC_SOURCE_ROOT;
  if (!root.empty() && path.substr(0, root.size()) == root) path.remove_prefix(root.size());
  // A compiler cache may hand the compiler a path relative to the build directory
  // ("../../async/io.cc"): the location is the same file below the source root.
  while (path.substr(0, 3) == "../" || path.substr(0, 2) == "./")
    path.remove_prefix(path[1] == '/' ? 2 : 3);
  size_t slash = path.rfind('/');
  std::string_view package = slash == std::string_view::npos ? "" : path.substr(0, slash);
  std::string out;
  out.reserve(path.size() + package.size() + 32);
  out.append(path);
  out += ':' + std::to_string(line) + ':' + std::to_string(column) + '-' +
         std::to_string(end_line) + ':' + std::to_string(end_column) + '@';
  out.append(package);
  return out;
}

}  // namespace async

namespace async::internal::coroutine {

namespace {

struct Scheduler {
  int32_t next_id = 0;
  // Filled once the ids have wrapped: the ids of the live coroutines, which a new one must not
  // take (ids identify coroutines in every set). Before the first wrap no id can be in use.
  bool ids_wrapped = false;
  std::unordered_set<int32_t> live_ids;
  CoroutineRecord* current = nullptr;
  // The run queue: a singly linked first-in-first-out list through next_ready.
  CoroutineRecord* queue_head = nullptr;
  // Null exactly when queue_head is null; enqueue relies on this to tell an empty queue.
  CoroutineRecord* queue_tail = nullptr;
  size_t queue_size = 0;
  IntrusiveList<CoroutineRecord> live;

  // Hands out ids from 1 up to the int32_t maximum. With next_id at the maximum, the counter
  // restarts at 0 and the next candidate is 1; if a live coroutine still holds 1, the loop tries
  // 2, and so on.
  int32_t take_id() {
    for (;;) {
      if (next_id == std::numeric_limits<int32_t>::max()) {
        next_id = 0;
        if (!ids_wrapped) {
          ids_wrapped = true;
          // Loaded once at the first wrap; from then on start and finish keep the set current.
          live.for_each([this](CoroutineRecord* record) { live_ids.insert(record->id); });
        }
      }
      const int32_t id = ++next_id;
      if (!ids_wrapped || !live_ids.count(id)) return id;
    }
  }
};

Scheduler& scheduler() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static Scheduler* instance = new Scheduler();
  return *instance;
}

// The record must not be queued already: it has a single next_ready link, and a second append
// would corrupt the list.
void enqueue(CoroutineRecord* record) {
  Scheduler& s = scheduler();
  record->ready = true;
  record->next_ready = nullptr;
  if (s.queue_tail) {
    s.queue_tail->next_ready = record;
  } else {
    s.queue_head = record;
  }
  s.queue_tail = record;
  ++s.queue_size;
}

// Leaves the ready flag set; reschedule clears it.
CoroutineRecord* dequeue() {
  Scheduler& s = scheduler();
  CoroutineRecord* record = s.queue_head;
  if (!record) return nullptr;
  s.queue_head = record->next_ready;
  if (!s.queue_head) s.queue_tail = nullptr;
  record->next_ready = nullptr;
  --s.queue_size;
  return record;
}

}  // namespace

void Coroutine::destroy_record(CoroutineRecord* record) {
  delete record;
}

// A wake that finds the coroutine running is not remembered.
void Coroutine::wake() const {
  if (record_->state == State::Suspended && !record_->ready) enqueue(record_);
}

// The flag is set even when nothing is queued, so a running or shielded coroutine can notice the
// request later.
void Coroutine::cancel() const {
  record_->cancelled = true;
  if (!record_->shielded && !record_->ready && record_->state == State::Suspended) {
    enqueue(record_);
  }
}

bool Coroutine::unwrap() const {
  if (!finished()) detail::abort_broken_contract();
  return detail::outcome(record_);
}

CoroutineRecord* current_record() noexcept {
  return scheduler().current;
}

Coroutine current_coroutine() {
  return Coroutine(detail::current_or_abort());
}

bool has_immediately_ready_task() {
  return scheduler().queue_size != 0;
}

size_t live_count() {
  return scheduler().live.size();
}

void for_each_live(const std::function<void(const Coroutine&)>& fn) {
  scheduler().live.for_each([&](CoroutineRecord* record) { fn(Coroutine(record)); });
}

void reschedule() {
  Scheduler& s = scheduler();
  // Fixes the length of this turn. With A and B queued, an A that pauses goes behind B and waits
  // for the next call, so a coroutine that keeps yielding cannot hold the loop here.
  size_t n = s.queue_size;
  for (size_t i = 0; i < n; ++i) {
    CoroutineRecord* c = dequeue();
    if (!c) break;
    // Cleared before the body runs, so that it can be queued again during this same turn.
    c->ready = false;
    if (c->state != State::Suspended) continue;
    Coroutine hold(c);  // the body may end and drop the last other reference
    c->state = State::Running;
    // Read at resumption, so a cancel that arrived after the coroutine was queued still counts.
    c->resumed_cancelled = c->cancelled && !c->shielded;
    CoroutineRecord* saved = s.current;
    s.current = c;
    // The stored handle is emptied first, because the body may park a new one there before
    // resume() returns.
    std::exchange(c->resume, {}).resume();
    s.current = saved;
  }
}

bool is_being_cancelled() {
  CoroutineRecord* self = detail::current_or_abort();
  return self->cancelled && !self->shielded;
}

void check_cancellation() {
  if (is_being_cancelled()) throw Cancelled{};
}

bool cancellation_requested() {
  return detail::current_or_abort()->cancelled;
}

namespace detail {

void abort_broken_contract() {
  std::abort();
}

CoroutineRecord* current_or_abort() {
  CoroutineRecord* c = scheduler().current;
  if (!c) abort_broken_contract();
  return c;
}

// The record starts with no references; start adds the live set's, and the Coroutine returned by
// spawn adds its own.
CoroutineRecord* new_record(const SourceLoc& loc) {
  Scheduler& s = scheduler();
  auto* record = new CoroutineRecord();
  record->id = s.take_id();
  record->spawn_loc = loc;
  return record;
}

void start(CoroutineRecord* record, std::coroutine_handle<> start_action) {
  record->state = State::Suspended;
  record->resume = start_action;
  record->live_node.owner = record;
  ++record->refs;  // held by the live set
  Scheduler& s = scheduler();
  s.live.push_back(&record->live_node);
  if (s.ids_wrapped) s.live_ids.insert(record->id);
  enqueue(record);
}

void finish(CoroutineRecord* record, std::exception_ptr error, bool cancelled) {
  if (error) {
    record->state = State::Failed;
    record->error = std::move(error);
  } else {
    record->state = cancelled ? State::Cancelled : State::Done;
  }
  // The state is already final here, as a resumed waiter requires. Waiters are only queued, not
  // run, and each unlinks its own node on resuming; one already queued, for example by cancel, is
  // skipped.
  record->waiters.for_each([](CoroutineRecord* waiter) {
    if (waiter->state == State::Suspended && !waiter->ready) enqueue(waiter);
  });
  Scheduler& s = scheduler();
  s.live.remove(&record->live_node);
  if (s.ids_wrapped) s.live_ids.erase(record->id);
  // Taken before the decrement so that the count cannot reach zero outside a Coroutine's release.
  Coroutine drop(record);
  --record->refs;  // the live set's reference; `drop` releases the record if it was the last
}

void park(CoroutineRecord* record, std::coroutine_handle<> frame) {
  if (record->state != State::Running) abort_broken_contract();
  record->state = State::Suspended;
  record->resume = frame;
}

// Parking comes first because it requires the Running state and leaves the Suspended one that
// reschedule expects.
void park_ready(CoroutineRecord* record, std::coroutine_handle<> frame) {
  park(record, frame);
  enqueue(record);
}

bool outcome(CoroutineRecord* record) {
  switch (record->state) {
    case State::Done:
      return false;
    case State::Cancelled:
      return true;
    case State::Failed:
      std::rethrow_exception(record->error);
    default:
      abort_broken_contract();
  }
}

// Lets a test place the counter near the maximum and reach the wrap without billions of spawns.
void test_set_next_id(int32_t next_id) {
  scheduler().next_id = next_id;
}

}  // namespace detail

}  // namespace async::internal::coroutine
