// Work of the script calls done while the run waits for its model: what a call put off at its end
// (while_model_answers, once the request is written), and what a call does first that can be done
// before it (model_starts_answering, as the answer that asks for it begins): the per-user record
// of the user's stores read again, so that a call after the record changed finds the work done
// rather than doing it.
//
//   std::shared_ptr<AheadOfCalls> ahead = ahead_of_calls([state] { refresh(*state); });
//   ...
//   model_starts_answering();  // as an answer starts: `refresh` runs on the ahead's own thread
//
// Nothing is trusted to it: the call does the same work again, which then finds little to do,
// or waits for the work under way. The work runs once each time a model of this process starts
// an answer, and once more where it was asked for again as it ran.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace agent_tool::bdlx {

class AheadOfCalls {
 public:
  explicit AheadOfCalls(std::function<void()> work);
  AheadOfCalls(const AheadOfCalls&) = delete;
  AheadOfCalls& operator=(const AheadOfCalls&) = delete;
  // Waits for the work under way, if any.
  ~AheadOfCalls();
  // Starts the work on the thread, made on the first ask; where no thread can be made, nothing
  // is done ahead (the calls do it all).
  void ask();

 private:
  void work_asked();
  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool asked_ = false;
  bool stopping_ = false;
  bool no_thread_ = false;
};

// `work` as an AheadOfCalls asked by model_starts_answering() for as long as the result lives.
std::shared_ptr<AheadOfCalls> ahead_of_calls(std::function<void()> work);

// The run's request to the model is written and its reply awaited: the work that calls put off
// for such a wait starts (the next call's copy of a child's kept namespace).
void while_model_answers();

// A model of this process starts an answer: every live AheadOfCalls is asked.
void model_starts_answering();

}  // namespace agent_tool::bdlx
