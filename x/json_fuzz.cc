// Parses arbitrary bytes; whatever parses must write, reparse and write again to the same text.
// The UTF layer is checked against itself on the same input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "x/json.h"
#include "x/utf.h"

namespace {

// Aborts rather than returning an error, so libFuzzer records the failing input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

void check_utf(std::string_view text) {
  const x::utf::Result validation = x::utf::validate_utf8(text);
  std::u16string wide;
  const x::utf::Result conversion = x::utf::utf8_to_utf16(text, wide);
  check(validation.ok == conversion.ok);
  const std::string lossy = x::utf::utf8_lossy(text);
  check(x::utf::is_valid_utf8(lossy));
  if (!validation.ok) {
    check(conversion.position == validation.position);
    check(lossy != text);
    return;
  }
  check(lossy == text);
  check(wide.size() == x::utf::utf16_length(text));
  check(x::utf::to_utf8(wide) == text);
  const std::size_t limit = text.size() / 3;
  const std::string_view cut = x::utf::truncate_utf16(text, limit);
  check(x::utf::is_valid_utf8(cut));
  check(x::utf::utf16_length(cut) <= limit);
  // A character outside the basic plane takes two UTF-16 units and cannot be split, so the cut may
  // stop one short. Two such characters and an "a" are 9 bytes: the limit is 3, the cut holds 2
  // units, and 2 + 1 >= 3.
  check(x::utf::utf16_length(cut) + 1 >= std::min(limit, wide.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_utf(text);
  x::json::Json value;
  try {
    value = x::json::parse(text, 256);
  } catch (const x::json::ParseError& error) {
    // The position equals size when the input ends too early.
    check(error.position() <= size);
    return 0;
  }
  const std::string first = x::json::to_string(value);
  check(x::utf::is_valid_utf8(first));
  // Outside the try block, so a ParseError on the writer's own text escapes and ends the run as a
  // failure.
  const x::json::Json again = x::json::parse(first, 256);
  check(x::json::to_string(again) == first);
  check(again == value);
  return 0;
}
