/*
 * Reads a stream chunk in a single forward pass and adds its reasoning and content text to the
 * accumulator. A chunk is first compared with the shape of the last fully read one, in which case
 * only its content string is decoded; otherwise the whole text is walked and its shape remembered.
 * Anything unusual makes the readers return false, and the accumulator is written only after a
 * read has succeeded, so the caller can still give the same text to the general parser. The
 * scratch buffers carry both the decoded strings and the shape from one call to the next.
 */
#include "deepseek/internal/fast_chunk.h"

#include "x/utf.h"

namespace deepseek::client {
namespace {

// A forward reader over one chunk's JSON text for the fast path. Every method returns false on
// anything it does not accept; the caller then leaves the text to the general parser, which
// gives the exact error for text that is not JSON.
class FastJson {
 public:
  // The reader keeps pointers into the text and copies nothing, so the text must outlive it.
  explicit FastJson(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  [[gnu::always_inline]] void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  [[gnu::always_inline]] bool at_end() {
    skip_ws();
    return p_ == end_;
  }
  [[gnu::always_inline]] bool peek(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  // Moves past the character only when it matches; the white space before it is skipped either
  // way. A failed take can therefore be followed by a test for another character.
  [[gnu::always_inline]] bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // A key without escapes, followed by ':'.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    // The key is a view into the chunk's text, valid without a copy as long as that text is.
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return take(':');
  }
  // A string value decoded into `out` (the text is valid UTF-8 already).
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      // Finds the longest stretch that needs no decoding, so that it is appended in one go. The
      // loop stops at a quote, a backslash, a control character or the end of the text.
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      // Only a raw control character gets here without being a backslash, and JSON does not allow
      // one inside a string.
      if (*p_ != '\\') return false;
      if (!escape(out)) return false;
    }
  }
  bool literal(std::string_view word) {
    skip_ws();
    // What follows the word is not checked here. For "nullx" the literal matches, and the caller
    // then fails because it finds neither a comma nor a closing bracket.
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool skip_value(int depth = 0) {
    // Each nested array or object is one more recursive call, so the limit bounds the stack that
    // deeply nested text can use.
    if (depth > 256) return false;
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        while (p_ < end_ && *p_ != '"') {
          if (static_cast<unsigned char>(*p_) < 0x20) return false;
          if (*p_ == '\\') {
            // The escape is decoded into a throwaway string so that skipped values are held to the
            // same rules as read ones. It leaves the position after the escape, hence the continue
            // without a further step.
            std::string ignored;
            if (!escape(ignored)) return false;
            continue;
          }
          ++p_;
        }
        if (p_ == end_) return false;
        ++p_;
        return true;
      }
      case '{': {
        ++p_;
        if (take('}')) return true;
        for (;;) {
          std::string ignored;
          // Keys of skipped objects go through string(), which accepts escapes, because nobody
          // compares these names.
          if (!peek('"') || !string(ignored) || !take(':') || !skip_value(depth + 1)) return false;
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[': {
        ++p_;
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  bool number() {
    auto digits = [&] {
      const char* start = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
        ++p_;
      return p_ > start;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    // A leading zero ends the integer part. In "01" the number is 0 and the position stays at the
    // 1, where the caller expects a comma or a closing bracket and fails.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(char32_t& cp) {
    // The position moves only after four valid digits have been read; on failure it stays where it
    // was.
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = p_[i];
      unsigned digit;
      if (h >= '0' && h <= '9') {
        digit = unsigned(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = unsigned(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = unsigned(h - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * 16 + digit;
    }
    p_ += 4;
    return true;
  }
  // p_ at a backslash: the escape decoded as the general parser decodes it (a surrogate pair
  // joins, a lone surrogate becomes U+FFFD).
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* second = p_;
        p_ += 2;
        char32_t low;
        if (!hex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          p_ = second;
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char bytes[4];
    out.append(bytes, x::utf::encode_utf8(cp, bytes));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// What one delta object holds, for the fast path.
struct FastDelta {
  bool reasoning_content_is_string = false;
  bool reasoning_is_string = false;
  bool content_is_string = false;
  // Where the content string (quotes included) lies in the chunk's text.
  size_t content_begin = 0;
  size_t content_end = 0;
};

// Reads one delta object into the scratch buffers and flags. It returns false at the first thing
// it does not handle, perhaps with some buffers already overwritten, so the flags and buffers
// count only after true.
bool read_fast_delta(FastJson& json, StreamScratch& scratch, FastDelta& delta) {
  if (!json.take('{')) return false;
  if (json.take('}')) return true;
  bool seen_reasoning_content = false, seen_reasoning = false, seen_content = false;
  for (;;) {
    std::string_view name;
    if (!json.key(name)) return false;
    auto string_or_other = [&](bool& seen, bool& is_string, std::string& into) {
      if (seen) return false;  // a repeated key: the general parser decides which counts
      seen = true;
      if (json.peek('"')) {
        is_string = true;
        return json.string(into);
      }
      return json.skip_value();
    };
    bool ok;
    if (name == "reasoning_content") {
      ok = string_or_other(seen_reasoning_content, delta.reasoning_content_is_string,
                           scratch.reasoning_content);
    } else if (name == "reasoning") {
      ok = string_or_other(seen_reasoning, delta.reasoning_is_string, scratch.reasoning);
    } else if (name == "content") {
      // White space is skipped first so that content_begin lies on the opening quote. The
      // remembered prefix then includes that white space, and the next chunk must repeat it.
      json.skip_ws();
      delta.content_begin = json.offset();
      ok = string_or_other(seen_content, delta.content_is_string, scratch.content);
      delta.content_end = json.offset();
    } else if (name == "tool_calls") {
      ok = json.literal("null");  // fragments of tool calls take the general path
    } else {
      ok = json.skip_value();
    }
    if (!ok) return false;
    if (json.take('}')) return true;
    if (!json.take(',')) return false;
  }
}

}  // namespace

namespace {

bool read_fast_chunk(std::string_view data, StreamScratch& scratch, FastDelta& delta,
                     bool& has_delta);

// The chunk's content string read alone, when the rest of the chunk repeats the last shape.
bool apply_same_shape(std::string_view data, StreamScratch& scratch, FastDelta& delta) {
  const std::string& prefix = scratch.shape_prefix;
  const std::string& suffix = scratch.shape_suffix;
  // The two extra bytes are the quotes of an empty string. The length test also keeps prefix and
  // suffix from overlapping in a short text, which would make the substr length below wrap around.
  if (!scratch.has_shape || data.size() < prefix.size() + suffix.size() + 2 ||
      !data.starts_with(prefix) || !data.ends_with(suffix)) {
    return false;
  }
  std::string_view middle = data.substr(prefix.size(), data.size() - prefix.size() - suffix.size());
  if (middle.front() != '"') return false;
  FastJson value(middle);
  // The string must fill the whole middle. If the middle is "a","x":"b", the string ends at offset
  // 3 of 11, so the chunk has another field there and needs the full read.
  if (!value.string(scratch.content) || value.offset() != middle.size()) return false;
  delta.content_is_string = true;
  // The reasoning buffers still hold the text of the last full read, and it is right for this
  // chunk too, since the bytes outside the content string are the same.
  delta.reasoning_content_is_string = scratch.shape_reasoning_content;
  delta.reasoning_is_string = scratch.shape_reasoning;
  return true;
}

}  // namespace

bool apply_stream_data_fast(StreamAccumulator& accumulator, std::string_view data,
                            StreamScratch& scratch, DeltaFragments& fragments) {
  FastDelta delta;
  bool has_delta = apply_same_shape(data, scratch, delta);
  // No output but scratch has been touched when this returns false, so the general parser can
  // apply the whole chunk without adding any text twice.
  if (!has_delta && !read_fast_chunk(data, scratch, delta, has_delta)) return false;
  fragments = {};
  // A chunk without a delta object, such as one with an empty choices array, is accepted and adds
  // nothing.
  if (!has_delta) return true;
  // A string in reasoning_content wins even when it is empty; reasoning is looked at only when the
  // other is absent or not a string.
  const std::string* reasoning = delta.reasoning_content_is_string ? &scratch.reasoning_content
                                 : delta.reasoning_is_string       ? &scratch.reasoning
                                                                   : nullptr;
  if (reasoning && !reasoning->empty()) {
    accumulator.reasoning += *reasoning;
    // The fragments point into the scratch buffers, so they must be used or copied before the next
    // chunk is read with the same scratch.
    fragments.reasoning = *reasoning;
  }
  if (delta.content_is_string && !scratch.content.empty()) {
    accumulator.content += scratch.content;
    fragments.content = scratch.content;
  }
  return true;
}

namespace {

// The whole chunk read by the fast reader; remembers its shape when it has a content string.
bool read_fast_chunk(std::string_view data, StreamScratch& scratch, FastDelta& delta,
                     bool& has_delta) {
  // The old shape is dropped before anything is read, because this read may overwrite the
  // reasoning buffers the shape relies on. If the read fails half-way, no shape is left that would
  // pair with the wrong text.
  scratch.has_shape = false;
  FastJson json(data);
  if (!json.take('{')) return false;
  bool seen_choices = false;
  if (!json.take('}')) {
    for (;;) {
      std::string_view name;
      if (!json.key(name)) return false;
      bool ok;
      if (name == "choices") {
        // A repeated key is left to the general parser, since two values would both have been
        // applied here.
        if (seen_choices) return false;
        seen_choices = true;
        if (json.take('[')) {
          ok = true;
          if (!json.take(']')) {
            // The first choice: its "delta" when that is an object.
            if (json.take('{')) {
              bool seen_delta = false;
              if (!json.take('}')) {
                for (;;) {
                  std::string_view field;
                  if (!json.key(field)) return false;
                  if (field == "delta") {
                    if (seen_delta) return false;
                    seen_delta = true;
                    if (json.peek('{')) {
                      if (!read_fast_delta(json, scratch, delta)) return false;
                      has_delta = true;
                    } else if (!json.skip_value()) {
                      return false;
                    }
                  } else if (!json.skip_value()) {
                    return false;
                  }
                  if (json.take('}')) break;
                  if (!json.take(',')) return false;
                }
              }
            } else if (!json.skip_value()) {
              return false;
            }
            // Further choices are only checked for form and skipped; the reply is built from the
            // first one.
            while (!json.take(']')) {
              if (!json.take(',') || !json.skip_value()) return false;
            }
          }
        } else {
          ok = json.skip_value();
        }
      } else if (name == "usage" || name == "error") {
        ok = json.literal("null");  // a present value takes the general path
      } else {
        ok = json.skip_value();
      }
      if (!ok) return false;
      if (json.take('}')) break;
      if (!json.take(',')) return false;
    }
  }
  // Text after the closing brace means the data is not one JSON object, so it is refused.
  if (!json.at_end()) return false;
  if (has_delta && delta.content_is_string) {
    // For {"choices":[{"delta":{"content":"Hi"}}]} the prefix ends with the colon after "content"
    // and the suffix is }}]}. Both quotes belong to neither part, so the next chunk's string can
    // have any length.
    scratch.shape_prefix.assign(data.substr(0, delta.content_begin));
    scratch.shape_suffix.assign(data.substr(delta.content_end));
    scratch.shape_reasoning_content = delta.reasoning_content_is_string;
    scratch.shape_reasoning = delta.reasoning_is_string;
    scratch.has_shape = true;
  }
  return true;
}

}  // namespace

}  // namespace deepseek::client
