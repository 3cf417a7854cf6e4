/*
 * Starts an outside session viewer, learns its URL from what it prints, and shows the user a link
 * to one session. The viewer writes into a file in a temporary folder, which is read again and
 * again until a line gives a URL or an error, or until the deadline passes. The link then goes to
 * stderr and to the browser. A viewer that cannot be started costs the run one line on stderr,
 * while cancellation is passed on.
 */
#include "internal/halyard/run/viewer.h"

#include <memory>
#include <optional>

#include "agent_tool/internal/script_env/script_env.h"
#include "async/event_loop.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/stdio.h"
#include "async/timeout.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

namespace internal::halyard::run {

namespace {

// Must match the viewer's printed line exactly, with the space at the end, because the URL is
// taken from the character right after it.
constexpr std::string_view announce_prefix = "halyard viz: open ";
constexpr int32_t poll_interval_ms = 100;
constexpr std::string_view viewer_location = "internal/halyard/run/viewer";

// A failure as the program renders it: an operating-system error as its own text, any other
// as "Failure(<location> FAILED: <message>)".
std::string rendering(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const async::os_error::OSError& error) {
    return error.what();
  } catch (const std::exception& error) {
    // An error with the text "no URL" is shown as "Failure(internal/halyard/run/viewer FAILED: no
    // URL)".
    return "Failure(" + std::string(viewer_location) + " FAILED: " + error.what() + ")";
  }
}

// Has no limit of its own: it loops until a line decides, and the timeout in start_viewer ends it
// otherwise. A file that cannot be read counts as empty, so the next round tries again.
async::Async<ViewerOutput> poll_output(std::string path) {
  while (true) {
    std::string text;
    try {
      std::string reading = path;
      text = co_await async::fs::read_file(std::move(reading));
      // A read can land in the middle of a multi-byte character, so ill-formed text counts as
      // nothing printed yet.
      if (!x::utf::is_valid_utf8(text)) text.clear();
    } catch (const std::exception&) {
      text.clear();
    }
    ViewerOutput output = viewer_output(text);
    if (!std::holds_alternative<ViewerOutput::Pending>(output.value)) co_return output;
    co_await async::sleep(poll_interval_ms);
  }
}

}  // namespace

// Keeps the unreserved URL characters and writes every other byte as "%" and two upper-case hex
// digits, so "a b/é" becomes "a%20b%2F%C3%A9".
std::string percent_encode(std::string_view text) {
  // Lone surrogates cannot reach here as UTF-8; ill-formed bytes are replaced first.
  std::string utf8 = x::utf::utf8_lossy(text);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte above 127 would give a negative index
  // into `hex`.
  for (unsigned char c : utf8) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first line that announces a URL or reports an error decides; other lines are passed over,
// and text without such a line, empty text included, is Pending.
ViewerOutput viewer_output(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moved on before the blank-line check, as `continue` would otherwise read the same line
    // forever. At the end of the text `start` becomes size + 1, which stops the loop.
    start = end + 1;
    line = x::text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with(announce_prefix)) {
      std::string_view rest = line.substr(announce_prefix.size());
      // The URL ends at the first space, or at the end of the line when there is none.
      return ViewerOutput{ViewerOutput::Url{std::string(rest.substr(0, rest.find(' ')))}};
    }
    // Any line from nohup counts as a failure, even a mere notice, so start_viewer has to keep it
    // from printing one.
    if (line.starts_with("Error") || line.starts_with("error:") || line.starts_with("nohup:")) {
      return ViewerOutput{ViewerOutput::Failed{std::string(line)}};
    }
  }
  return ViewerOutput{ViewerOutput::Pending{}};
}

std::string browser_notice(const open_in_browser::OpenOutcome& outcome) {
  using open_in_browser::OpenOutcome;
  if (std::holds_alternative<OpenOutcome::Opened>(outcome.value)) {
    return "opened it in your default browser";
  }
  if (const auto* skipped = std::get_if<OpenOutcome::Skipped>(&outcome.value)) {
    return "not opening a browser " + skipped->reason + "; use the link above";
  }
  // std::get throws if the outcome is none of the three kinds, so a new kind needs its own branch
  // above.
  return "could not open a browser (" + std::get<OpenOutcome::LaunchFailed>(outcome.value).message +
         "); use the link above";
}

// `command` must hold at least the program's name. The temporary folder is removed on success and
// on failure alike, before the URL is returned or the failure rethrown.
async::Async<std::string> start_viewer(std::vector<std::string> command, std::string session_root,
                                       int32_t deadline_ms) {
  std::string prefix = "halyard-inspect-";
  std::string dir = co_await async::fs::tmpdir(std::move(prefix));
  std::optional<std::string> url;
  std::exception_ptr failure;
  try {
    std::string output_path = dir + "/inspect.out";
    std::string redirected = output_path;
    std::shared_ptr<async::process::ProcessOutput> output =
        co_await async::process::redirect_to_file(std::move(redirected));
    // The viewer reads nothing; /dev/null keeps nohup from announcing that it ignores input.
    std::string null_device = "/dev/null";
    std::shared_ptr<async::process::ProcessInput> input =
        co_await async::process::redirect_from_file(std::move(null_device));
    async::process::SpawnOptions options;
    options.stdin = input;
    options.stdout = output;
    // Both streams share the file, so that poll_output sees error lines as well as the
    // announcement.
    options.stderr = output;
    // The viewer is an outside program like any other the agent starts: no provider keys.
    options.env = ::agent_tool::internal::script_env::script_environment();
    options.inherit_env = false;
    std::string program = command.front();
    std::vector<std::string> args(command.begin() + 1, command.end());
    for (std::string_view word : {"--ensure", "--watch", "--session-root"})
      args.emplace_back(word);
    args.push_back(session_root);
    co_await async::process::spawn_orphan(std::move(program), std::move(args), std::move(options));
    auto poll = [output_path]() { return poll_output(output_path); };
    std::optional<ViewerOutput> decided =
        co_await async::with_timeout_opt(deadline_ms, std::move(poll));
    if (!decided) {
      throw x::Failure("no URL after " + std::to_string(deadline_ms) + "ms");
    }
    if (auto* failed = std::get_if<ViewerOutput::Failed>(&decided->value)) {
      throw x::Failure(failed->line);
    }
    // poll_output does not return Pending, and Failed was handled above, so a Url is what is left.
    url = std::get<ViewerOutput::Url>(decided->value).url;
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception, cancellation included, is
    // kept here and rethrown after the clean-up.
    failure = std::current_exception();
  }
  try {
    std::string removed = dir;
    co_await async::fs::rmdir(std::move(removed), true);
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return *url;
}

// Makes at most two attempts, the first through nohup. The second, without it, follows only when
// the first ended in ENOENT, as when nohup is not installed.
async::Async<void> show_in_viewer(std::string session_root, std::string session_id) {
  std::optional<std::string> url;
  std::exception_ptr failure;
  for (int32_t attempt = 0; attempt < 2 && !url; ++attempt) {
    std::vector<std::string> command;
    if (attempt == 0) command.push_back("nohup");
    command.push_back("tarnx");
    command.emplace_back(inspect_package);
    failure = nullptr;
    bool retry = false;
    try {
      std::string root = session_root;
      url = co_await start_viewer(std::move(command), std::move(root), viewer_deadline_ms);
    } catch (const async::Cancelled&) {
      // Cancellation has to leave before the general handler, which would report it as a viewer
      // that failed to start.
      throw;
    } catch (const async::os_error::OSError& error) {
      failure = std::current_exception();
      retry = attempt == 0 && error.is_ENOENT();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!retry) break;
  }
  // Without a URL, `failure` is set, because each path that leaves `url` empty went through a
  // handler that stored it; rendering relies on that.
  if (!url) {
    std::string line =
        "could not start the session viewer (" + rendering(failure) + "); the run goes on\n";
    co_await async::stdio::stderr.write(std::string_view(line));
    co_return;
  }
  std::string link = *url + "#s=" + percent_encode(session_id);
  std::string watch = "watch live: " + link + "\n";
  // Printed before the browser is tried, so the user has the link whatever happens next, and the
  // notice can speak of "the link above".
  co_await async::stdio::stderr.write(std::string_view(watch));
  std::string opened = link;
  open_in_browser::OpenOutcome outcome = co_await open_in_browser::open(std::move(opened));
  std::string notice = browser_notice(outcome) + "\n";
  co_await async::stdio::stderr.write(std::string_view(notice));
}

}  // namespace internal::halyard::run
