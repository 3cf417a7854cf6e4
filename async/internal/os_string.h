#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace async::internal::os_string {

// The bytes handed to the operating system for a text: its UTF-8 form. std::string keeps a zero
// byte after the last one, so the result can go to C as a NUL-terminated string. A text holding
// an encoded lone surrogate is a programming error and aborts the process.
std::string encode(std::string_view text);

// The text in C memory at address + offset: `length` bytes, or up to the first zero byte when no
// length is given. Invalid UTF-8 is replaced, one U+FFFD per invalid sequence.
std::string decode(const void* address, int32_t offset, std::optional<int32_t> length);

// Valid UTF-8 from any bytes, one U+FFFD per maximal invalid subsequence.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace async::internal::os_string
