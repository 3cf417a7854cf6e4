/*
 * Assembles the prose description and the JSON argument schema that present the bdlx tool to its
 * caller. The spawn rules are grouped by program, each group becomes one Markdown bullet, and the
 * wrapped bullets are placed between the fixed head and tail texts. Flags then decide which
 * further sections and schema properties appear, and the time limits are written into the prose.
 * The approval flag goes to both description() and schema(), and needs the same value in each, or
 * the prose would mention an argument that the schema does not offer.
 */
#include "agent_tool/bdlx/description.h"

#include <algorithm>
#include <vector>

#include "agent_tool/bdlx/policy.h"
#include "agent_tool/bdlx/wording.h"

namespace agent_tool::bdlx {

namespace {

using x::json::Json;

// The raw string has no custom delimiter, so a closing parenthesis directly followed by a double
// quote would end it early. Keep that pair out of the examples: in "println(42) }" the space and
// brace separate the two. The text ends without a newline because description() adds the blank
// line that follows.
constexpr std::string_view kBaseHead =
    R"(Compile and run a self-contained Brindle program and return its merged standard
output and standard error together with its exit status. `bdlx` is both the command
runner and the scripting surface: there is no shell tool.

Every call needs a short `description` and at least one of `source` or `filename`.
The three valid ways to call it:

- `source` + `filename`: save the program to that writable filename, then run it. Use
  this for scripts you will inspect or run again.
- `source` alone: a one-off inline run; nothing is saved.
- `filename` alone: run an existing script.

Omit the fields you do not use; never send null. Save and run:
{"description":"Save and run a greeting","source":"fn main { println(42) }","filename":"scripts/greet.bdlx"}
then run it again with:
{"description":"Run the saved greeting","filename":"scripts/greet.bdlx"}

A filename-only call cannot create a script. Missing parent directories are created
when saving. Identical existing content is reused; different existing content is never
overwritten (change a saved script with the edit tool). Saving is limited to the
writable workspace or the configured scratch directory and is unavailable in read-only
mode.

`args` is an array of strings (default []) for any script:
{"description":"Run saved checks","filename":"scripts/check.bdlx","args":["--deny-warn"]}
The script runs on wasm, imports "wrenfold/core/env" and reads `@env.args()[1:]` to skip
the executable name. Arguments are passed verbatim: no shell expansion, no splitting.

## Built-in scripts

Run these by name, without `source`:

- `@builtin/read.bdlx` — read files. Selectors: `path`, `path:start`,
  `path:start:end` (inclusive, 1-based); `--literal` for names that contain a numeric
  colon, `--` before option-like names, `--help` for the budgets.
- `@builtin/rg.bdlx` — ripgrep; arguments go to rg unchanged, output is
  `path:line:text`, and no match exits 0 with a note.
- `@builtin/check.bdlx`, `@builtin/test.bdlx`, `@builtin/check-test.bdlx` — check,
  test, or both.
- `@builtin/info-fmt.bdlx` — refresh interfaces and format.
- `@builtin/check-json.bdlx` — `tarn check --output-json`.
- `@builtin/ci-watch.bdlx` — GitHub pull-request checks through gh; args
  ["PR", "--repo", "OWNER/REPO", "--once"] take one snapshot.
- `@builtin/fix-deprecations.bdlx` — run with ptc=true and `cwd` at the module;
  `--dry-run` only plans.
- `@builtin/review.bdlx`, `@builtin/change-review.bdlx`, `@builtin/repo-map.bdlx` —
  agent workflows that start subagents.

Example: {"description":"Check the workspace","filename":"@builtin/check.bdlx"}

Naming rules: namespaced scripts are read-only, and only "@builtin/" exists (skill
namespaces are not implemented); a path cannot escape its namespace root. Ordinary names
such as check.bdlx select workspace files, and ./@builtin/check.bdlx is a literal
workspace path. Relative paths resolve from the workspace root, absolute paths stay
absolute, and there is no lookup fallback. `cwd` controls execution only, never filename
resolution. An existing script is read once and each run executes that snapshot, with the
same sandbox and isolated imports as inline source. Diagnostics cite `source:LINE:COL` or
the filename you supplied. `target` defaults to wasm, the sandboxed backend.)";

// Starts at its heading and ends without a newline: description() puts the blank line before it,
// and whatever section comes next brings its own.
constexpr std::string_view kBaseTail =
    R"(## Isolation and limits

- The working directory is the workspace unless `cwd` is passed. Build artifacts stay in
  a temporary directory; the workspace's `_build` is untouched.
- Imports resolve against the registry, not against uncommitted edits. To exercise
  working-tree code, add a `*_test.bdl` to the package and run `tarn test` as an admitted
  child process.
- Direct file IO reads anywhere but writes only the script's own `@fs.tmpdir()` and the
  configured session scratch directory shown in the Environment section of the prompt;
  consume temporary files before the execution ends. Changing workspace files is the file
  tools' job, or an allowed command's (`tarn fmt`, `git checkout`) run normally as a child
  process. A write refusal is this rule firing.
- DNS and outbound connections are allowed; binding and listening only on IPv4 or IPv6
  localhost (wildcard and external binds are refused). These network rules do not
  constrain an allowed child process.
- Compiler warnings are suppressed unless `warning: "on"`. Issue independent commands as
  several `bdlx` calls in the same assistant turn: they run and come back together.)";

// The two leading newlines end the last line of kBaseTail and leave a blank line before the
// heading, so this can be appended with no separator.
constexpr std::string_view kEscalation =
    R"(

## When the allowlist genuinely is not enough

escalated=true asks the user to run this one snippet with NO policy: any program, writes
anywhere. The call blocks until a person answers, so use it only when the allowed programs
cannot do the job — never as a first attempt, and never to skip reading a refusal. A
refusal is final for the task; a withdrawn request decided and ran nothing. Either way the
snippet did not run, and the reply says which. The user sees the program and decides on
it: it should show no reach beyond the task and make its reason evident.)";

// Opens with a full stop because it finishes the sentence that description() ends with the inline
// window's duration. Its final newline, together with the one that opens kDelegation, makes the
// blank line between the two sections.
constexpr std::string_view kLongRunning =
    R"(. If it is still running, it AUTOMATICALLY
moves to a background job and the call returns the job id: there is no background flag
and no duration to guess. A wasm job is always the running program (its build already
succeeded), so the job's output and exit code are the program's own. A completion notice
arrives when it ends, so never wait with sleep loops or polling. Read its output with
job_output and cancel it with job_stop. Do independent work first; only when progress
depends on the job, call job_wait with job_ids, alone in its tool batch (it pauses the
turn until completion or user input, without a time-out). Finish explicitly when the work
is complete.
)";

// Relies on job_wait, job_output and job_stop, so description() adds it only inside the branch
// that has a job runtime.
constexpr std::string_view kDelegation =
    R"(
## Delegating to subagents

A script starts child agents through the host like any tool:
`@tools.call("subagent", {"kind": "explore", "input": {"query": ...}})` returns
`data.job_id` at once (kinds explore and review; at most four live in a session, 32 per
script). `@tools.call("job_wait", {"job_ids": [...]})` returns within a minute with each
child's state; `job_output` gives a child's outcome and report in chunks
(`data.report.chunk`, read on from `offset` until `complete`); `job_stop` stops one. A
script reaches only the children it started, and stopping the script stops them. Each
child has its own transcript and is shown in the desktop.

For an independent worktree review run
{"description":"Review the CSV parser","filename":"@builtin/review.bdlx","args":["Check the CSV parser's CRLF and escaped-quote handling"]}
With empty args it audits the standing goal against its recorded baseline; args narrow
that goal, or are the whole criteria when no goal stands. It prints the reviewer's full
report (`findings`, `summary`, `stats`) and a `findings=N blockers=M` line, and fails on a
blocker finding.
)";

std::string backquoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '`';
  quoted += text;
  quoted += '`';
  return quoted;
}

// Separators go only between parts: an empty list gives an empty string, and a single part comes
// back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// Turns the rules of one program into one unwrapped bullet. For a program "tool" with the prefixes
// [], [fmt], [-v], [run a] and [run b] the result is "- `tool` — any arguments, fmt, `-v`, plus
// `run a|b`." The rules must be non-null and belong to that program, since the program field is
// not checked here.
std::string program_line(std::string_view program, const std::vector<const SpawnRule*>& rules) {
  std::vector<std::string> parts;
  // An empty prefix places no limit on the arguments. It is reported once, however many such rules
  // there are, and longer prefixes are still listed after it.
  const bool any = std::any_of(rules.begin(), rules.end(),
                               [](const SpawnRule* rule) { return rule->args_prefix.empty(); });
  if (any) parts.emplace_back("any arguments");
  std::vector<std::string> words;
  // firsts and rests are parallel: rests[i] holds the alternatives that may follow firsts[i], so
  // an entry must be added to both together.
  std::vector<std::string> firsts;
  std::vector<std::vector<std::string>> rests;
  for (const SpawnRule* rule : rules) {
    const auto& prefix = rule->args_prefix;
    if (prefix.size() == 1) {
      // Options are set in backquotes so that their dashes read as code; plain subcommand words
      // stay bare.
      words.push_back(prefix[0].starts_with("-") ? backquoted(prefix[0]) : prefix[0]);
    } else if (prefix.size() > 1) {
      // Only the first word is shared between alternatives. The prefix [a b c] is filed under "a"
      // as "b c", and a second prefix [a d] turns the item into `a b c|d`.
      std::vector<std::string> rest(prefix.begin() + 1, prefix.end());
      auto found = std::find(firsts.begin(), firsts.end(), prefix[0]);
      if (found == firsts.end()) {
        firsts.push_back(prefix[0]);
        rests.emplace_back();
        // push_back may reallocate and invalidate the iterator, so it is taken again before it is
        // turned into an index.
        found = firsts.end() - 1;
      }
      rests[static_cast<std::size_t>(found - firsts.begin())].push_back(join(rest, " "));
    }
  }
  if (!words.empty()) parts.push_back(join(words, ", "));
  if (!firsts.empty()) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      items.push_back(backquoted(firsts[i] + " " + join(rests[i], "|")));
    }
    parts.push_back("plus " + join(items, ", "));
  }
  std::string line = "- `" + std::string(program) + "` \u2014 " + join(parts, ", ") + ".";
  // Notes go after the full stop but on the same line, so wrap_bullet later wraps them as part of
  // the bullet.
  for (const auto& [name, note] : spawn_notes()) {
    if (name == program) {
      line += ' ';
      line += note;
    }
  }
  return line;
}

// Gives the nested braces in schema() a parameter type to convert to, so each property can be
// written as a plain list of members.
Json property(std::initializer_list<x::json::Member> members) {
  return Json::object(members);
}

}  // namespace

// Fills lines greedily up to 78 characters, breaking only at spaces. Continuation lines get a
// two-space indent, which keeps them inside the Markdown bullet. A word too long for a line is
// never split; it simply overruns. An empty input gives an empty result.
std::string wrap_bullet(std::string_view line) {
  std::string out;
  std::size_t width = 0;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    std::size_t space = line.find(' ', start);
    const std::string_view word = line.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    // Widths count characters, not bytes.
    std::size_t length = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: the dash in each bullet is three bytes but adds one. Iterating as unsigned char
    // keeps bytes above 0x7F from turning negative.
    for (unsigned char c : word)
      length += (c & 0xC0) != 0x80;
    if (first) {
      out += word;
      width = length;
      // The extra 1 is the joining space. At width 70 a word of 7 makes 78 and stays on the line;
      // a word of 8 would make 79, so it moves down and the new width is 10, indent included.
      first = false;
    } else if (length + width + 1 < 79) {
      out += ' ';
      out += word;
      width += length + 1;
    } else {
      out += "\n  ";
      out += word;
      width = length + 2;
    }
    // Must come before the increment: npos + 1 wraps to 0, which would start the line over and
    // never end.
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

// Gives one bullet per program, in the order in which programs first appear among the rules, even
// when the rules of one program are not adjacent. Within a bullet the rules also keep their order,
// so reordering the rule list changes the text.
std::string spawn_list_markdown() {
  std::vector<std::string> programs;
  std::vector<std::vector<const SpawnRule*>> groups;
  // Bound by reference because the address of each rule is stored in groups and read after this
  // loop has ended. The rules therefore have to outlive the loop, and a copy made per iteration
  // would leave dangling pointers.
  for (const SpawnRule& rule : spawnable_commands()) {
    auto found = std::find(programs.begin(), programs.end(), rule.program);
    if (found == programs.end()) {
      programs.push_back(rule.program);
      groups.emplace_back();
      found = programs.end() - 1;
    }
    groups[static_cast<std::size_t>(found - programs.begin())].push_back(&rule);
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    lines.push_back(wrap_bullet(program_line(programs[i], groups[i])));
  }
  return join(lines, "\n");
}

// Builds the whole text anew on each call. job_runtime chooses the closing section: with it,
// inline_window_ms is used and subagents may add the delegation part; without it, only
// foreground_cap_ms is used and subagents has no effect. build_deadline_ms appears in both cases.
std::string description(bool job_runtime, bool approval_channel, bool subagents,
                        std::int64_t inline_window_ms, std::int64_t foreground_cap_ms,
                        std::int64_t build_deadline_ms) {
  const std::string spawn_section =
      "## Which programs a snippet may start\n\nThese, and nothing else:\n\n" +
      spawn_list_markdown();
  // Only the approval variant names escalated=true, since schema() offers that argument under the
  // same flag. Both variants are string literals, so the view stays valid after the expression
  // ends.
  const std::string_view refusal =
      approval_channel
          ? "Anything else is REFUSED, including the obvious ones. When a refused command\n"
            "is genuinely what the task needs, two answers are legitimate: reach for the\n"
            "Brindle replacement, or \u2014 when no replacement is faithful and the\n"
            "refused program IS the task \u2014 retry that one snippet with escalated=true and\n"
            "let the user decide. Reconstructing the refused command out of allowed parts\n"
            "without saying so is the answer that is not."
          : "Anything else is REFUSED, including the obvious ones; if a refused command is\n"
            "genuinely what the task needs, say so rather than working around it.";
  // The blank lines are supplied here because none of these four pieces ends with a newline.
  std::string text = std::string(kBaseHead) + "\n\n" + spawn_section + "\n\n" +
                     std::string(refusal) + "\n\n" + std::string(kBaseTail);
  if (approval_channel) text += kEscalation;
  // Shared by both closing sections, so the build deadline is worded the same whether or not jobs
  // exist. It speaks of the run's "own allowance below", so the run limit has to follow it.
  const std::string build =
      "On the default wasm target the snippet is BUILT first, synchronously (up to\n" +
      duration_label(build_deadline_ms) +
      "): a failed build returns immediately, labeled `BUILD failed`, and the\n"
      "program never starts \u2014 so a failure labeled `at RUNTIME` really is from the\n"
      "run. Build time does not count against the run's own allowance below.";
  if (job_runtime) {
    text += "\n\n## Long-running work\n\n" + build +
            "\n\nEvery call's RUN stays inline for up to " + duration_label(inline_window_ms) +
            std::string(kLongRunning);
    if (subagents) text += kDelegation;
  } else {
    text += "\n\n## Execution time\n\n" + build +
            "\n\nThis context has no background-job runtime. A run may stay in the foreground\n"
            "for up to " +
            duration_label(foreground_cap_ms) +
            "; at that deadline it is cancelled and reported as a timeout.";
  }
  return text;
}

// Describes the arguments as a JSON Schema object. The rule that a call needs source or filename
// is stated only in the prose of kBaseHead: a schema check alone would accept a call holding
// nothing but a description.
Json schema(bool approval_channel, bool ptc_service) {
  x::json::Object properties;
  properties.set(
      "source",
      property({{"type", "string"},
                {"description",
                 "Complete .bdlx program. Alone: run inline. With a workspace filename: save and "
                 "run, then reuse filename-only calls. Cannot accompany a namespaced filename. "
                 "Different existing content is never overwritten."}}));
  // minLength makes an empty filename invalid, so an inline run is asked for by leaving the field
  // out rather than by sending "".
  properties.set(
      "filename",
      property({{"type", "string"},
                {"minLength", 1},
                {"description",
                 "Script path. Ordinary paths resolve from the workspace root; "
                 "@builtin/check.bdlx runs the workflow built into Halyard (source readable "
                 "under <bundled-resources>/workflow/). Alone: read and run. With source: save "
                 "and run inside the workspace or configured scratch directory, refusing to "
                 "overwrite different content. Namespaced scripts are read-only; omit source for "
                 "them. cwd controls execution only."}}));
  // The empty-array default agrees with the "default []" in kBaseHead; change both together.
  properties.set(
      "args",
      property({{"type", "array"},
                {"items", Json::object({{"type", "string"}})},
                {"default", Json::array()},
                {"description",
                 "Script arguments, defaulting to []. Passed verbatim after the runner's -- "
                 "separator. Import wrenfold/core/env and read @env.args()[1:] to skip the "
                 "executable name. Works with source, filename, or both."}}));
  properties.set("description",
                 property({{"type", "string"},
                           {"description",
                            "Short human-readable description of this call for the transcript. "
                            "Inherited by any background job; does not affect execution."}}));
  if (ptc_service) {
    properties.set(
        "ptc",
        property({{"type", "boolean"},
                  {"description",
                   "Enable @tools.call(name, arguments) for edit, multi_edit, write, remove, and "
                   "web_search through an explicit \"wrenfold/halyard_tools@0.2.0\" import. Each "
                   "arguments value is the same JSON object as for the direct tool. Uses "
                   "registered host tools and structured results. Defaults to true for supported "
                   "wasm runs; false opts out. Normal foreground/background timing is unchanged. "
                   "Explicit true cannot combine with other targets or escalated."}}));
  }
  // The schema carries no default key here, so wasm as the default is told only in the description
  // text, as it is in kBaseHead.
  properties.set(
      "target",
      property({{"type", "string"},
                {"enum", Json::array({"wasm", "wasm-gc", "js", "llvm"})},
                {"description",
                 "Backend to run on; defaults to wasm, which is the sandboxed one. The "
                 "alternatives run pure computation only \u2014 they cannot spawn commands or "
                 "touch files."}}));
  properties.set("cwd", property({{"type", "string"},
                                  {"description",
                                   "Working directory the program runs in (relative paths "
                                   "resolve against the workspace root); defaults to the "
                                   "workspace root."}}));
  // The values are the strings "off" and "on", not booleans, matching the `warning: "on"` shown in
  // kBaseTail.
  properties.set(
      "warning",
      property({{"type", "string"},
                {"enum", Json::array({"off", "on"})},
                {"description",
                 "Whether compiler warnings appear in the output; defaults to off (a snippet\n"
                 "is a throwaway script, so unused-variable style noise is suppressed). Set\n"
                 "\"on\" only when the warnings themselves are what you are probing."}}));
  // Without an approval channel the property is left out altogether, so the schema does not
  // advertise a request that nobody could answer.
  if (approval_channel) {
    properties.set(
        "escalated",
        property(
            {{"type", "boolean"},
             {"description",
              "Ask the user to run this snippet with NO sandbox policy \u2014 any program may\n"
              "be spawned and the snippet may write anywhere. The call blocks on a\n"
              "person's answer, and a refusal or an unanswered request means nothing ran.\n"
              "Use it only when the allowed programs genuinely cannot do the job, and say\n"
              "in the snippet's own code what it needs the extra reach for: the user is\n"
              "shown this program, and decides on it."}}));
  }
  // properties is moved from here, so any further property has to be set above this point.
  return Json::object({{"type", "object"},
                       {"properties", Json(std::move(properties))},
                       {"required", Json::array({"description"})}});
}

}  // namespace agent_tool::bdlx
