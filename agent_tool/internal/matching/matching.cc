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

// The first place of a non-empty pattern in the text at or after `from` (memmem is quicker than
// the first-byte scan of std::string_view::find on text where that byte is common).
size_t find_bytes(std::string_view text, std::string_view pattern, size_t from) {
  if (from > text.size() || text.size() - from < pattern.size()) return std::string_view::npos;
  const void* found =
      ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
  return found ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
               : std::string_view::npos;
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

// Reading a text for matching goes unit by unit: with kQuotes a typographic quote is one unit
// read as its straight form, with kCrLf a CR LF pair is one unit read as LF, and any other byte is
// a unit of its own. A match of a pattern is a run of units whose readings are the pattern's
// bytes. Both kinds of unit are recognised from their own bytes alone and never overlap, so a
// text splits into units the same way wherever it is read from.
struct Unit {
  char value;
  size_t size;
};

template <bool kQuotes, bool kCrLf>
Unit unit_at(std::string_view text, size_t at) {
  if (kQuotes)
    if (const char straight = straight_form(text, at)) return {straight, 3};
  if (kCrLf && text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return {'\n', 2};
  return {text[at], 1};
}

// The size of the unit that ends at `at`, which must be where a unit starts (or the end).
template <bool kQuotes, bool kCrLf>
size_t unit_size_before(std::string_view text, size_t at) {
  if (kQuotes && at >= 3 && straight_form(text, at - 3)) return 3;
  if (kCrLf && at >= 2 && text[at - 2] == '\r' && text[at - 1] == '\n') return 2;
  return 1;
}

template <bool kQuotes, bool kCrLf>
bool unit_starts_at(std::string_view text, size_t at) {
  if (kQuotes &&
      ((at >= 1 && straight_form(text, at - 1)) || (at >= 2 && straight_form(text, at - 2))))
    return false;
  return !(kCrLf && at >= 1 && at < text.size() && text[at - 1] == '\r' && text[at] == '\n');
}

// Where the pattern's match that starts with the unit at `at` ends; none when it does not match.
template <bool kQuotes, bool kCrLf>
std::optional<size_t> unit_match_end(std::string_view text, size_t at, std::string_view pattern) {
  for (const char c : pattern) {
    if (at >= text.size()) return std::nullopt;
    const Unit unit = unit_at<kQuotes, kCrLf>(text, at);
    if (unit.value != c) return std::nullopt;
    at += unit.size;
  }
  return at;
}

// The longest run of a normalised pattern without a quote or a line feed: wherever the pattern
// matches, this run stands in the text byte for byte, with or without quote normalisation.
struct Anchor {
  std::string_view bytes;
  size_t offset = 0;  // pattern bytes before it
};

std::optional<Anchor> choose_anchor(std::string_view pattern) {
  std::optional<Anchor> best;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t end = std::min(pattern.find_first_of("'\"\n", at), pattern.size());
    if (end > at && (!best || end - at > best->bytes.size()))
      best = Anchor{pattern.substr(at, end - at), at};
    at = end + 1;
  }
  return best;
}

// Calls visit(hit) for each place of the anchor in the text, in order, until it returns true.
template <typename Visit>
void for_each_anchor_hit(std::string_view text, const Anchor& anchor, Visit&& visit) {
  for (size_t hit = find_bytes(text, anchor.bytes, 0); hit != std::string_view::npos;
       hit = find_bytes(text, anchor.bytes, hit + 1))
    if (visit(hit)) return;
}

// The earliest match of one pattern among those whose anchor sits at the hits it is shown.
template <bool kQuotes, bool kCrLf>
struct Candidate {
  std::string_view pattern;
  size_t before;  // pattern bytes before the anchor, one unit each in the text
  std::optional<Span> best;

  void try_hit(std::string_view text, size_t hit) {
    size_t start = hit;
    for (size_t unit = 0; unit < before; ++unit) {
      if (start == 0) return;
      start -= unit_size_before<kQuotes, kCrLf>(text, start);
    }
    if (best && start >= best->start) return;
    if (!unit_starts_at<kQuotes, kCrLf>(text, start)) return;
    if (const auto end = unit_match_end<kQuotes, kCrLf>(text, start, pattern))
      best = Span{start, *end};
  }

  // True once no later hit can give an earlier start: a unit is at most three bytes.
  bool settled(size_t hit) const {
    constexpr size_t kWidest = kQuotes ? 3 : kCrLf ? 2 : 1;
    return best && hit >= best->start + kWidest * before;
  }
};

// The quote-normalised search through a normalised copy of the haystack and the positions of
// its replaced quotes; for patterns that are nothing but quotes and line feeds.
std::optional<Span> find_in_quote_normalized_copy(std::string_view haystack, std::string_view pin) {
  std::vector<size_t> replaced;
  const std::string hay = quotes_with_map(haystack, &replaced);
  const size_t found = std::string_view(hay).find(pin);
  if (found == std::string_view::npos) return std::nullopt;
  // Each replaced quote before an offset shifts it by the two bytes the quote lost.
  auto back = [&](size_t offset) {
    const auto before = std::lower_bound(replaced.begin(), replaced.end(), offset);
    return offset + 2 * static_cast<size_t>(before - replaced.begin());
  };
  return Span{back(found), back(found + pin.size())};
}

}  // namespace

std::optional<Span> find_line_end_normalized_match(std::string_view text, std::string_view needle) {
  if (needle.empty()) return Span{0, 0};
  const std::string_view lead = needle.substr(0, needle.find('\n'));
  size_t from = 0;
  while (from <= text.size()) {
    size_t candidate = std::string_view::npos;
    if (!lead.empty()) {
      candidate = find_bytes(text, lead, from);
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
  const std::string pin = normalize_quotes(needle);
  const std::optional<Anchor> anchor = choose_anchor(pin);
  if (!anchor) return find_in_quote_normalized_copy(haystack, pin);
  Candidate<true, false> quoted{pin, anchor->offset, std::nullopt};
  for_each_anchor_hit(haystack, *anchor, [&](size_t hit) {
    quoted.try_hit(haystack, hit);
    return quoted.settled(hit);
  });
  return quoted.best;
}

std::optional<EditMatch> find_edit_match(std::string_view text, std::string_view needle) {
  const std::string pin = normalize_quotes(needle);
  const std::optional<Anchor> anchor = choose_anchor(pin);
  if (!anchor) {
    if (const auto exact = find_line_end_normalized_match(text, needle)) return EditMatch{*exact};
    const NormalizedContent normalized = normalize_content_for_matching(text);
    const std::optional<Span> span = find_in_quote_normalized_copy(normalized.text(), pin);
    if (!span) return std::nullopt;
    return EditMatch{{normalized.to_input(span->start), normalized.to_input(span->end)}, true};
  }
  // The anchor holds no quote, so it sits in the needle as it is too, after the bytes that make
  // the normalised needle's bytes before it.
  size_t exact_before = 0;
  for (size_t unit = 0; unit < anchor->offset; ++unit)
    exact_before += straight_form(needle, exact_before) ? 3 : 1;
  Candidate<false, true> exact{needle, exact_before, std::nullopt};
  Candidate<true, true> quoted{pin, anchor->offset, std::nullopt};
  for_each_anchor_hit(text, *anchor, [&](size_t hit) {
    exact.try_hit(text, hit);
    if (exact.best) return exact.settled(hit);
    quoted.try_hit(text, hit);
    return false;
  });
  if (exact.best) return EditMatch{*exact.best};
  if (quoted.best) return EditMatch{*quoted.best, true};
  return std::nullopt;
}

}  // namespace agent_tool::internal::matching
