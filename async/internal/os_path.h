// Texts handed to the operating system (paths, program names, arguments) and the contexts of
// errors about paths.
#pragma once

#include <string>
#include <string_view>

namespace async::internal::os_path {

// The zero-terminated bytes of a text for a system call. An encoded lone surrogate (which has no
// UTF-8 form) becomes U+FFFD, so such a text reaches the call as an ordinary, probably missing,
// name instead of stopping the process. Everything else passes unchanged; a zero byte cuts the
// text where the call reads it.
std::string encode(std::string_view text);

// "<context>: <quoted path>".
std::string path_context(std::string_view context, std::string_view path);
// "<context>: <quoted old> => <quoted new>".
std::string rename_context(std::string_view context, std::string_view from, std::string_view to);

}  // namespace async::internal::os_path
