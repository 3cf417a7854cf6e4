/*
 * Runs in_words over a table of raw error texts and compares each result with the expected
 * sentence. The rows cover both OSError spellings, quoted and bare Failure forms, nesting, and
 * input that must come back unchanged.
 */
#include "x/words.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Words, RawFormsAreSaidInWords) {
  struct Case {
    std::string_view what;
    // Each nesting level adds a layer of backslashes, on top of the one C++ itself needs. In the
    // nested row, reading the Failure literal strips one layer and reading the OSError literal the
    // next, which leaves "/p" as a plain quoted path.
    std::string_view text;
    // Equals `text` where nothing may be replaced: in MyOSError the letter before the O rules a
    // form out. In "no file (a)" the inner parentheses are counted, so the form ends at the second
    // closing one.
    std::string_view words;
  } cases[] = {
      {"text without a form stays", "could not lock: cannot write /a (Permission denied)",
       "could not lock: cannot write /a (Permission denied)"},
      {"an OSError naming a call",
       "unreadable result: OSError(\"@fs.read_file(): Permission denied\")",
       "unreadable result: cannot read: Permission denied"},
      {"an OSError naming a path",
       "OSError(\"@fs.open(): \\\"/s/notes.txt/session-title\\\": Not a directory\")",
       "cannot open /s/notes.txt/session-title (Not a directory)"},
      {"an OSError of a rename",
       "OSError(\"@fs.rename(): \\\"/a\\\" => \\\"/b\\\": Is a directory\")",
       "cannot rename /a to /b (Is a directory)"},
      {"a path with a quote and a line feed",
       "OSError(\"@fs.mkdir(): \\\"/a\\\\\\\"b\\\\nc\\\": File exists\")",
       "cannot create /a\"b\nc (File exists)"},
      {"an OSError of the runtime itself", "OSError(\"runtime internal: poll_wait: Bad file\")",
       "runtime internal: poll_wait: Bad file"},
      {"an OSError's debug form", "<@os_error.OSError: \"@fs.File::size(): No such device\">",
       "cannot look at: No such device"},
      {"a quoted failure inside a sentence",
       "agent failed: Model request failed: Failure(\"DeepSeek API error 400: bad request\"). "
       "This error cannot be retried.",
       "agent failed: Model request failed: DeepSeek API error 400: bad request. This error "
       "cannot be retried."},
      {"a failure with its site", "agent failed: Failure(tools.cc:3:1-9 FAILED: no file (a))",
       "agent failed: no file (a)"},
      {"a quoted failure with its site", "Failure(\"x.cc:1:1-2 FAILED: the end\")", "the end"},
      {"a failure never closed runs to the end", "x Failure(s FAILED: half", "x half"},
      {"forms nested in forms",
       "Failure(\"s FAILED: OSError(\\\"@fs.open(): \\\\\\\"/p\\\\\\\": Permission denied\\\")\")",
       "cannot open /p (Permission denied)"},
      {"a quote never closed is left", "OSError(\"@fs.open(): x", "OSError(\"@fs.open(): x"},
      {"a longer name is not a form", "MyOSError(\"x\") NoFailure(y)",
       "MyOSError(\"x\") NoFailure(y)"},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it.
  for (const Case& c : cases)
    EXPECT_EQ(x::words::in_words(c.text), c.words) << c.what;
}

}  // namespace
