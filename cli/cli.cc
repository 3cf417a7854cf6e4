/*
 * Turns raw command-line text into checked values and printable text, and builds the option list
 * shared by the levels of the agent's command tree. A number goes through a strict 64-bit reader
 * first and is then narrowed to a positive 32-bit value, with one error wording for every way it
 * can fail. Text bound for the terminal is stripped of controls, trimmed, and then copied code
 * point by code point up to a limit. The table of provider keys feeds both the hidden options and
 * the lookup of a family's variable, so the two stay in step.
 */
#include "cli/cli.h"

#include <cstddef>

#include "deepseek/model.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

namespace cli {

namespace {

// Anything that is not a digit or letter gives 99, which is above every base in use, so the
// caller's single `digit >= base` test rejects stray characters as well as digits too large for
// the base, such as the 8 in "0o8".
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The integer syntax of the command line; false when `text` is not such a number or leaves the
// 64-bit range.
bool read_int64(std::string_view text, int64_t& out) {
  // `out` is written only on success. A sign comes before the base prefix, as in "+0x7fff_ffff",
  // and a second sign is rejected as a non-digit.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // A prefix needs a character after the zero, so a lone "0" stays decimal. Leading zeros do not
  // select octal: "007" has the marker '0', keeps base 10 and reads as 7.
  if (i + 1 < text.size() && text[i] == '0') {
    char marker = text[i + 1];
    if (marker == 'x' || marker == 'X') base = 16;
    if (marker == 'o' || marker == 'O') base = 8;
    if (marker == 'b' || marker == 'B') base = 2;
    if (base != 10) i += 2;
  }
  // Magnitudes up to 2^63 fit in unsigned; the sign is applied after.
  uint64_t magnitude = 0;
  bool any_digit = false;
  bool after_underscore = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore must follow a digit directly. The prefix does not count as one, so "0x_1"
      // fails here, as do "_1" and "1__0"; a trailing underscore is caught after the loop.
      if (!any_digit || after_underscore) return false;
      after_underscore = true;
      continue;
    }
    int digit = digit_value(c);
    if (digit >= base) return false;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // magnitude 1844674407370955161, a next digit of 5 just fits 64 bits, while 6 lowers the
    // quotient to 1844674407370955160 and is refused.
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    any_digit = true;
    after_underscore = false;
  }
  if (!any_digit || after_underscore) return false;
  // The negative range reaches one further than the positive one. Negating in unsigned arithmetic
  // lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  if (magnitude > limit) return false;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// Zero, negatives, values above INT32_MAX and malformed text share one message. The range test
// must come before the cast, which would otherwise cut a large value down to an unrelated 32-bit
// one.
int32_t parse_positive_int(std::string_view text, std::string_view label) {
  int64_t value = 0;
  if (!read_int64(text, value) || value <= 0 || value > INT32_MAX) {
    throw x::Failure(std::string(label) + " must be a positive integer, got: " + std::string(text));
  }
  return static_cast<int32_t>(value);
}

// The prefix is tested first, so a usage error that quotes " FAILED: " from the user's own words
// is kept whole instead of being cut at that marker.
std::string failure_message(std::string_view text) {
  constexpr std::string_view prefix = "error: ";
  if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  return x::text::failure_message(text);
}

std::string_view trim(std::string_view text) {
  return x::text::trim(text);
}

bool is_blank(std::string_view text) {
  return x::text::is_blank(text);
}

std::string terminal_safe_line(std::string_view raw, int32_t max) {
  // Escape sequences go whole and bidirectional controls too, not only the control bytes: what
  // an ESC would leave ("[31m") is noise, and a right-to-left override turns the line around.
  const std::string plain = x::text::without_controls(trim(raw));
  // Trimmed again because removing a control sequence can expose spaces that it had shielded at
  // either end. `text` is a view into `plain`, which must stay alive until the loop ends.
  std::string_view text = trim(plain);
  std::string out;
  out.reserve(text.size());
  int32_t written = 0;
  bool after_space = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Checked before reading the next character, so the ellipsis appears only when input remains:
    // with max 5, "abcde" is unchanged and "abcdef" becomes "abcde…". The ellipsis itself is not
    // counted in `max`.
    if (written >= max) {
      out += "\u2026";
      break;
    }
    int length = x::utf::sequence_length(p, end);
    char32_t cp = 0xFFFD;
    std::string_view bytes;
    if (length > 0) {
      bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      cp = x::utf::code_point_of(p, length);
      p += length;
    } else {
      bytes = "\uFFFD";
      ++p;
    }
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r') {
      if (!after_space) {
        out += ' ';
        ++written;
        after_space = true;
      }
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // dropped without trace
    } else {
      out += bytes;
      ++written;
      after_space = false;
    }
  }
  return out;
}

namespace {

// Provider keys come from their variables and stay out of help.
struct KeyOption {
  deepseek::ModelFamily family;
  std::string_view option;
  std::string_view variable;
};
// Row order matters: the options are created in this order, and the first row is also the fallback
// of provider_key_variable for a family that has no row.
constexpr KeyOption key_options[] = {
    {deepseek::ModelFamily::DeepSeek, "deepseek-api-key", "DEEPSEEK"},
    {deepseek::ModelFamily::Kimi, "kimi-api-key", "KIMI"},
    {deepseek::ModelFamily::Glm, "glm-api-key", "GLM"}};

}  // namespace

std::string_view provider_key_variable(deepseek::ModelFamily family) {
  for (const KeyOption& key : key_options) {
    if (key.family == family) return key.variable;
  }
  return key_options[0].variable;
}

std::vector<Option> agent_shared_options(bool global) {
  // Static, so the text outlives the returned options even where they merely refer to it.
  static const std::string default_model(
      deepseek::Model::DeepSeek(deepseek::DsVariant::Flash).to_string());

  std::vector<Option> options;
  // One general key, three provider keys from the table and eight further options.
  options.reserve(12);
  options.push_back({"api-key", "API key for the selected chat provider.", "", {""}});
  for (const KeyOption& key : key_options) {
    options.push_back({key.option, "", key.variable, {""}, false, true});
  }
  options.push_back({"model",
                     "Chat model: deepseek-flash, deepseek-v4-pro, kimi-k2.7-code, "
                     "kimi-k2.7-code-highspeed, glm-5.3, or glm-5.3-flash.",
                     "HALYARD_MODEL",
                     {default_model}});
  options.push_back(
      {"api-url", "OpenAI-compatible chat completions endpoint.", "HALYARD_API_URL", {""}});
  // No default is listed, so when neither the command line nor the environment supplies a value
  // the parser records none, and the caller can tell that the option was omitted. The backoff and
  // step limit below work the same way.
  options.push_back({"retry-attempts",
                     "Total tries per model request before giving up on a retryable failure "
                     "(429, 5xx, or a transport error); 1 disables retrying. Omit for the client "
                     "default.",
                     "HALYARD_RETRY_ATTEMPTS"});
  options.push_back({"retry-backoff-ms",
                     "Delay before the first model-request retry; it doubles per attempt, capped "
                     "at 60s. Omit for the client default.",
                     "HALYARD_RETRY_BACKOFF_MS"});
  options.push_back({"max-steps",
                     "Maximum agent steps per turn; omit to bound turns by the model's context "
                     "window instead (a checkpoint summary carries each turn into the next).",
                     "HALYARD_MAX_STEPS"});
  options.push_back({"thinking",
                     "Model thinking mode: no, high, or max; GLM maps no to low effort.",
                     "HALYARD_THINKING",
                     {"high"}});
  options.push_back(
      {.name = "session", .help = "Create or resume this durable session id.", .is_name = true});
  options.push_back({.name = "session-root",
                     .help = "Directory containing durable Halyard sessions.",
                     .defaults = {".halyard"},
                     .is_name = true});
  // Set in one pass at the end so that no entry can miss it. The parser uses this field to decide
  // whether the levels below inherit an option.
  for (Option& option : options)
    option.global = global;
  return options;
}

}  // namespace cli
