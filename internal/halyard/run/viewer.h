// The live session viewer of `run --inspect`: the viewer tool started as a detached process, its
// announced address, the link to the run's session and the browser that opens it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/async.h"
#include "open_in_browser/open_in_browser.h"

namespace internal::halyard::run {

inline constexpr std::string_view inspect_package = "wrenfold/inspect@0.1.0";
inline constexpr int32_t viewer_deadline_ms = 60000;

struct ViewerOutput {
  struct Url {
    std::string url;
  };
  struct Failed {
    std::string line;
  };
  struct Pending {};
  std::variant<Url, Failed, Pending> value;
};

// Starts the viewer on the session root and prints the session's link on standard error, then
// tries the browser. A viewer that cannot start gives one line; the run goes on.
async::Async<void> show_in_viewer(std::string session_root, std::string session_id);
// Starts `command` detached with its output in a temporary file and waits for its address.
async::Async<std::string> start_viewer(std::vector<std::string> command, std::string session_root,
                                       int32_t deadline_ms);
// What the viewer's output decides so far: the first announce or failing line.
ViewerOutput viewer_output(std::string_view text);
std::string browser_notice(const open_in_browser::OpenOutcome& outcome);
// The text in percent-encoding: RFC 3986's unreserved characters stay, every other byte of its
// UTF-8 becomes %XX.
std::string percent_encode(std::string_view text);

}  // namespace internal::halyard::run
