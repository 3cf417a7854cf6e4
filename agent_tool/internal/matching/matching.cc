#include "agent_tool/internal/matching/matching.h"

#include <algorithm>
#include <cstring>

namespace agent_tool::internal::matching {

size_t NormalizedContent::to_input(size_t offset) const {
  const auto before = std::lower_bound(crlf_.begin(), crlf_.end(), offset);
  return offset + static_cast<size_t>(before - crlf_.begin());
}

namespace {

// Appends the input without the CR of each CR LF pair, recording where each pair's LF lands.
void strip_crlf(std::string_view input, std::string& out, std::vector<size_t>* positions) {
  out.reserve(input.size());
  size_t at = 0;
  while (at < input.size()) {
    const void* found = std::memchr(input.data() + at, '\r', input.size() - at);
    const size_t cr =
        found ? static_cast<size_t>(static_cast<const char*>(found) - input.data()) : input.size();
    out.append(input.substr(at, cr - at));
    if (cr == input.size()) break;
    if (cr + 1 < input.size() && input[cr + 1] == '\n') {
      if (positions) positions->push_back(out.size());
      out.push_back('\n');
      at = cr + 2;
    } else {
      out.push_back('\r');
      at = cr + 1;
    }
  }
}

bool has_crlf(std::string_view input) {
  for (size_t at = input.find('\r'); at != std::string_view::npos; at = input.find('\r', at + 1))
    if (at + 1 < input.size() && input[at + 1] == '\n') return true;
  return false;
}

// The four typographic quotes are E2 80 98, E2 80 99, E2 80 9C and E2 80 9D.
char straight_form(std::string_view text, size_t at) {
  if (at + 2 >= text.size() || text[at] != '\xE2' || text[at + 1] != '\x80') return 0;
  switch (text[at + 2]) {
    case '\x98':
    case '\x99':
      return '\'';
    case '\x9C':
    case '\x9D':
      return '"';
    default:
      return 0;
  }
}

// The quote-normalised text and, ascending, the positions in it of each replaced quote.
std::string quotes_with_map(std::string_view text, std::vector<size_t>* replaced) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '\xE2', text.size() - at);
    const size_t lead =
        found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    out.append(text.substr(at, lead - at));
    if (lead == text.size()) break;
    if (const char straight = straight_form(text, lead)) {
      if (replaced) replaced->push_back(out.size());
      out.push_back(straight);
      at = lead + 3;
    } else {
      out.push_back(text[lead]);
      at = lead + 1;
    }
  }
  return out;
}

// Where a match of the needle that starts at `at` ends in the text, reading each CR LF pair of
// the text as one LF; none when it does not match there.
std::optional<size_t> match_end(std::string_view text, size_t at, std::string_view needle) {
  const size_t n = text.size();
  for (const char c : needle) {
    const bool crlf = at + 1 < n && text[at] == '\r' && text[at + 1] == '\n';
    if (c == '\n') {
      if (crlf) {
        at += 2;
        continue;
      }
      if (at < n && text[at] == '\n') {
        ++at;
        continue;
      }
      return std::nullopt;
    }
    if (at >= n || text[at] != c || crlf) return std::nullopt;
    ++at;
  }
  return at;
}

}  // namespace

std::optional<Span> find_line_end_normalized_match(std::string_view text, std::string_view needle) {
  if (needle.empty()) return Span{0, 0};
  const std::string_view lead = needle.substr(0, needle.find('\n'));
  size_t from = 0;
  while (from <= text.size()) {
    size_t candidate = std::string_view::npos;
    if (!lead.empty()) {
      candidate = text.find(lead, from);
    } else {
      // A needle that starts with LF starts at an LF or at the CR of a CR LF pair.
      const size_t feed = text.find('\n', from);
      if (feed != std::string_view::npos) {
        candidate = feed;
        if (feed > 0 && text[feed - 1] == '\r') {
          // The pair was tried already when its CR lies before `from`.
          if (feed - 1 < from) {
            from = feed + 1;
            continue;
          }
          candidate = feed - 1;
        }
      }
    }
    if (candidate == std::string_view::npos) return std::nullopt;
    if (const std::optional<size_t> end = match_end(text, candidate, needle))
      return Span{candidate, *end};
    from = candidate + 1;
  }
  return std::nullopt;
}

NormalizedContent normalize_content_for_matching(std::string_view input) {
  NormalizedContent content;
  if (!has_crlf(input)) {
    content.view_ = input;
    return content;
  }
  content.owned_ = true;
  strip_crlf(input, content.copy_, &content.crlf_);
  return content;
}

std::string normalize_line_ends(std::string_view input) {
  std::string out;
  strip_crlf(input, out, nullptr);
  return out;
}

std::string normalize_quotes(std::string_view text) {
  return quotes_with_map(text, nullptr);
}

bool has_quote(std::string_view text) {
  if (text.find_first_of("'\"") != std::string_view::npos) return true;
  for (size_t at = text.find('\xE2'); at != std::string_view::npos; at = text.find('\xE2', at + 1))
    if (straight_form(text, at)) return true;
  return false;
}

std::optional<Span> find_quote_normalized_match(std::string_view haystack,
                                                std::string_view needle) {
  std::vector<size_t> replaced;
  const std::string hay = quotes_with_map(haystack, &replaced);
  const std::string pin = normalize_quotes(needle);
  const size_t found = std::string_view(hay).find(pin);
  if (found == std::string_view::npos) return std::nullopt;
  // Each replaced quote before an offset shifts it by the two bytes the quote lost.
  auto back = [&](size_t offset) {
    const auto before = std::lower_bound(replaced.begin(), replaced.end(), offset);
    return offset + 2 * static_cast<size_t>(before - replaced.begin());
  };
  return Span{back(found), back(found + pin.size())};
}

}  // namespace agent_tool::internal::matching
