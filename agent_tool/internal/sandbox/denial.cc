// Reading refusals in a command's output: the script policy's own refusals, and writes refused
// by a sandbox profile, told apart from ordinary file-system failures by the names they carry.
#include <string>
#include <string_view>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"

namespace agent_tool::internal::sandbox {

// Ends without a line break, because the combined text below adds the blank line between the two
// parts itself.
const std::string policy_refusal_feedback =
    "bdlx sandbox: that failure is this tool's policy refusing something, not a\n"
    "filesystem problem to debug \u2014 either the program is not on the spawn allowlist, or\n"
    "the snippet tried to write outside its own `@fs.tmpdir()`. Reach for the\n"
    "Brindle replacement of the utility you wanted rather than another program, and\n"
    "for the file tools to change a file.";

const std::string policy_refusal_escalation =
    "If no Brindle replacement is faithful \u2014 the refused program IS the task \u2014 you\n"
    "may retry this exact snippet ONCE with `escalated: true`, which asks the user to\n"
    "run it with no policy and blocks until they answer. That is the only sanctioned\n"
    "way past this refusal; do not go looking for a third one.";

// Built at start-up from the two strings above. They must stay defined before it in this file,
// since initialisation runs in order of definition and it would otherwise read strings not yet
// constructed.
const std::string policy_refusal_with_escalation =
    policy_refusal_feedback + "\n\n" + policy_refusal_escalation;

// Searches the whole output rather than line by line, and the case must match; either marker is
// enough.
bool output_reports_policy_refusal(std::string_view output) {
  return output.find("Sandbox policy blocked ") != std::string_view::npos ||
         output.find("@process.spawn(): Permission denied") != std::string_view::npos;
}

namespace {

// `next` has to come directly after `subject`: "src" with ":" is found in "src: denied" but not in
// "src : denied".
bool contains_followed_by(std::string_view line, std::string_view subject, std::string_view next) {
  std::string needle(subject);
  needle += next;
  return line.find(needle) != std::string_view::npos;
}

// Characters that continue a name. A slash is not among them, so "src/" counts as a component in
// "lib/src/a" but not in "my-src/a".
bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A base-name subject followed by "/" where it starts a path component of its own.
bool names_directory_component(std::string_view line, std::string_view subject) {
  std::string needle(subject);
  needle += '/';
  size_t from = 0;
  while (true) {
    const size_t at = line.find(needle, from);
    if (at == std::string_view::npos) return false;
    if (at == 0 || !is_word_character(line[at - 1])) return true;
    // Goes on past a hit inside a longer name: in "my-src/a src/b" the first "src/" follows a
    // hyphen, the second a space, and the second decides.
    from = at + 1;
  }
}

}  // namespace

// Tools usually put a name before a colon or inside quotes, so the character after it tells it
// from a longer name such as "src2". An empty subject would match almost anything; callers must
// leave it out.
bool line_names_subject(std::string_view line, std::string_view subject) {
  if (contains_followed_by(line, subject, ":")) return true;
  if (contains_followed_by(line, subject, "'")) return true;
  if (contains_followed_by(line, subject, "\"")) return true;
  if (contains_followed_by(line, subject, "\\\"")) return true;
  if (contains_followed_by(line, subject, "`")) return true;
  const bool denial_phrase = line.find("Operation not permitted:") != std::string_view::npos ||
                             line.find("operation not permitted:") != std::string_view::npos ||
                             line.find("Permission denied:") != std::string_view::npos ||
                             line.find("Read-only file system:") != std::string_view::npos;
  // Covers messages that put the name last, such as "Operation not permitted: src", where nothing
  // follows it. The phrase with its colon is required, so a line that merely ends in the name does
  // not count.
  return denial_phrase && line.ends_with(subject);
}

// Takes the output line by line and answers true at the first line that holds both a refusal
// phrase and a protected name. A refusal on one line and a name on the next do not add up.
bool source_write_denied_in_text(std::string_view output,
                                 const std::vector<std::string>& denial_subjects) {
  while (true) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // Outside the places a confined script may write, its mounts are read-only: a write there is
    // refused as on a read-only file system.
    const bool denial = line.find("Operation not permitted") != std::string_view::npos ||
                        line.find("operation not permitted") != std::string_view::npos ||
                        line.find(": Permission denied") != std::string_view::npos ||
                        line.find("Permission denied:") != std::string_view::npos ||
                        line.find("Read-only file system") != std::string_view::npos;
    if (denial) {
      // These names count for every caller, even with an empty `denial_subjects`.
      for (std::string_view name : protected_source_subjects) {
        if (line_names_subject(line, name)) return true;
      }
      for (const std::string& subject : denial_subjects) {
        if (subject.empty()) continue;
        if (line_names_subject(line, subject)) return true;
        // An absolute path is specific enough to match wherever a slash follows it. A base name
        // must also start a component, or "src" would match in "my-src/a".
        if (subject.front() == '/') {
          if (contains_followed_by(line, subject, "/")) return true;
        } else if (names_directory_component(line, subject)) {
          return true;
        }
      }
    }
    // The last line may lack a line break and has been checked by now. After a final break one
    // empty line is read, which matches nothing.
    if (end == std::string_view::npos) return false;
    output.remove_prefix(end + 1);
  }
}

}  // namespace agent_tool::internal::sandbox
