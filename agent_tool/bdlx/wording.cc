/*
 * Builds the text that a finished or timed-out script run answers with. The functions keep no
 * state and can be combined: one words the exit or the time-out, others replace temporary paths or
 * put build notes before and denial guidance after a text. Output is read from a file up to a
 * fixed cap and decoded to valid UTF-8 on the way.
 */
#include "agent_tool/bdlx/wording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::bdlx {

std::string duration_label(std::int64_t milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

// With status 0 built_separately makes no difference: output comes back untouched, without a
// header, and blank output is replaced by a sentence. For other statuses the flag decides whether
// the text says that the build had succeeded.
std::string finished_body(std::string_view output, std::int64_t exit_status,
                          bool built_separately) {
  const std::string status = std::to_string(exit_status);
  if (exit_status == 0) {
    return x::text::is_blank(output) ? "bdlx: program exited 0 with no output"
                                     : std::string(output);
  }
  if (x::text::is_blank(output)) {
    return built_separately
               ? "bdlx: the build succeeded, then the run exited " + status + " with no output"
               : "bdlx: program exited " + status + " with no output";
  }
  if (built_separately) {
    return "[bdlx: exited " + status +
           " at RUNTIME \u2014 the build succeeded; this failure is from the run, not the "
           "build]\n" +
           std::string(output);
  }
  return "[bdlx: exited " + status + "]\n" + std::string(output);
}

std::string timeout_head(std::int64_t limit_ms, bool built_separately) {
  std::string text = "bdlx: timed out after " + duration_label(limit_ms);
  text += built_separately
              ? " and was cancelled \u2014 the build had already succeeded, so it is the PROGRAM "
                "that did not finish (an infinite loop, or waiting on something that never "
                "arrived)."
              : " and was cancelled \u2014 the program did not finish (an infinite loop, or a "
                "build that never completed).";
  return text;
}

std::vector<PathRewrite> temp_path_rewrites(const std::vector<std::string>& directories,
                                            std::string_view display_name) {
  std::vector<PathRewrite> pairs;
  // Two separators times four file patterns make eight pairs for each directory.
  pairs.reserve(directories.size() * 8);
  const std::string name(display_name);
  for (const std::string& dir : directories) {
    for (const char* separator : {"/", "\\"}) {
      const std::string s = separator;
      // The .bdlx pattern must come before the last one, since `snippet.bdl` is also the start of
      // `snippet.bdlx`: in the other order /a/snippet.bdlx would turn into the display name
      // followed by a stray x.
      pairs.emplace_back(dir + s + "snippet.bdlx", name);
      pairs.emplace_back(dir + s + "_build" + s + "_build" + s + "snippet.bdl", name);
      pairs.emplace_back(dir + s + "_build" + s + "snippet.bdl", name);
      pairs.emplace_back(dir + s + "snippet.bdl", name);
    }
  }
  return pairs;
}

// The pairs are applied one after another, each to the result of the one before.
std::string rewrite_temp_paths(std::string text, const std::vector<std::string>& directories,
                               std::string_view display_name) {
  for (const auto& [pattern, replacement] : temp_path_rewrites(directories, display_name)) {
    if (pattern.empty() || text.find(pattern) == std::string::npos) continue;
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, start)) {
      result.append(text, start, at - start);
      result += replacement;
      // The search goes on behind the match in the old text, so a display name that contains the
      // pattern is not replaced again and the loop ends.
      start = at + pattern.size();
    }
    result.append(text, start);
    text = std::move(result);
  }
  return text;
}

// Blank notes are dropped whole; others are put in as they are, without trimming.
std::string with_build_notes(std::string_view notes, std::string text) {
  if (x::text::is_blank(notes)) return text;
  return std::string(notes) + "\n" + text;
}

// A present but empty guidance still adds the two line breaks; only nullopt leaves the text alone.
std::string with_denial_guidance(std::string text, const std::optional<std::string>& guidance) {
  if (!guidance) return text;
  return text + "\n\n" + *guidance;
}

std::string read_capped(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  try {
    std::string text = read_capped_descriptor(fd, path);
    ::close(fd);
    return text;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// pread is given its own position, so the descriptor's offset is neither used nor moved. A short
// read just continues at `count`, an interrupted one is repeated, and a result of 0 means end of
// file.
std::string read_capped_descriptor(int fd, const std::string& name) {
  std::string buffer(kInlineOutputCap, '\0');
  std::size_t count = 0;
  while (count < kInlineOutputCap) {
    const ssize_t got =
        ::pread(fd, buffer.data() + count, kInlineOutputCap - count, static_cast<off_t>(count));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + name);
    }
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  std::string text;
  // Decoding waits until reading is done, so a character split between two reads stays whole. One
  // cut by the cap itself is decoded with replacement.
  x::utf::utf8_lossy(std::string_view(buffer.data(), count), text);
  // Reaching the cap is the only sign used, so a file of exactly 48000 bytes gets the marker as
  // well.
  if (count == kInlineOutputCap) text += "\n[bdlx: output truncated at 48000 bytes]";
  return text;
}

}  // namespace agent_tool::bdlx
