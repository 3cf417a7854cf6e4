/*
 * Chooses which program should show a URL and starts it. `open` takes the given environment, or
 * else that of the process, and `commands` turns it into either a list of command lines or a
 * reason not to try. `launch` is then called on each line in turn until one starts. `commands`
 * starts nothing itself and takes the platform as a parameter, so its choices for every system can
 * be checked on one machine.
 */
#include "open_in_browser/open_in_browser.h"

#include <unistd.h>

#include "async/os_error.h"
#include "async/process.h"
#include "x/text.h"

extern char** environ;

namespace open_in_browser {

namespace {

// A variable that exists but is blank counts as not set.
bool is_set(const Environment& env, std::string_view name) {
  auto found = env.find(name);
  if (found == env.end()) return false;
  return !x::text::is_blank(found->second);
}

// Keeps empty pieces: `a::b` gives `a`, an empty piece and `b`, and an empty text gives one empty
// piece. The caller has to drop them.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a `%s` inside the URL itself is not replaced again and
    // the loop ends.
    at += to.size();
  }
  return text;
}

}  // namespace

int32_t platform() {
#if defined(_WIN32)
  return platform_windows;
#elif defined(__APPLE__)
  return platform_macos;
#else
  return platform_linux;
#endif
}

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // An entry without `=` is skipped. Only the first `=` separates, so `A=b=c` gives `A` the
    // value `b=c`, and if a name occurs twice the first entry stays.
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

CommandChoice commands(int32_t platform, const std::string& url, const Environment& env,
                       bool force) {
  // BROWSER is looked at before the SSH and display checks, so a usable entry wins even where a
  // browser would otherwise not be tried.
  if (is_set(env, "BROWSER")) {
    std::vector<CommandLine> lines;
    // Windows paths contain a colon after the drive letter, so entries are separated by semicolons
    // there.
    char separator = platform == platform_windows ? ';' : ':';
    for (const std::string& entry : split(env.find("BROWSER")->second, separator)) {
      CommandLine words;
      for (std::string& word : split(entry, ' ')) {
        if (!word.empty()) words.push_back(std::move(word));
      }
      if (words.empty()) continue;
      bool placeholder = false;
      for (const std::string& word : words)
        placeholder = placeholder || word.find("%s") != std::string::npos;
      // The URL replaces each `%s` in the entry, or is added as the last word if there is none.
      if (placeholder) {
        for (std::string& word : words)
          word = replace_all(std::move(word), "%s", url);
      } else {
        words.push_back(url);
      }
      lines.push_back(std::move(words));
    }
    // A value made up only of separators and spaces yields no lines and falls through to the
    // checks below.
    if (!lines.empty()) return CommandChoice{CommandChoice::Commands{std::move(lines)}};
  }
  if (!force && (is_set(env, "SSH_CONNECTION") || is_set(env, "SSH_TTY"))) {
    return CommandChoice{CommandChoice::Unavailable{"over SSH"}};
  }
  if (platform == platform_windows) {
    return CommandChoice{
        CommandChoice::Commands{{{"rundll32", "url.dll,FileProtocolHandler", url}}}};
  }
  if (platform == platform_macos) return CommandChoice{CommandChoice::Commands{{{"open", url}}}};
  // WSL is checked before the display, since these openers hand the URL to Windows and need no
  // Linux display. The second is tried only if the first does not start.
  if (is_set(env, "WSL_DISTRO_NAME") || is_set(env, "WSL_INTEROP")) {
    return CommandChoice{CommandChoice::Commands{{{"wslview", url}, {"explorer.exe", url}}}};
  }
  if (!force && !is_set(env, "DISPLAY") && !is_set(env, "WAYLAND_DISPLAY")) {
    return CommandChoice{CommandChoice::Unavailable{"without a display"}};
  }
  return CommandChoice{CommandChoice::Commands{{{"xdg-open", url}}}};
}

async::Async<std::optional<std::string>> launch(CommandLine command) {
  // `command` must hold at least the program. The name is copied because the failure message still
  // needs it after `name` has been moved away.
  std::string program = command.front();
  std::optional<std::string> failure;
  try {
    std::string null_device = platform() == platform_windows ? "NUL" : "/dev/null";
    std::shared_ptr<async::process::ProcessOutput> sink =
        co_await async::process::redirect_to_file(std::move(null_device));
    async::process::SpawnOptions options;
    options.stdout = sink;
    options.stderr = sink;
    std::vector<std::string> args(command.begin() + 1, command.end());
    std::string name = program;
    co_await async::process::spawn_orphan(std::move(name), std::move(args), std::move(options));
  } catch (const async::os_error::OSError& error) {
    // Error 2 means a missing file, and Windows has a separate 3 for a missing path. Only system
    // errors are caught here, so a cancellation passes through to the caller.
    bool not_found =
        error.error_number == 2 || (platform() == platform_windows && error.error_number == 3);
    failure = not_found ? "`" + program + "` not found" : std::string(error.what());
  }
  co_return failure;
}

async::Async<OpenOutcome> open(std::string url, bool force, std::optional<Environment> env) {
  // An environment that is given but empty is used as it is; only an absent one is replaced by
  // that of the process.
  Environment variables = env ? std::move(*env) : process_environment();
  CommandChoice choice = commands(platform(), url, variables, force);
  if (auto* unavailable = std::get_if<CommandChoice::Unavailable>(&choice.value)) {
    co_return OpenOutcome{OpenOutcome::Skipped{unavailable->reason}};
  }
  std::string last = "no command to run";
  for (CommandLine& line : std::get<CommandChoice::Commands>(choice.value).lines) {
    std::optional<std::string> failure = co_await launch(std::move(line));
    if (!failure) co_return OpenOutcome{OpenOutcome::Opened{}};
    // Only the last failure is reported. The initial text would remain only for an empty list,
    // which `commands` does not return.
    last = std::move(*failure);
  }
  co_return OpenOutcome{OpenOutcome::LaunchFailed{std::move(last)}};
}

}  // namespace open_in_browser
