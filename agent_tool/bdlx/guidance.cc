/*
 * Picks the advice to give after an unsuccessful run by searching its output for refusal messages.
 * refusal_guidance tries the policy detector first and the sandbox's own second, each on the log
 * file if one is given and on the text otherwise. Logs are scanned through run_blocking in
 * fixed-size chunks, and the detectors get whole lines where possible, so memory use stays bounded
 * however large the log is.
 */
#include "agent_tool/bdlx/guidance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "async/blocking.h"
#include "x/utf.h"

namespace agent_tool::bdlx {

namespace {

constexpr std::size_t kChunk = 65536;
// One more than a single chunk can yield: 65536 bytes decode to at most 65536 UTF-16 units, so a
// line is not cut before its second chunk has been added.
constexpr std::size_t kCarryLimit = 65537;
// The overlap kept from an overlong line, so that a message cut by a chunk border can still be
// matched after the next read.
constexpr std::size_t kCarryKeep = 4096;

// The last `keep` UTF-16 units of valid UTF-8 text, never starting inside a surrogate pair
// (a four-byte character counts two units; the cut moves one unit later when it would split one).
std::string last_units(const std::string& text, std::size_t keep) {
  std::size_t units = 0;
  std::size_t at = text.size();
  while (at > 0) {
    std::size_t start = at - 1;
    // Steps back over continuation bytes to the first byte of the character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t width = at - start == 4 ? 2 : 1;
    // With keep 3 and two four-byte characters, the second takes 2 units and the first would make
    // 4, so only the second is kept.
    if (units + width > keep) break;
    units += width;
    at = start;
  }
  return text.substr(at);
}

// Scans [start, start + length) of an open file a line block at a time.
bool scan_region(int fd, std::int64_t start, std::int64_t length, const Detector& detector) {
  std::string carry;
  std::string buffer(kChunk, '\0');
  std::int64_t position = start;
  const std::int64_t end = start + length;
  while (position < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(end - position, kChunk));
    // pread takes its own offset, so two regions can be scanned on one descriptor without seeking.
    // A short read just advances position; end of file or an error ends the loop, and the carried
    // text is still tested below.
    const ssize_t got = ::pread(fd, buffer.data(), want, position);
    if (got <= 0) break;
    position += got;
    std::string text = std::move(carry);
    x::utf::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(got)), text);
    // Everything before the last newline is complete and can be tested now; the unfinished line
    // waits for the next chunk, so a message crossing the border stays in one piece.
    const std::size_t newline = text.rfind('\n');
    if (newline != std::string::npos) {
      if (detector(std::string_view(text).substr(0, newline))) return true;
      carry = text.substr(newline + 1);
    } else {
      carry = std::move(text);
    }
    if (x::utf::utf16_length(carry) >= kCarryLimit) {
      // Tested before the cut, because the cut drops the front of the line.
      if (detector(carry)) return true;
      carry = last_units(carry, kCarryKeep);
    }
  }
  // The last line may have no newline, so it has not been tested yet.
  return detector(carry);
}

}  // namespace

async::Async<bool> log_shows_denial(std::string path, Detector detector, std::int64_t limit) {
  bool shows = false;
  std::string context = "scan " + path;
  try {
    // The answer travels through shows and not through the returned 0, so a file that cannot be
    // opened leaves it false.
    co_await async::run_blocking(
        [&]() -> int64_t {
          // The log lies where the script writes: only the plain file is read, no link.
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
          if (fd < 0) return 0;
          struct stat info {};
          // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; a FIFO, device or
          // directory is then turned away here.
          if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return 0;
          }
          const std::int64_t size = info.st_size;
          // With a limit of 16 MiB, a 40 MiB log is read from 0 to 16 and from 24 to 40 MiB, while
          // one of exactly 32 MiB is read whole. The tail is skipped when the head already shows a
          // refusal.
          if (size > 2 * limit) {
            shows = scan_region(fd, 0, limit, detector) ||
                    scan_region(fd, size - limit, limit, detector);
          } else {
            shows = scan_region(fd, 0, size, detector);
          }
          ::close(fd);
          return 0;
        },
        std::move(context));
  } catch (const async::Cancelled&) {
    // Cancellation has to reach the caller; any other error only means that no refusal was seen.
    throw;
  } catch (...) {
    co_return false;
  }
  co_return shows;
}

async::Async<std::optional<std::string>> refusal_guidance(
    std::optional<::agent_tool::internal::sandbox::SandboxedCommand> sandbox,
    std::optional<std::string> log, std::string text, std::optional<std::int64_t> exit_status,
    bool escalation_possible, bool policy_applied) {
  // A missing status counts as unsuccessful; only an explicit 0 ends the search here.
  if (exit_status && *exit_status == 0) co_return std::nullopt;
  // A given log replaces the text entirely: when the log cannot be read, the text is not tried in
  // its place.
  const auto shows = [&](Detector detector) -> async::Async<bool> {
    if (log) {
      std::string path = *log;
      co_return co_await log_shows_denial(std::move(path), std::move(detector), kDenialScanLimit);
    }
    co_return detector(text);
  };
  // The policy goes first, so its advice wins when both detectors would match.
  if (policy_applied) {
    Detector policy = [](std::string_view output) {
      return ::agent_tool::internal::sandbox::output_reports_policy_refusal(output);
    };
    const bool refused = co_await shows(std::move(policy));
    if (refused) {
      co_return escalation_possible
          ? ::agent_tool::internal::sandbox::policy_refusal_with_escalation
          : ::agent_tool::internal::sandbox::policy_refusal_feedback;
    }
  }
  if (sandbox) {
    Detector denial = [&sandbox](std::string_view output) {
      return sandbox->output_reports_denial(output);
    };
    const bool denied = co_await shows(std::move(denial));
    if (denied) co_return sandbox->denial_feedback;
  }
  co_return std::nullopt;
}

}  // namespace agent_tool::bdlx
