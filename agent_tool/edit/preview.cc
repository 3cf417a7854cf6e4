/*
 * Reads a file, finds where old_string occurs in the chosen line region, and answers with marked
 * context plus JSON entries that can be passed on as edits. One pass over the region groups
 * matches by starting line into PreviewSite records; a site with several matches becomes a
 * whole-line replacement or, when too large, a note. The sites are then rendered twice, context
 * blocks first and entries second, each pass with its own size budget. The line helpers share the
 * index from line_start_index, which must be built from the same text they are given.
 */
#include "agent_tool/edit/preview.h"

#include <algorithm>

#include "agent_tool/edit/restore.h"
#include "agent_tool/internal/line_offset/line_offset.h"
#include "agent_tool/internal/matching/matching.h"
#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/fs.h"
#include "x/utf.h"

namespace agent_tool::edit {

namespace {

// Limits distinct starting lines, not matches: further matches on the last admitted line still
// join its site.
constexpr size_t kMaxSites = 40;
// Measured in UTF-16 units and charged apart from the entries, so long context cannot use up the
// room for the array.
constexpr size_t kBlockBudget = 24000;
constexpr size_t kEntryBudget = 24000;
// Applies to the present line and to its estimated replacement, since a whole-line entry carries
// both texts.
constexpr int64_t kWholeLineLimit = 4096;

// The signed result lets the difference of two lengths go below zero instead of wrapping round.
int64_t units(std::string_view text) {
  return static_cast<int64_t>(x::utf::utf16_length(text));
}

// Replaces from left to right without overlap and never rescans inserted text: "aaa" with "aa" to
// "b" gives "ba". `from` must not be empty, because the search resumes at found + from.size() and
// would stay in place.
std::string replace_every(std::string_view line, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t found = line.find(from); found != std::string_view::npos;
       found = line.find(from, at)) {
    out.append(line.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

// Byte offset of each line's first character. A final LF adds an entry equal to text.size():
// "a\nb\n" gives {0, 2, 4}, one more than total_line_count reports, and empty text gives {0}.
std::vector<size_t> line_start_index(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    starts.push_back(at + 1);
  return starts;
}

// `line` counts from 1, and a number outside the index yields an empty view. The result points
// into `text`, so it must not outlive it. Only the LF is dropped; a CR before it stays.
std::string_view line_text_at(std::string_view text, const std::vector<size_t>& starts,
                              int64_t line) {
  if (line < 1 || line > static_cast<int64_t>(starts.size())) return {};
  const size_t from = starts[static_cast<size_t>(line - 1)];
  size_t to =
      static_cast<size_t>(line) < starts.size() ? starts[static_cast<size_t>(line)] : text.size();
  std::string_view result = text.substr(from, to - from);
  if (result.ends_with('\n')) result.remove_suffix(1);
  return result;
}

// A line of exactly 200 UTF-16 units is shown whole; the ellipsis is added on top of the cut text.
std::string preview_display_line(std::string_view line) {
  if (x::utf::utf16_length(line) <= 200) return std::string(line);
  return std::string(x::utf::truncate_utf16(line, 200)) + "…";
}

std::string preview_site_header(const PreviewSite& site) {
  const std::string line = std::to_string(site.line);
  // A line range is needed only here: two matches can start on one line only when old_string holds
  // no LF, so a site with several matches always ends on its own line.
  if (site.match_count <= 1) {
    if (site.line < site.end_line)
      return "lines " + line + "-" + std::to_string(site.end_line) + ":";
    return "line " + line + ":";
  }
  const std::string count = std::to_string(site.match_count);
  if (site.has_entry)
    return "line " + line + " (" + count +
           " matches — the entry below replaces the WHOLE line with all of them applied; edit "
           "its new_string to change fewer):";
  return "line " + line + " (" + count + " matches — no entry emitted; see the note below):";
}

void render_site_context(std::string& out, std::string_view text, const std::vector<size_t>& starts,
                         const PreviewSite& site, int64_t line_count) {
  const int64_t first = std::max<int64_t>(1, site.line - 2);
  const int64_t last = std::min(site.end_line + 2, line_count);
  const size_t width = std::to_string(std::max(last, first)).size();
  for (int64_t line = first; line <= last; ++line) {
    out += line >= site.line && line <= site.end_line ? '>' : ' ';
    out += ' ';
    const std::string number = std::to_string(line);
    out.append(width > number.size() ? width - number.size() : 0, ' ');
    out += number;
    out += " | ";
    out += preview_display_line(line_text_at(text, starts, line));
    out += '\n';
  }
}

async::Async<ToolAction> preview_replace_all(EditInput input, std::string path) {
  std::string reading = path;
  std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(reading));
  const std::string content = checked_utf8(std::move(bytes));
  // Offsets, line numbers and entry texts below all refer to this normalized text. `text` and
  // `region` are only views, so the locals behind them must live until the answer is built.
  const auto normalized = agent_tool::internal::matching::normalize_content_for_matching(content);
  const std::string_view text = normalized.text();
  const Region region = select_edit_region(text, input);
  const std::vector<size_t> starts = line_start_index(text);
  const std::string& needle = input.old_string;

  std::vector<PreviewSite> sites;
  std::vector<std::string> notes;
  int64_t matches = 0;
  int64_t extra = 0;
  bool more = false;
  size_t cursor = 0;
  int64_t cursor_line = 1;
  // Counts only the line feeds since the previous call, which keeps the whole scan linear. Offsets
  // must therefore never decrease; the loop asks for a match's start, then its last byte, then a
  // later start.
  auto line_at = [&](size_t offset) {
    cursor_line += static_cast<int64_t>(
        agent_tool::internal::line_offset::count_line_feeds(text.substr(cursor, offset - cursor)));
    cursor = offset;
    return cursor_line;
  };
  // Closes the newest site once all matches on its line are known, so it runs before the next site
  // is pushed and once more after the loop. With no extra matches the site keeps its original
  // single-match strings.
  auto finalise = [&]() {
    if (sites.empty() || extra == 0) return;
    PreviewSite& site = sites.back();
    const int64_t m = extra + 1;
    extra = 0;
    const std::string_view line = line_text_at(text, starts, site.line);
    // A shorter replacement counts as zero growth, so the estimate never falls below the present
    // line. Three matches growing from 2 to 5 units on a 100-unit line give 3 * 3 + 100 = 109.
    const int64_t growth = std::max<int64_t>(units(input.new_string) - units(input.old_string), 0);
    const int64_t estimate = m * growth + units(line);
    site.match_count = m;
    if (units(line) <= kWholeLineLimit && estimate <= kWholeLineLimit) {
      site.old_string = std::string(line);
      // The region consists of whole lines, so replacing across the full line touches exactly the
      // matches counted for this site.
      site.new_string = replace_every(line, input.old_string, input.new_string);
    } else {
      site.has_entry = false;
      notes.push_back("line " + std::to_string(site.line) + ": " + std::to_string(m) +
                      " matches, but the whole-line entry would be too large to emit (line " +
                      std::to_string(units(line)) + " chars, combined replacement ≈ " +
                      std::to_string(estimate) +
                      ") — narrow old_string (with more surrounding context) or edit that line "
                      "manually");
    }
  };
  // Matches are found relative to the region; adding the length of the text before it makes
  // line_at count from the top of the file.
  const size_t base = region.before.size();
  for (size_t found = region.region.find(needle); found != std::string_view::npos;
       found = region.region.find(needle, found + needle.size())) {
    const int64_t start_line = line_at(base + found);
    // An entry locates its edit by start_line alone, so matches that share a starting line are
    // folded into one site.
    if (!sites.empty() && sites.back().line == start_line) {
      ++extra;
      ++matches;
      continue;
    }
    // Checked after the same-line test, so the last site gets its full match count. The match that
    // trips the limit is not counted, which makes `matches` a partial total when `more` is set.
    if (sites.size() == kMaxSites) {
      more = true;
      break;
    }
    // The last byte of the match is used, not the one after it: an old_string ending in LF ends on
    // the line that LF closes.
    const int64_t end_line = line_at(base + found + needle.size() - 1);
    finalise();
    sites.push_back(PreviewSite{start_line, end_line, 1, input.old_string, input.new_string, true});
    ++matches;
  }
  finalise();

  if (matches == 0)
    co_return failure(path, "old_string not found" + range_detail(input),
                      "edit " + brief_basename(path), "not_found");

  const int64_t line_count = total_line_count(text);
  std::string out;
  if (more)
    out = "preview: showing the first " + std::to_string(sites.size()) +
          " match site(s) for old_string in " + path +
          " (file NOT modified) — more sites exist; narrow with start_line/end_line to see the "
          "rest\n";
  else
    out = "preview: " + std::to_string(matches) + " match(es) at " + std::to_string(sites.size()) +
          " site(s) for old_string in " + path + " (file NOT modified)\n";
  size_t block_units = 0;
  int64_t skipped_blocks = 0;
  for (const PreviewSite& site : sites) {
    std::string block = "\n";
    block += preview_site_header(site);
    block += '\n';
    render_site_context(block, text, starts, site, line_count);
    const size_t length = x::utf::utf16_length(block);
    // A block that does not fit is skipped without being charged, so a later, smaller one may
    // still appear. With 23900 units used, a block of 200 is left out and a following one of 80 is
    // kept.
    if (block_units + length > kBlockBudget) {
      ++skipped_blocks;
      continue;
    }
    block_units += length;
    out += block;
  }
  if (skipped_blocks > 0)
    out += "\n(context for " + std::to_string(skipped_blocks) +
           " site(s) omitted to keep this response within the result cap — their entries below "
           "still cover them)\n";
  for (const std::string& note : notes) {
    out += "\nnote: ";
    out += note;
    out += '\n';
  }
  out +=
      "\nmulti_edit edits array — line numbers refer to the file AS IT IS NOW; review, keep the "
      "entries to apply, drop the rest:\n[\n";
  std::vector<std::string> entries;
  size_t entry_units = 0;
  int64_t skipped_entries = 0;
  for (const PreviewSite& site : sites) {
    // Such a site was already explained in `notes`.
    if (!site.has_entry) continue;
    // The entry repeats the path as the call gave it, while the messages use the `path` argument.
    std::string entry = x::json::to_string(Json::object({{"file", input.path},
                                                         {"old_string", site.old_string},
                                                         {"new_string", site.new_string},
                                                         {"start_line", site.line}}));
    const size_t length = x::utf::utf16_length(entry);
    if (entry_units + length > kEntryBudget) {
      ++skipped_entries;
      continue;
    }
    entry_units += length;
    entries.push_back(std::move(entry));
  }
  // Commas are placed only now, when the surviving entries are known, so a skipped last entry
  // leaves no trailing comma.
  for (size_t i = 0; i < entries.size(); ++i)
    out += "  " + entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  out += "]\n";
  if (skipped_entries > 0)
    out += "(" + std::to_string(skipped_entries) +
           " entr(y/ies) omitted to keep the array parseable under the result cap — narrow with "
           "start_line/end_line and preview again for the rest)\n";
  out +=
      "\nreview guidance: text matches cannot see types — for typed-code renames prefer the "
      "compiler loop (add the new name, deprecate the old, fix what tarn check flags), and if "
      "this list is code-heavy or type-ambiguous, switch to it instead of applying. "
      "Preview-select-apply is for what the compiler cannot check (comments, docs, .bdl.md "
      "prose, string literals); multi_edit re-verifies the applied batch (parse gate + tarn "
      "check auto-revert).\n";
  // `sites` also counts those whose context or entry was left out of the text.
  Json data = Json::object({{"outcome", "preview"},
                            {"path", path},
                            {"matches", matches},
                            {"sites", static_cast<int64_t>(sites.size())},
                            {"more", more}});
  co_return respond(
      std::move(out), {}, false,
      "edit preview " + brief_basename(path) + " (" + std::to_string(sites.size()) + " site(s))",
      std::move(data));
}

}  // namespace agent_tool::edit
