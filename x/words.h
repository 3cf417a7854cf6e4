#pragma once

// x::words — the raw forms of errors said in words, for the lines a user (or a model) reads.
//
// A failure's one-line rendering is a debug form: `OSError("@fs.read_file(): Permission denied")`,
// `Failure("DeepSeek API error 400: bad request")`, `Failure(<site> FAILED: <message>)`. Texts
// built from such renderings travel far (a child's result, a turn's terminal, an error a command
// ends with); where one is shown, in_words gives its cause as a sentence says it:
//
//   in_words("unreadable: OSError(\"@fs.open(): \\\"/a/b\\\": Permission denied\")")
//     == "unreadable: cannot open /a/b (Permission denied)"
//   in_words("Model request failed: Failure(\"API error 400: bad\"). Not retried.")
//     == "Model request failed: API error 400: bad. Not retried."
//   in_words("agent failed: Failure(tools.cc:3:1-9 FAILED: no such file)")
//     == "agent failed: no such file"
//
// Every form is replaced wherever it stands, nested forms too; other text is left as it is, and a
// form that does not parse (a quote never closed) is left alone.

#include <string>
#include <string_view>

namespace x::words {

std::string in_words(std::string_view text);

}  // namespace x::words
