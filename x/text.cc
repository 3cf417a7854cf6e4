#include "x/text.h"

#include "x/words.h"

namespace x::text {

std::string_view trim(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string_view trim_end(std::string_view text, std::string_view set) {
  size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool is_blank(std::string_view text, std::string_view set) {
  return text.find_first_not_of(set) == std::string_view::npos;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Appends the short escape of `c` to `out`: a backslash's, \b \t \n \r, a quote's where `quote`
// is set and \f where `form_feed` is. False where `c` has none.
bool append_short_escape(char32_t c, bool quote, bool form_feed, std::string& out) {
  const char* escape = nullptr;
  switch (c) {
    case '"':
      if (quote) escape = "\\\"";
      break;
    case '\\':
      escape = "\\\\";
      break;
    case '\b':
      escape = "\\b";
      break;
    case '\f':
      if (form_feed) escape = "\\f";
      break;
    case '\t':
      escape = "\\t";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\r':
      escape = "\\r";
      break;
  }
  if (escape == nullptr) return false;
  out += escape;
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (append_short_escape(static_cast<unsigned char>(c), true, false, out)) continue;
    if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u{";
      out += kHex[(c >> 4) & 15];
      out += kHex[c & 15];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// The code points for_terminal escapes beside the backslash: C0, DEL, C1 and bidirectional
// controls.
bool is_escaped_control(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || is_bidi_control(code);
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 where
// none starts there.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The code point at the start of `text` and its bytes; where no UTF-8 sequence starts there, its
// first byte alone, marked so.
struct CodePoint {
  char32_t code = 0;
  std::size_t length = 1;
  bool utf8 = false;
};

CodePoint code_point_at(std::string_view text) {
  CodePoint point;
  const std::size_t length = utf8_sequence(text, point.code);
  if (length == 0) {
    point.code = static_cast<unsigned char>(text[0]);
    return point;
  }
  point.length = length;
  point.utf8 = true;
  return point;
}

}  // namespace

std::string for_terminal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (CodePoint point; !text.empty(); text.remove_prefix(point.length)) {
    point = code_point_at(text);
    if (!point.utf8) {
      out += "\\x";
      out += kHex[point.code >> 4];
      out += kHex[point.code & 15];
    } else if (append_short_escape(point.code, false, true, out)) {
      continue;
    } else if (is_escaped_control(point.code)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(point.code >> shift) & 15];
    } else {
      out.append(text.data(), point.length);
    }
  }
  return out;
}

namespace {

// Whether for_terminal would change `text` beyond its backslashes: text made safe once is not
// made safe again, so a name escaped where a line was composed keeps its one escape.
bool holds_unsafe(std::string_view text) {
  for (CodePoint point; !text.empty(); text.remove_prefix(point.length)) {
    point = code_point_at(text);
    if (!point.utf8 || is_escaped_control(point.code)) return true;
  }
  return false;
}

// The bytes of the escape sequence or control string that starts at `text` with `code` (ESC, or a
// C1 control of `length` bytes), as ECMA-48 lays them out: CSI parameters, intermediates and a
// final byte; a control string (OSC, DCS, SOS, PM, APC) up to BEL or a string terminator, or to
// the end of the text; ESC with intermediates and a final byte. The control's own bytes alone
// where it opens none.
std::size_t escape_sequence(std::string_view text, char32_t code, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t at = length;
  char32_t opener = code;
  if (code == 0x1B) {
    if (at >= text.size()) return at;
    const unsigned char next = byte(at);
    if (next >= 0x40 && next <= 0x5F) {
      // ESC followed by 0x40-0x5F is the 7-bit form of the C1 control 0x80-0x9F.
      opener = 0x40 + next;
      ++at;
    } else {
      while (at < text.size() && byte(at) >= 0x20 && byte(at) <= 0x2F)
        ++at;
      if (at < text.size() && byte(at) >= 0x30 && byte(at) <= 0x7E) ++at;
      return at;
    }
  }
  if (opener == 0x9B) {
    while (at < text.size() && byte(at) >= 0x30 && byte(at) <= 0x3F)
      ++at;
    while (at < text.size() && byte(at) >= 0x20 && byte(at) <= 0x2F)
      ++at;
    if (at < text.size() && byte(at) >= 0x40 && byte(at) <= 0x7E) ++at;
    return at;
  }
  const bool control_string =
      opener == 0x90 || opener == 0x98 || opener == 0x9D || opener == 0x9E || opener == 0x9F;
  if (!control_string) return at;
  while (at < text.size()) {
    const unsigned char c = byte(at);
    if (c == 0x07) return at + 1;
    if (c == 0x1B && at + 1 < text.size() && byte(at + 1) == '\\') return at + 2;
    if (c == 0xC2 && at + 1 < text.size() && byte(at + 1) == 0x9C) return at + 2;
    ++at;
  }
  return at;
}

}  // namespace

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t taken = 0; !text.empty(); text.remove_prefix(taken)) {
    const CodePoint point = code_point_at(text);
    taken = point.length;
    if (!point.utf8) {
      out += "\uFFFD";
    } else if (point.code == '\t' || point.code == '\n' || point.code == '\r') {
      out += static_cast<char>(point.code);
    } else if (point.code == 0x1B || (point.code >= 0x80 && point.code <= 0x9F)) {
      taken = escape_sequence(text, point.code, point.length);
    } else if (!is_escaped_control(point.code)) {
      out.append(text.data(), point.length);
    }
  }
  return out;
}

std::string terminal_line(std::string_view kind, std::string_view text) {
  const std::string words = words::in_words(text);
  std::string line(kind);
  line += ": ";
  line += holds_unsafe(words) ? for_terminal(words) : words;
  line += '\n';
  return line;
}

std::string failure_message(std::string_view text) {
  constexpr std::string_view marker = " FAILED: ";
  size_t found = text.rfind(marker);
  if (found == std::string_view::npos) return std::string(text);
  std::string_view message = text.substr(found + marker.size());
  if (!message.empty() && message.back() == ')') message.remove_suffix(1);
  return std::string(message);
}

}  // namespace x::text
