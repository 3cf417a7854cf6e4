/*
 * Turns a directory of Markdown files into a name-sorted list of skills and renders such a list as
 * prompt text. discover_skills drives the path: skill_files picks candidate paths, add_skill_file
 * reads them one at a time, and parse_frontmatter supplies name and description. merge_skills
 * joins two such lists and sorts again. skills_prompt_section prints its list in the order given,
 * so sorting has to come first.
 */
#include "agent_skill/agent_skill.h"

#include <algorithm>

#include "async/fs.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_skill {
namespace {

// Shorter names first, equal lengths by UTF-16 code units.
bool name_before(const Skill& a, const Skill& b) {
  // Size and order are taken on UTF-16 code units, not bytes: "é" is two bytes but one unit, so it
  // sorts before "ab".
  const std::u16string left = x::utf::to_utf16(a.name);
  const std::u16string right = x::utf::to_utf16(b.name);
  if (left.size() != right.size()) return left.size() < right.size();
  return left < right;
}

// The sort is stable, so skills with equal names keep the order in which they were added.
void sort_by_name(std::vector<Skill>& skills) {
  std::stable_sort(skills.begin(), skills.end(), name_before);
}

}  // namespace

std::string file_stem(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

std::pair<std::string, std::string> parse_frontmatter(std::string_view text,
                                                      std::string_view fallback_name) {
  std::string name(fallback_name);
  std::string description;
  size_t start = 0;
  bool first = true;
  // The bound is inclusive: the last line sets start to size + 1, which ends the loop, and an
  // empty text still gets one pass and stops at the opening check.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      if (x::text::trim(line) != "---") break;
      first = false;
      continue;
    }
    // A closing line is not required; without one, lines are read to the end of the text.
    if (x::text::trim(line) == "---") break;
    // Only the first colon splits, so "description: ship it: carefully" yields "ship it:
    // carefully".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = x::text::trim(line.substr(0, colon));
    const std::string_view value = x::text::trim(line.substr(colon + 1));
    // An empty name is ignored, while an empty description replaces an earlier one.
    if (key == "name" && !value.empty()) name = value;
    if (key == "description") description = value;
  }
  return {std::move(name), std::move(description)};
}

async::Async<void> add_skill_file(std::vector<Skill>& skills, std::string path) {
  std::optional<std::string> text;
  try {
    text = co_await async::fs::read_file(path);
  } catch (const std::exception&) {
    co_return;
  }
  if (!x::utf::is_valid_utf8(*text)) co_return;
  std::string fallback = file_stem(path);
  // SKILL.md files would otherwise all fall back to one name, so the directory supplies it:
  // "/w/review/SKILL.md" gives "review".
  if (fallback == "SKILL") {
    const std::string_view parent = std::string_view(path).substr(0, path.rfind('/'));
    const size_t slash = parent.rfind('/');
    fallback = std::string(slash == std::string_view::npos ? parent : parent.substr(slash + 1));
  }
  auto [name, description] = parse_frontmatter(*text, fallback);
  skills.push_back(Skill{std::move(name), std::move(description), std::move(path)});
}

async::Async<std::vector<std::string>> skill_files(std::string dir) {
  std::vector<std::string> files;
  std::vector<std::string> names;
  try {
    names = co_await async::fs::readdir(dir, true, false, false);
  } catch (const std::exception&) {
    co_return files;
  }
  for (const std::string& name : names) {
    std::string entry = dir + "/" + name;
    // The suffix alone decides here; a directory named "x.md" is listed too and drops out when
    // add_skill_file fails to read it.
    if (name.ends_with(".md")) {
      files.push_back(std::move(entry));
      continue;
    }
    std::string candidate = entry + "/SKILL.md";
    bool present = false;
    try {
      present = co_await async::fs::exists(candidate);
    } catch (const std::exception&) {
      // A failed check counts as absent, so one bad entry does not end the listing.
      present = false;
    }
    if (present) files.push_back(std::move(candidate));
  }
  co_return files;
}

async::Async<std::vector<Skill>> discover_skills(std::string dir) {
  std::vector<Skill> skills;
  std::vector<std::string> files = co_await skill_files(std::move(dir));
  for (std::string& file : files)
    co_await add_skill_file(skills, std::move(file));
  sort_by_name(skills);
  co_return skills;
}

std::vector<Skill> merge_skills(const std::vector<Skill>& user,
                                const std::vector<Skill>& workspace) {
  std::vector<Skill> merged = workspace;
  for (const Skill& skill : user) {
    // Names are compared with the workspace list, not with merged, so two user skills of the same
    // name both stay.
    const bool hidden = std::any_of(workspace.begin(), workspace.end(),
                                    [&](const Skill& own) { return own.name == skill.name; });
    if (!hidden) merged.push_back(skill);
  }
  sort_by_name(merged);
  return merged;
}

std::optional<std::string> skills_prompt_section(const std::vector<Skill>& skills) {
  if (skills.empty()) return std::nullopt;
  std::string section =
      "## Skills\n\nReusable skills are available. When a task matches one, read its file through "
      "bdlx (filename=\"@builtin/read.bdlx\", args=[the file path]) BEFORE doing the work, then "
      "follow it. Listed skill files are pre-approved reads even when they sit outside the "
      "working directory.\n";
  for (size_t i = 0; i < skills.size(); ++i) {
    // The fixed text ends with its own newline, so separators go only between entries and the
    // section ends without one.
    if (i > 0) section += '\n';
    const Skill& skill = skills[i];
    section += "- " + skill.name + " \u2014 " +
               (skill.description.empty() ? std::string("(no description)") : skill.description) +
               " (file: " + skill.path + ")";
  }
  return section;
}

}  // namespace agent_skill
