// Reading the result file a child run wrote for its parent. The child is another process that
// may have put anything at that path, so the parent takes only a plain, modest file: a regular
// file named directly (a link is refused, never followed; a FIFO or a device is refused without
// waiting on it), at most max_result_file_bytes long, holding UTF-8 text.
//
//   ResultFileText read = co_await read_result_file(path);
//   if (auto* text = std::get_if<ResultFileText::Text>(&read.value)) ... parse text->text ...
//   Missing: no file at the path; Unreadable: one line on what is wrong with it, in words (a
//   refused read: "<path> (Permission denied): <why, from the folders above>").
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "async/async.h"

namespace halyard_protocol {

inline constexpr int64_t max_result_file_bytes = 16 * 1024 * 1024;

struct ResultFileText {
  struct Text {
    std::string text;  // valid UTF-8
  };
  struct Missing {};
  struct Unreadable {
    std::string text;
  };
  std::variant<Text, Missing, Unreadable> value;
};

// Raises only cancellation.
async::Async<ResultFileText> read_result_file(std::string path);

}  // namespace halyard_protocol
