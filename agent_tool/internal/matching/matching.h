// Makes a file's text and a model's search string comparable across CR LF line ends and
// typographic quotes, keeping the way back to offsets in the text as it was. Everything works
// on UTF-8 bytes: a byte search over valid UTF-8 finds exactly the matches a search over
// characters finds, and every offset here is a byte offset.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::internal::matching {

// A text with every CR LF pair made a single LF. Without a CR LF pair the input is not copied:
// text() then views the input, which must outlive this value.
class NormalizedContent {
 public:
  std::string_view text() const { return owned_ ? std::string_view(copy_) : view_; }
  // Offset in the input of the byte at `offset` of text(); the input's length for the end.
  size_t to_input(size_t offset) const;
  // Where each LF made from a CR LF pair sits in text(), ascending.
  const std::vector<size_t>& crlf_positions() const { return crlf_; }

 private:
  friend NormalizedContent normalize_content_for_matching(std::string_view input);
  bool owned_ = false;
  std::string_view view_;
  std::string copy_;
  std::vector<size_t> crlf_;
};

NormalizedContent normalize_content_for_matching(std::string_view input);
// As above, always as an owned string (for needles).
std::string normalize_line_ends(std::string_view input);

// U+2018 and U+2019 become "'", U+201C and U+201D become '"'; nothing else changes.
std::string normalize_quotes(std::string_view text);
// True when the text holds a straight or one of the four typographic quotes; a needle without
// one matches quote-normalised only where it already matches exactly.
bool has_quote(std::string_view text);

struct Span {
  size_t start = 0;
  size_t end = 0;
};

// The first match of a needle without CR LF pairs in the CR LF-normalised form of the text, as
// a span of the text itself (the same span normalize_content_for_matching and its offsets give),
// found without copying the text.
std::optional<Span> find_line_end_normalized_match(std::string_view text, std::string_view needle);

// The first match of the needle in the haystack with both quote-normalised, as a byte span of
// the haystack itself (a typographic quote is three bytes where its straight form is one).
std::optional<Span> find_quote_normalized_match(std::string_view haystack, std::string_view needle);

struct EditMatch {
  Span span;
  bool quote_normalized = false;
};

// One pass over the text for a needle without CR LF pairs that holds a quote: the first match
// find_line_end_normalized_match gives, or failing one anywhere, the first match of the
// quote-normalised needle in the CR LF- and quote-normalised text, as a span of the text itself.
// Neither normalised copy is made: the search anchors on a run of the needle without quotes and
// line feeds and reads the text around each place of it unit by unit.
std::optional<EditMatch> find_edit_match(std::string_view text, std::string_view needle);

}  // namespace agent_tool::internal::matching
