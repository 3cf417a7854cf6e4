// The files the file tools read and write.
//
// Reading: `read` answers the whole content of a regular file. The file is opened without
// blocking and its kind checked on the descriptor, so a FIFO, a device or a directory is refused
// at once with one line ("path is not a regular file: <path>") instead of holding the call.
//
// Writing: `write` replaces the whole content in place, keeping the file's inode and links, and
// never leaves it cut short (platform/file_content.h): the new length is reserved before a byte
// changes. A failure after the open is a WriteError whose text says what became of the file.
//
//   std::string text = co_await tool_file::read(path);
//   co_await tool_file::write(path, new_text);
//   std::optional<std::string> other = co_await tool_file::write_over(path, old, expected);
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "async/async.h"
#include "platform/file_content.h"

namespace agent_tool::internal::tool_file {

// Raises the refusal of anything but a regular file: "<named> is not a regular file: <path>".
[[noreturn]] void refuse_not_regular(std::string_view named, std::string_view path,
                                     async::SourceLoc site = async::SourceLoc::current());

// A write that failed after the file was opened. what() is the failure followed by what became
// of the file: left as it was, put back as it was, or possibly cut short when even that failed.
class WriteError : public std::runtime_error {
 public:
  WriteError(const std::string& text, int32_t error_number, bool whole)
      : std::runtime_error(text), error_number(error_number), whole(whole) {}
  int32_t error_number;
  bool whole;  // the file holds its earlier content
};

// The whole content of the regular file at `path`, links followed. Raises the refusal above, or
// OSError for a failing call.
async::Async<std::string> read(std::string path);

// Replaces the content of the regular file at `path` (links followed) by `content`, creating it
// as `creation` says. Raises the refusal above, OSError when the open fails, WriteError after.
async::Async<void> write(std::string path, std::string content,
                         platform::Creation creation = platform::Creation::IfMissing);

// The same over an existing file, without following a final link, and only while the file holds
// exactly `expected`. Answers nothing when written, or the bytes found instead.
async::Async<std::optional<std::string>> write_over(std::string path, std::string content,
                                                    std::string expected);

// Raises what a finished replacement's outcome says when it is a failure, naming `path`: the
// refusal above, OSError for an open that failed, WriteError after. Callers that replace a file
// their own way (below a directory they walked to) answer the same as `write`.
void raise_failure(const platform::ContentReplacement& job, std::string_view path);

// The file a tool really wrote at `path` (in the workspace `workspace`), for its answer: `path`
// itself, or the file's real path when a link on the way (the last component or a directory)
// took it anywhere but there, so that an answer never names one file while another changed.
// Links above the workspace change nothing: the workspace is compared in its real form.
async::Async<std::string> file_named(std::string workspace, std::string path);

}  // namespace agent_tool::internal::tool_file
